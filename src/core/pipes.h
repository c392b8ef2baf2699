// Waiting on pipes and moving bytes through them under a Context: the one
// place that polls descriptors, for the shell tool's output and the standard
// streams of MCP servers.
//
// Thread safety: the free functions keep no state; a WakeSignal may be
// notified from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tarvik {

// A descriptor that turns readable when notified: wakes a wait that also
// watches other descriptors.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  void notify();
  // Takes the notifications seen so far, so the next wait blocks again.
  void clear();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until one of `fds` has something to read (data, its end or an error
// all count), until `timeout` passes (nothing ready), or until `ctx` ends
// (its error). Negative descriptors are never ready. Answers one flag per
// descriptor.
Result<std::vector<bool>> waitReadable(const Context& ctx, std::span<const int> fds,
                                       std::optional<Clock::duration> timeout = std::nullopt);
// Waits until `fd` takes more bytes, or `ctx` ends (its error).
Status waitWritable(const Context& ctx, int fd);

struct PipeRead {
  size_t bytes = 0;
  bool ended = false;  // the writer closed its end (or the pipe failed)
};
// Reads what is there now, without blocking on a non-blocking descriptor.
PipeRead readPipe(int fd, char* buf, size_t n);
// Writes what the pipe takes now: the bytes written, 0 when it is full.
Result<size_t> writePipe(int fd, std::string_view data);

Status setNonBlocking(int fd);
// The other end has closed, seen without waiting.
bool pipeHungUp(int fd);
// A write to a pipe whose reader is gone fails with an error instead of
// ending the process. Once per process; later calls do nothing.
void ignoreBrokenPipes();

}  // namespace tarvik
