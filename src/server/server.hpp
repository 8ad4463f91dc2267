#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "server/app.hpp"
#include "server/limits.hpp"
#include "support/beneath.hpp"

// `tarvik --serve`: start-up (store, owner user, the environment's key,
// the broadcaster sweep, the router, the listening socket, the banner) and
// serving until stopped.
namespace server {

/// The server's store, in its configuration home.
inline constexpr const char* kStoreFileName = "knowledge.db";

struct ServeOptions {
  std::filesystem::path config_home;  // knowledge.db lives here
  std::string host = "127.0.0.1";     // as chosen, shown in the banner
  std::uint16_t port = 3080;          // 0: any free port
  bool hosted = false;
  /// Hosted mode may share the server's own provider key with its users.
  bool share_env_keys = false;
  std::optional<std::string> env_api_key;
  /// The gateway the environment names for that key (TARVIK_BASE_URL).
  std::optional<std::string> env_base_url;
  std::optional<std::string> allowed_origins;
  std::string default_cwd = ".";
  /// The folder the server holds as its own: its turns' hooks, the
  /// operator's programs, start there. None: the folder the process holds.
  std::shared_ptr<const support::Beneath> own_folder;
  std::chrono::milliseconds keep_alive{15000};
  std::chrono::milliseconds sweep_interval{300000};
  std::FILE* log = stderr;  // banner and diagnostics
  /// Turns that run at the same time; more wait for a free thread.
  std::size_t turn_workers = 32;
  /// The longest silence of a turn's model stream before the model call
  /// fails.
  std::chrono::milliseconds stream_read_timeout{std::chrono::seconds(60)};
  /// How long clients may take to send and to read (limits.hpp).
  TransportTimeouts transport_timeouts;
  /// What clients may make the server hold (limits.hpp).
  TransportLimits transport_limits;
  /// How far an event stream may fall behind (limits.hpp).
  StreamBounds stream_bounds;
  /// Bounds on calls to outside services and on tenants' queues
  /// (limits.hpp).
  OutsideLimits outside_limits;
  /// What a tenant's store and the disk under it may hold (limits.hpp).
  StoreLimits store_limits;
};

/// The options of `--serve PORT` as the environment sets them.
ServeOptions serve_options_from_environment(std::uint16_t port);

/// A failed start. `fatal` failures (the store, the CORS list) are reported
/// as they are; the others as "API server error: {message}".
struct StartError {
  std::string message;
  bool fatal = false;
};

class Server {
 public:
  /// Runs start-up to the banner; the server then accepts connections on
  /// its own few I/O threads until stop().
  static tl::expected<std::unique_ptr<Server>, StartError> start(ServeOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  const AppState& state() const;
  /// The routes the server answers.
  std::vector<Router::Route> routes() const;

  /// Waits until the server is stopped; the error text when it ended by
  /// failure.
  std::optional<std::string> wait();
  /// Ends open streams, stops accepting and joins every thread.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The start-up banner, line by line as it is printed.
std::string banner_text(const std::string& host, std::uint16_t port, bool hosted, bool share_env_keys,
                        const std::vector<std::string>& env_providers);

/// Starts and serves until the process ends; the failure otherwise.
StartError run(ServeOptions options);

}  // namespace server
