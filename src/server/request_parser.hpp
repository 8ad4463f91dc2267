#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// The transport's reading of HTTP/1.1 requests from a connection's bytes,
// apart from any socket: bytes go in however the network cut them, requests
// come out one at a time. It holds a request to the head and body limits of
// limits.hpp.
namespace server {

/// A request head as it was sent.
struct RequestHead {
  std::string method;
  std::string target;  // as sent, not decoded
  int version = 11;    // 10 or 11
  std::multimap<std::string, std::string> headers;  // names in lower case, values as sent
  bool keep_alive = true;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
};

/// Why a request could not be read. Each ends its connection: after it
/// nothing on the connection can be trusted to start a request.
enum class ParseFailure {
  kNone,
  kHeadTooLarge,       // the head over kMaxHeadBytes or kMaxHeaderLines (431)
  kMalformed,          // not a request, or framing that can't be trusted (400)
  kUnsupportedCoding,  // a transfer coding other than exactly chunked (501)
  kBodyTooLarge,       // more body than kRequestBodyLimit (413)
  kOverBudget,         // the body's buffer was refused room to grow (503)
  kTruncated,          // the input ended inside a request
};

class RequestParser {
 public:
  /// Asked before `bytes` more of the body are kept (as they arrive, never
  /// ahead of them); false refuses the request (kOverBudget).
  using Grow = std::function<bool(std::size_t bytes)>;

  enum class State {
    kNeedMore,  // read more, then parse again
    kHead,      // the head is complete (once per request); parse again for the body
    kDone,      // the whole request is in
    kFailed,    // see failure()
  };

  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  struct Room {
    char* data;
    std::size_t size;  // at most what was asked, never 0
  };
  /// Room for up to `n` more bytes of input, to be filled and committed.
  Room prepare(std::size_t n);
  void commit(std::size_t n);
  /// Bytes received and not yet parsed (a pipelined request's, say).
  std::size_t buffered() const;
  /// Lets go of a buffer a large head grew when it holds nothing.
  void shrink_if_empty(std::size_t keep);

  /// Starts reading the next request.
  void start(Grow grow = {});
  /// Parses what was received.
  State parse();
  /// The input ended: kDone when that ends the request, else kFailed.
  State finish();

  bool started() const;  // some of the request has arrived
  const RequestHead& head() const;
  RequestHead take_head();
  /// The body, once kDone.
  std::string take_body();
  /// The bytes of this request's body kept so far (each granted by Grow).
  std::size_t body_bytes() const;
  /// Drops the body read so far, and its buffer.
  void drop_body();
  ParseFailure failure() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
