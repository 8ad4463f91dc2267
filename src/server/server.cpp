#include "server/server.hpp"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "config/execution_context.hpp"
#include "config/process_settings.hpp"
#include "config/server_settings.hpp"
#include "config/service_settings.hpp"
#include "exec/process_limit.hpp"
#include "server/transport.hpp"
#include "server/skill_catalog.hpp"
#include "server/skill_upload.hpp"
#include "server/workspace_sizes.hpp"
#include "support/files.hpp"
#include "support/thread_pool.hpp"
#include "support/utf8.hpp"

namespace server {

namespace {

// "[::1]" names the address "::1".
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string quoted_text(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The configuration home holds the store, the key file and every tenant's
// files: the folders are the server user's alone, also those an earlier
// build or another program made with a looser mode. The tenant and skill
// folders one level down are set too, so a folder made before this start
// is closed as well.
void make_server_folders_private(const std::filesystem::path& home, std::FILE* log) {
  namespace fs = std::filesystem;
  if (home.empty()) return;
  const auto secure = [log](const fs::path& folder) {
    if (auto done = support::ensure_private_directory(folder); !done) {
      fmt::print(log, "[server] warning: could not make {} private: {}\n", support::utf8_lossy(folder.string()),
                 done.error().message);
    }
  };
  const auto secure_children = [&](const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (it->is_directory(kind) && !it->is_symlink(kind)) secure(it->path());
    }
  };
  // The home may be a link the operator made to where the data lives.
  std::error_code real_ec;
  const fs::path real_home = fs::canonical(home, real_ec);
  secure(real_ec ? home : real_home);
  secure(home / "workspaces");
  secure_children(home / "workspaces");
  std::error_code ec;
  if (fs::is_directory(home / "server-skills", ec)) {
    secure(home / "server-skills");
    for (const char* part : {"users", "shared"}) {
      if (fs::is_directory(home / "server-skills" / part, ec)) secure(home / "server-skills" / part);
    }
    secure_children(home / "server-skills" / "users");
  }
}

// The environment's key replaces the owner's stored key, but not the
// gateway the owner pointed it at: TARVIK_BASE_URL when set, else the base
// URL (and settings) already stored.
server_store::ProviderCredentialWrite env_credential(const server_store::ServerStore& store, const ServeOptions& options) {
  server_store::ProviderCredentialWrite write;
  write.api_key = *options.env_api_key;
  write.auth_method = "api_key";
  if (auto stored = store.load_provider_credential("owner", "tarvik"); stored && *stored) {
    write.base_url = (*stored)->base_url;
    write.settings = (*stored)->settings;
  }
  if (options.env_base_url && !support::trim_unicode(*options.env_base_url).empty()) {
    write.base_url = std::string(support::trim_unicode(*options.env_base_url));
  }
  return write;
}

// Turns that were running when the process ended never finish: their rows
// are repaired now, as a read would repair them, so listings don't show
// them running for ever.
void repair_interrupted_sessions(const AppState& state, std::FILE* log) {
  auto running = state.store().running_sessions();
  if (!running) {
    fmt::print(log, "[server] warning: failed to list running sessions: {}\n", running.error().message);
    return;
  }
  for (const auto& [user_id, session_id] : *running) {
    auto loaded = load_session(state.store(), user_id, session_id);
    if (loaded && *loaded) loaded = state.reconcile_session(std::move(**loaded));
    if (!loaded) {
      fmt::print(log, "[server] warning: failed to repair session {}: {}\n", session_id, loaded.error().message);
    }
  }
}

}  // namespace

ServeOptions serve_options_from_environment(std::uint16_t port) {
  ServeOptions options;
  options.port = port;
  options.config_home = runtime::server_config_home();
  options.hosted = runtime::hosted_auth_enabled();
  options.share_env_keys = runtime::hosted_server_provider_keys_allowed();
  options.env_api_key = runtime::server_env_api_key();
  options.env_base_url = runtime::provider_base_url();
  options.allowed_origins = runtime::hosted_allowed_origins_setting();
  if (auto host = runtime::server_host_setting()) {
    options.host = *host;
  } else {
    options.host = options.hosted ? "0.0.0.0" : "127.0.0.1";
  }
  auto cwd = runtime::process_wide_working_dir();
  options.default_cwd = cwd ? support::utf8_lossy(cwd->string()) : ".";
  options.own_folder = support::process_held_folder();
  return options;
}

std::string banner_text(const std::string& host, std::uint16_t port, bool hosted, bool share_env_keys,
                        const std::vector<std::string>& env_providers) {
  const auto bold = [](std::string_view label, std::string_view text) {
    return fmt::format("  \x1b[1m{}\x1b[0m{}\n", label, text);
  };
  std::string out = "\n";
  out += fmt::format("  \x1b[1;32mTarvik API server v2.0.44 running at http://{}:{}\x1b[0m\n", host, port);
  out += "\n";
  if (hosted) {
    out += bold("Mode:", " Hosted auth (Tarvik login required)");
    out += bold("Tenant identity:", " derived from server-issued bearer token");
    out += bold("Dangerous tools:", " shell/code disabled unless explicitly enabled");
    if (!share_env_keys) out += bold("Provider keys:", " server env keys are not shared with hosted users");
  } else {
    out += bold("Mode:", " Local developer (no auth required)");
    out += bold("Tenant override:", " X-Tenant-ID accepted for local/testing flows");
  }
  out += "\n";
  if (!env_providers.empty()) {
    out += "  \x1b[1;32mProviders loaded from env:\x1b[0m\n";
    for (const auto& provider : env_providers) out += fmt::format("    \u2713 {}\n", provider);
    out += "\n";
  }
  out +=
      "  Endpoints:\n"
      "    GET    /health\n"
      "    GET    /me\n"
      "    GET    /me/providers\n"
      "    PUT    /me/providers/{provider}\n"
      "    POST   /v1/chat                      Single-turn chat\n"
      "    POST   /sessions                     Create session\n"
      "    GET    /sessions                     List sessions\n"
      "    GET    /sessions/{id}                Get session detail\n"
      "    DELETE /sessions/{id}                Delete session\n"
      "    POST   /sessions/{id}/message        Send message (async)\n"
      "    GET    /sessions/{id}/events          SSE event stream\n"
      "    GET    /v1/skills                    List skills\n"
      "    POST   /v1/skills/match              Match skills\n"
      "    POST   /v1/skills/execute            Execute skills\n"
      "\n"
      "  Press Ctrl+C to stop.\n"
      "\n";
  return out;
}

struct Server::Impl {
  Impl(TransportTimeouts timeouts, TransportLimits limits)
      : transport(std::make_unique<Transport>(timeouts, limits)) {}

