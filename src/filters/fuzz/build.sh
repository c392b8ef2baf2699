#!/usr/bin/env bash
# Builds one libFuzzer target per stream filter stage with clang. Not part of
# the normal build or tests. Usage: build.sh [out-dir]   (default: build-fuzz)
# Then run e.g.: out/fuzz_fence -max_total_time=120 -jobs=1 corpus_fence/
# FUZZ_ONLY=NAME builds one target.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${1:-$root/build-fuzz}"
cxx="$(command -v clang++ || command -v clang++-14 || true)"
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ not found; nothing built" >&2
  exit 0
fi
mkdir -p "$out"
# clang 14 supports the concepts libstdc++'s <expected> uses but reports an older
# __cpp_concepts, so the header hides std::expected unless told otherwise.
flags=(-std=c++2b -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/src")
srcs=("$root"/src/filters/{scan,tool_call,markup,scrub}.cpp
      "$root"/src/core/{json,text,error,context}.cpp)
libs=($(pkg-config --cflags --libs re2) -lfmt -lpthread)
stages=(fence think strip bare xml scrub guard)
# The shared sources are compiled once; only the target file differs by stage.
objs=()
for src in "${srcs[@]}"; do
  obj="$out/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  stale=0
  for dep in "$src" "$root"/src/filters/*.h "$root"/src/core/{json,text,error,context}.h; do
    [ "$dep" -nt "$obj" ] && stale=1
  done
  [ -f "$obj" ] || stale=1
  [ "$stale" = 1 ] && "$cxx" "${flags[@]}" $(pkg-config --cflags re2) -c "$src" -o "$obj"
  objs+=("$obj")
done
for i in "${!stages[@]}"; do
  name="${stages[$i]}"
  if [ -n "${FUZZ_ONLY:-}" ] && [ "$FUZZ_ONLY" != "$name" ]; then continue; fi
  echo "fuzz: building fuzz_$name"
  "$cxx" "${flags[@]}" -DFUZZ_STAGE=$((i + 1)) "$here/stage_fuzz.cpp" "${objs[@]}" "${libs[@]}" -o "$out/fuzz_$name"
done
