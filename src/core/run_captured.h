// Running a child to its end with its output captured, under a Context:
// the one way the tools run a command and wait for its answer.
//
// Thread-safe: runCaptured() may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/process.h"

namespace tarvik {

struct CaptureOptions {
  // Output kept in memory; the rest is read and counted but discarded.
  size_t maxOutput = 1 << 20;
  // Once killed, how long to keep draining pipes that a descendant which
  // left the group may still hold open.
  Clock::duration drainAfterKill = std::chrono::seconds(10);
  // What ends the child when the context ends first; default killTree().
  std::function<void(Process&)> kill;
};

struct CapturedRun {
  std::string output;        // the first maxOutput bytes of stdout (+ stderr)
  uint64_t outputBytes = 0;  // everything the child wrote
  bool truncated() const { return outputBytes > output.size(); }
  ExitStatus status;
  // The context ended before the child and its output did; the tree was
  // killed. ctx.err() says why.
  bool killed = false;
};

// Runs the child to its end with stdout (and stderr, as the options say)
// captured, and stdin from /dev/null unless asked otherwise. Waits until the
// child has exited and its output pipe is closed. When the context is
// cancelled or its deadline passes first, the tree is killed and the output
// drained for at most drainAfterKill. Fails when the child cannot start, or
// with the context's error when it has already ended (nothing is started).
Result<CapturedRun> runCaptured(const Context& ctx, ProcessOptions opts,
                                const CaptureOptions& capture = {});

}  // namespace tarvik