  // Before the app: its routes schedule on the transport's timers. stop()
  // ends the transport before the app goes.
  std::unique_ptr<Transport> transport;
  std::optional<App> app;
  std::uint16_t port = 0;
  // The broadcaster sweep; emptied by stop(), which joins it.
  std::optional<support::ThreadPool> background;
  std::mutex mu;
  std::condition_variable changed;
  bool stopped = false;

  void sweep_until_stopped(std::chrono::milliseconds interval, std::FILE* log) {
    std::unique_lock lock(mu);
    for (;;) {
      if (changed.wait_for(lock, interval, [&] { return stopped; })) return;
      lock.unlock();
      const auto [removed, left] = app->state().sweep_broadcasters();
      if (removed > 0) {
        fmt::print(log, "[server] cleanup: removed {} stale broadcaster(s) ({} remaining)\n", removed, left);
        std::fflush(log);
      }
      lock.lock();
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }
const AppState& Server::state() const { return impl_->app->state(); }
std::vector<Router::Route> Server::routes() const { return impl_->app->routes(); }

namespace {

// Every server keeps its disk's floor; a hosted one's tenants share the
// disk, so each is held to its quota and its fair part of the disk, its
// workspace and its uploaded skills (every version it keeps, and the
// shared copies when it is the owner who uploads them) counted with its
// sessions as the disk holds them.
server_store::StoreBounds store_bounds(const ServeOptions& options) {
  server_store::StoreBounds bounds;
  bounds.free_disk_floor = options.store_limits.free_disk_floor;
  bounds.delete_reserve = options.store_limits.delete_reserve;
  if (options.hosted) {
    bounds.tenant_quota = options.store_limits.tenant_quota;
    const auto home = options.config_home;
    const auto owner = runtime::server_owner_tenant();
    bounds.measure_outside = [home, owner](std::string_view user) {
      server_store::DiskUse held;
      for (const auto& folder : tenant_folders(home, user, owner)) held += held_on_disk(folder);
      return held;
    };
    bounds.outside_tenants = [home] { return tenants_with_folders(home); };
    bounds.outside_refresh = options.store_limits.workspace_refresh;
  }
  return bounds;
}

// Large answers (a session read whole, a snapshot) are built on whichever
// handler thread is free, and each thread allocates from a pool of its own.
// Left to itself the allocator keeps such blocks in the pool when freed and
// raises its bar for returning them, so every handler thread came to hold
// its largest answer: a server reading an 18 MB session over and over grew
// by 60 MB a read, to gigabytes. Blocks from this size up are mapped and
// unmapped instead, so what a served answer took is given back.
constexpr int kReturnedBlockBytes = 1024 * 1024;

void give_back_large_blocks() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kReturnedBlockBytes); });
}

}  // namespace

