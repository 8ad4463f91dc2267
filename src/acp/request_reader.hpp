#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <thread>

#include "acp/jsonrpc.hpp"
#include "support/fd.hpp"
#include "support/line_reader.hpp"

// The server's input: one thread reads request lines from a descriptor and
// hands each well-formed request on; a malformed one is reported on the
// diagnostics stream and dropped.
namespace runtime::acp_server {

/// No request line may be longer; a client that sends one gets no reply for
/// it and its next line is read as usual.
inline constexpr std::size_t kMaxLineBytes = support::kMaxProtocolLineBytes;

class RequestReader {
 public:
  struct Options {
    int fd = 0;
    std::size_t max_line_bytes = kMaxLineBytes;
    std::FILE* diagnostics = stderr;
  };
  /// Called on the reader thread for each request, in order; false stops
  /// the reader.
  using Deliver = std::function<bool(JsonRpcRequest)>;
  /// Called once on the reader thread when it stops, for whatever reason.
  using Finished = std::function<void()>;

  /// Starts reading at once. Reading ends at end of input, at a read error,
  /// at a line that is not UTF-8, when `deliver` refuses, or at `stop`.
  RequestReader(Options options, Deliver deliver, Finished finished);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;
  /// Stops and joins the thread.
  ~RequestReader();

  /// Makes the thread stop even while it waits for input, and joins it.
  /// The descriptor itself is left open.
  void stop();

 private:
  void run(Options options, Deliver deliver, Finished finished);

  support::UniqueFd wake_read_;
  support::UniqueFd wake_write_;
  std::thread thread_;
};

}  // namespace runtime::acp_server
