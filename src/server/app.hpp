#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "server/http.hpp"
#include "server/limits.hpp"
#include "server/router.hpp"
#include "server/state.hpp"
#include "support/beneath.hpp"

// The HTTP service: the route table behind one entry point, with the CORS
// rules of the mode, the local mode's guard against pages of other sites,
// the JSON 404 and the 405 with its Allow header.
namespace server {

class StreamSlots;

/// Which origins get an Access-Control-Allow-Origin header.
struct CorsPolicy {
  bool any_origin = false;           // local mode: "*"
  std::vector<std::string> origins;  // hosted mode: echoed when listed
};

/// Local mode allows any origin. Hosted mode takes the comma-separated list
/// (blank pieces and pieces with control characters dropped), or the local
/// web front end when the list is empty; an entry "*" is an error, since a
/// hosted server must name the sites it trusts.
tl::expected<CorsPolicy, std::string> cors_policy(bool hosted, const std::optional<std::string>& allowed_origins);

struct AppOptions {
  bool hosted = false;
  CorsPolicy cors;
  /// The host the server was asked to listen on, also accepted in the Host
  /// header of local mode beside the loopback names.
  std::string listen_host = "127.0.0.1";
  /// Working directory of sessions created without one.
  std::string default_cwd = ".";
  /// The folder the server holds as its own (`ServeOptions::own_folder`).
  std::shared_ptr<const support::Beneath> own_folder;
  /// Quiet time after which an event stream sends a keep-alive comment.
  std::chrono::milliseconds keep_alive{15000};
  /// Set when the server shuts down, so open streams end.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  /// The server's configuration home: tenant workspaces live under it.
  std::filesystem::path config_home = ".";
  /// Threads that run turns at the same time; more wait for one.
  std::size_t turn_workers = 32;
  /// The longest silence of a turn's model stream.
  std::chrono::milliseconds stream_read_timeout{std::chrono::seconds(60)};
  /// Runs a short task after a delay without holding a thread meanwhile;
  /// none: such tasks run at once.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  /// Bounds on calls to outside services and on tenants' queues.
  OutsideLimits outside_limits;
};

class App {
 public:
  App(AppState state, AppOptions options);

  /// Answers one request.
  Response handle(Request request) const;

  /// What a request's head settles, before its body is read: its client
  /// (request_client), and the refusal of a request for a route that needs
  /// a key when it carries none or one the server did not issue. Asks the
  /// store one indexed read at most, waiting on no writer, so it may run on
  /// an I/O thread.
  HeadVerdict head(const Request& head) const;

  const AppState& state() const { return state_; }
  const AppOptions& options() const { return options_; }
  std::vector<Router::Route> routes() const { return router_.routes(); }

 private:
  AppState state_;
  AppOptions options_;
  Router router_;
  std::shared_ptr<StreamSlots> streams_;
};

/// True for "http(s)://localhost", "127.x.y.z" or "[::1]", with any port.
bool is_loopback_origin(std::string_view origin);
/// True for a Host header naming localhost, 127.x.y.z or [::1], any port.
bool is_loopback_host(std::string_view host);

}  // namespace server