tl::expected<std::unique_ptr<Server>, StartError> Server::start(ServeOptions options) {
  give_back_large_blocks();
  // An older store's sessions are moved to this build's layout here, which
  // says how far it is in the server's log.
  auto store = server_store::ServerStore::open(options.config_home / kStoreFileName, store_bounds(options),
                                               server_store::OpenOptions{options.log, {}});
  if (!store) {
    return tl::make_unexpected(
        StartError{"server store should initialize: " + quoted_text(store.error().message), true});
  }
  make_server_folders_private(options.config_home, options.log);
  AppState state(std::move(*store), options.stream_bounds);
  if (auto owner = state.store().ensure_user("owner"); !owner) {
    return tl::make_unexpected(StartError{"failed to create owner user: " + owner.error().message});
  }
  repair_interrupted_sessions(state, options.log);
  // A server killed during a confined call left that call's cgroups and
  // scratch folder behind; its processes died with it.
  runtime::remove_confined_leftovers(runtime::confined_scratch_parent());
  // So did an upload's staging folder, which no tenant is charged for.
  if (const auto removed = remove_abandoned_staging(options.config_home); removed > 0) {
    fmt::print(options.log, "[server] removed {} staging folder(s) of uploads a stopped server left\n", removed);
  }
  std::vector<std::string> env_providers;
  if ((!options.hosted || options.share_env_keys) && options.env_api_key) {
    env_providers.emplace_back("tarvik");
    state.add_env_provider("tarvik");
    const auto write = env_credential(state.store(), options);
    if (auto stored = state.store().upsert_provider_credential("owner", "tarvik", write); !stored) {
      fmt::print(options.log, "[server] warning: failed to auto-load {} credentials: {}\n", "tarvik",
                 stored.error().message);
    }
  }
  auto cors = cors_policy(options.hosted, options.allowed_origins);
  if (!cors) return tl::make_unexpected(StartError{cors.error(), true});

  AppOptions app_options;
  app_options.hosted = options.hosted;
  app_options.cors = std::move(*cors);
  app_options.listen_host = bare_host(options.host);
  app_options.default_cwd = options.default_cwd;
  app_options.own_folder = options.own_folder;
  app_options.keep_alive = options.keep_alive;
  app_options.config_home = options.config_home;
  app_options.turn_workers = options.turn_workers;
  app_options.stream_read_timeout = options.stream_read_timeout;
  app_options.outside_limits = options.outside_limits;
  // Every descriptor the system lets the server have: connections are
  // capped below that, the rest kept for the server's own files.
  TransportLimits limits = options.transport_limits;
  if (limits.max_connections == 0) limits.max_connections = connection_cap(raise_descriptor_limit());
  auto impl = std::make_unique<Impl>(options.transport_timeouts, limits);
  Impl* raw = impl.get();
  app_options.after = [transport = raw->transport.get()](std::chrono::milliseconds delay, std::function<void()> task) {
    transport->after(delay, std::move(task));
  };
  raw->app.emplace(state, std::move(app_options));

  TransportHandlers handlers;
  handlers.handle = [raw](Request request) { return raw->app->handle(std::move(request)); };
  // Health checks answer even when every handler thread is busy.
  handlers.cheap = [](const Request& request) {
    return (request.method == "GET" || request.method == "HEAD") && request.path == "/health";
  };
  handlers.head = [raw](const Request& head) { return raw->app->head(head); };
  // Skill uploads: their multipart body is handed to the handler to read
  // part by part, in the order sent, once the caller is known.
  handlers.takes_form = [](std::string_view path) {
    constexpr std::string_view kPrefix = "/v1/skills/";
    return path.size() > kPrefix.size() && path.substr(0, kPrefix.size()) == kPrefix &&
           path.find('/', kPrefix.size()) == std::string_view::npos;
  };
  const std::string address = fmt::format("{}:{}", options.host, options.port);
  auto bound = raw->transport->listen(bare_host(options.host), options.port, std::move(handlers));
  if (!bound) return tl::make_unexpected(StartError{fmt::format("failed to bind to {}: {}", address, bound.error())});
  raw->port = *bound;

  fmt::print(options.log, "{}", banner_text(options.host, raw->port, options.hosted, options.share_env_keys,
                                            env_providers));
  std::fflush(options.log);

  raw->background.emplace(1);
  raw->background->submit([raw, interval = options.sweep_interval, log = options.log] {
    raw->sweep_until_stopped(interval, log);
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::optional<std::string> Server::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return impl_->stopped; });
  return std::nullopt;
}

void Server::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->changed.notify_all();
  // Open event streams end once their channels close; turns waiting on a
  // question nobody will answer must not hold the stop.
  impl_->app->options().stopping->store(true);
  impl_->app->state().close_all_broadcasters();
  impl_->app->state().abort_all_turns();
  impl_->transport->stop();
  impl_->background.reset();
}

StartError run(ServeOptions options) {
  auto server = Server::start(std::move(options));
  if (!server) return server.error();
  auto failed = (*server)->wait();
  return StartError{failed.value_or("the server stopped")};
}

}  // namespace server
