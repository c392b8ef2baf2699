/*
 * Gives tests isolated file and environment state through a set of RAII guards. TempDir creates a
 * unique folder and later removes it. ScopedEnv records each variable's first value before
 * changing it and restores that value on destruction. IsolatedAppDir combines the two: HOME and
 * XDG_CONFIG_HOME point into a TempDir, and the TARVIK_ settings are unset. LinkSwapper starts a
 * thread that keeps exchanging a real folder with a symlink until it is destroyed.
 */
#include "test_env.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvik::fakes {

void writeTestFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string readTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvik-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so after the call tmpl holds the real name.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added back on the top folder first, in case a test removed them. The
  // error_code overloads make any failure silent, so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first value seen is kept, so after set, set, unset the destructor restores the value
  // from before the first set, or removes the variable if there was none.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (auto& [k, v] : saved_) {
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
}

IsolatedAppDir::IsolatedAppDir() {
  env_.set("XDG_CONFIG_HOME", home_.path());
  env_.set("HOME", home_.path());
  // The names are collected before any unsetenv call because unsetting changes environ while it is
  // being walked. Because home_ is declared before env_, the folder exists here and is removed
  // only after the variables are restored.
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Where the sources and the modules are is not a deployment setting.
    bool harness = kv.starts_with("TARVIK_SOURCE_DIR=") || kv.starts_with("TARVIK_MODULE_DIR=");
    if (kv.starts_with("TARVIK_") && !harness) names.push_back(kv.substr(0, kv.find('=')));
  }
  for (auto& n : names) env_.unset(n);
}

}  // namespace tarvik::fakes

namespace tarvik::fakes {

struct LinkSwapper::State {
  std::string a, b;  // the raced name and its spare twin
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread thread;
};

LinkSwapper::LinkSwapper(const std::string& root, const std::string& name,
                         const std::string& outside)
    : state_(std::make_unique<State>()) {
  state_->a = root + "/" + name;
  state_->b = root + "/." + name + "-twin";
  std::filesystem::create_directories(state_->a);
  std::filesystem::create_symlink(outside, state_->b);
  State* st = state_.get();
  // The thread gets a raw pointer to the heap State, which stays valid until the destructor has
  // joined the thread. The exchange swaps both names in one step, so `a` alternates between the
  // folder and the link.
  st->thread = std::thread([st] {
    while (!st->stop.load(std::memory_order_relaxed)) {
      if (::renameat2(AT_FDCWD, st->a.c_str(), AT_FDCWD, st->b.c_str(), RENAME_EXCHANGE) == 0)
        st->swaps.fetch_add(1, std::memory_order_relaxed);
    }
  });
}

LinkSwapper::~LinkSwapper() {
  state_->stop = true;
  state_->thread.join();
  // An odd number of swaps leaves the link at `a`, and one more exchange puts the real folder back
  // there.
  if (std::filesystem::is_symlink(state_->a))
    ::renameat2(AT_FDCWD, state_->a.c_str(), AT_FDCWD, state_->b.c_str(), RENAME_EXCHANGE);
}

long LinkSwapper::swaps() const {
  return state_->swaps.load();
}

}  // namespace tarvik::fakes
