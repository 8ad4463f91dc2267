#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "gateway/script.hpp"

// A stand-in for the maker's model gateway on loopback, for tests and for
// trying the engine without network access. Under a path prefix ("" or, like
// the real gateway, "/api") it serves:
//
//   POST {prefix}/v1/messages   the next reply of the script (or the demo),
//                               as a server-sent-event stream when the
//                               request has "stream": true, else whole
//   GET  {prefix}/ai/models     the model list
//   POST {prefix}/oauth/token   a token refresh (form-encoded)
//   POST {prefix}/v1/knowledge/query  a fixed knowledge answer
//                               (gateway/knowledge.hpp)
//   the account service's routes (gateway/account.hpp)
//
// Anything else is a 404 with the error envelope. A messages request whose
// body is not a request record (model, max_tokens, messages) gets a 400 and
// uses up no reply; so does a request after the script's last reply.
// Credentials are accepted as sent and never checked or printed.
namespace gateway {

inline constexpr std::string_view kMessagesPath = "/v1/messages";
inline constexpr std::string_view kModelsPath = "/ai/models";
inline constexpr std::string_view kTokenPath = "/oauth/token";

struct GatewayError {
  std::string message;
};

/// One request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string path;  // without the query string
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The client's end of the connection: requests that share it came over one
  // connection (a port is not reused while the connection stays open).
  int remote_port = 0;
  // When the gateway took the request, once its body had been read.
  std::chrono::steady_clock::time_point received_at;

  /// The first header called `name`, ignoring ASCII case; none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

/// A running stand-in gateway; stopped on destruction.
class Gateway {
 public:
  Gateway();
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  /// Serves `script` (none: the built-in demo) on 127.0.0.1:`port` (0: a
  /// free port) under `prefix` from background threads, and returns the
  /// bound port. Fails when already started, when the script does not pass
  /// `check_script`, or when the port can't be bound.
  tl::expected<std::uint16_t, GatewayError> start(std::optional<Script> script, std::uint16_t port = 0,
                                                  std::string prefix = {});

  /// "http://127.0.0.1:PORT" followed by the prefix; empty when not started.
  std::string base_url() const;

  /// Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;

  /// Cuts stalls and streams short, closes the port and joins the server's
  /// threads. Does nothing when not running.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// `prefix` as routes use it: "" for "" and "/", otherwise with one leading
/// "/" and no trailing one ("api/" gives "/api").
std::string normalize_prefix(std::string_view prefix);

}  // namespace gateway
