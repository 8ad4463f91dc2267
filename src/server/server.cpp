#include "server/server.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "config/execution_context.hpp"
#include "config/process_settings.hpp"
#include "config/server_settings.hpp"
#include "config/service_settings.hpp"
#include "server/form_reader.hpp"
#include "support/files.hpp"
#include "support/thread_pool.hpp"
#include "support/utf8.hpp"

namespace server {

namespace {

constexpr std::size_t kBodyLimit = kRequestBodyLimit;
// The paths whose PUT takes a multipart form (skill uploads).
constexpr const char* kFormRoutes = R"(/v1/skills/[^/]+)";
// Debian's library listens with a backlog of 5; a burst of clients needs a
// real queue. The kernel caps it at net.core.somaxconn.
constexpr int kListenBacklog = 4096;
// Every open connection holds a thread while it is kept alive or streams
// events; threads come as connections need them, up to this many.
constexpr std::size_t kMaxConnectionThreads = 4096;
constexpr time_t kKeepAliveSeconds = 30;
constexpr std::size_t kKeepAliveRequests = 100000;

// The library's task queue, grown on demand: a fixed pool would let a few
// event streams or idle kept-alive connections starve every other request.
// Threads stay for reuse once started and are joined at shutdown.
class GrowingTaskQueue final : public httplib::TaskQueue {
 public:
  explicit GrowingTaskQueue(std::size_t max_threads) : max_threads_(max_threads) {}
  ~GrowingTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
      }
    }
    wake_.notify_one();
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class SinkWriter final : public StreamWriter {
 public:
  explicit SinkWriter(httplib::DataSink& sink) : sink_(sink) {}
  // In slices: the library copies what it is given twice over to frame it
  // as a chunk, per stream, and the allocator keeps the peak. A turn's last
  // message can hold megabytes, so written whole to a thousand streams it
  // would cost gigabytes.
  bool write(std::string_view data) override {
    constexpr std::size_t kSlice = 64 * 1024;
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kSlice);
      if (!sink_.write(data.data(), n)) return false;
      data.remove_prefix(n);
    }
    return true;
  }

 private:
  httplib::DataSink& sink_;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Request to_request(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  for (const auto& [name, value] : in.headers) out.headers.emplace(lower(name), value);
  for (const auto& [name, value] : in.params) out.query.emplace(name, value);
  out.body = in.body;
  return out;
}

void to_response(Response&& in, httplib::Response& out) {
  out.status = in.status;
  for (auto& [name, value] : in.headers) out.set_header(name, value);
  if (in.stream) {
    auto stream = std::make_shared<std::function<void(StreamWriter&)>>(std::move(in.stream));
    out.set_chunked_content_provider(in.content_type, [stream](std::size_t, httplib::DataSink& sink) {
      SinkWriter writer(sink);
      (*stream)(writer);
      sink.done();
      return true;
    });
  } else if (!in.content_type.empty()) {
    out.set_content(std::move(in.body), in.content_type.c_str());
  }
}

// "[::1]" names the address "::1".
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool resolves(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
  ::freeaddrinfo(found);
  return true;
}

std::uint16_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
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
  Impl(AppState state, AppOptions app_options) : app(std::move(state), std::move(app_options)) {}

  App app;
  httplib::Server http;
  int listen_fd = -1;
  std::uint16_t port = 0;
  bool listen_ok = true;
  // The accept loop and the broadcaster sweep; emptied by stop(), which
  // joins them.
  std::optional<support::ThreadPool> background;
  std::mutex mu;
  std::condition_variable changed;
  bool stopped = false;
  bool served = false;

  void sweep_until_stopped(std::chrono::milliseconds interval, std::FILE* log) {
    std::unique_lock lock(mu);
    for (;;) {
      if (changed.wait_for(lock, interval, [&] { return stopped; })) return;
      lock.unlock();
      const auto [removed, left] = app.state().sweep_broadcasters();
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
const AppState& Server::state() const { return impl_->app.state(); }

tl::expected<std::unique_ptr<Server>, StartError> Server::start(ServeOptions options) {
  auto store = server_store::ServerStore::open(options.config_home / "knowledge.db");
  if (!store) {
    return tl::make_unexpected(
        StartError{"server store should initialize: " + quoted_text(store.error().message), true});
  }
  make_server_folders_private(options.config_home, options.log);
  AppState state(std::move(*store));
  if (auto owner = state.store().ensure_user("owner"); !owner) {
    return tl::make_unexpected(StartError{"failed to create owner user: " + owner.error().message});
  }
  repair_interrupted_sessions(state, options.log);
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
  app_options.keep_alive = options.keep_alive;
  app_options.config_home = options.config_home;
  app_options.turn_workers = options.turn_workers;
  app_options.stream_read_timeout = options.stream_read_timeout;
  auto impl = std::make_unique<Impl>(state, std::move(app_options));
  Impl* raw = impl.get();

  auto& http = impl->http;
  http.new_task_queue = [] { return new GrowingTaskQueue(kMaxConnectionThreads); };
  http.set_tcp_nodelay(true);
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_keep_alive_max_count(kKeepAliveRequests);
  http.set_payload_max_length(kBodyLimit);
  // Not the library's default SO_REUSEPORT: a second server on a busy port
  // must fail instead of sharing it.
  http.set_socket_options([raw](socket_t fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    raw->listen_fd = fd;
  });
  const auto serve = [raw](const httplib::Request& request, httplib::Response& response) {
    to_response(raw->app.handle(to_request(request)), response);
  };
  // A request without Content-Length or Transfer-Encoding has no body; the
  // library would instead read until the client closes (`curl -X POST`
  // waits out the read timeout and gets a 400). Such requests are answered
  // before the library reads anything.
  http.set_pre_routing_handler([serve](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS" ||
        request.has_header("Content-Length") || request.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    serve(request, response);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Uploads: their multipart body is handed to the handler to read part by
  // part, in the order sent and only once the caller is known, instead of
  // being buffered by the library into a map by field name.
  http.Put(kFormRoutes, [raw](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& reader) {
    Request in = to_request(request);
    bool read = false;
    if (request.is_multipart_form_data()) {
      in.read_form = library_form_reader(reader, response, read);
    } else {
      read = true;
      reader([&](const char* data, std::size_t size) {
        in.body.append(data, size);
        return true;
      });
    }
    Response out = raw->app.handle(std::move(in));
    // A handler that refused before reading leaves the body on the
    // connection, where it would be taken for the next request.
    if (!read) {
      reader([](const httplib::MultipartFormData&) { return true; }, [](const char*, std::size_t) { return true; });
    }
    to_response(std::move(out), response);
  });
  http.Get(".*", serve);
  http.Post(".*", serve);
  http.Put(".*", serve);
  http.Delete(".*", serve);
  http.Patch(".*", serve);
  http.Options(".*", serve);
  http.set_error_handler(httplib::Server::Handler([](const httplib::Request&, httplib::Response& response) {
    if (response.status == 413 && response.body.empty()) {
      response.set_content("Failed to buffer the request body: length limit exceeded", "text/plain; charset=utf-8");
    }
  }));

  const std::string address = fmt::format("{}:{}", options.host, options.port);
  const std::string host = bare_host(options.host);
  if (!resolves(host, options.port)) {
    return tl::make_unexpected(StartError{fmt::format("failed to bind to {}: could not resolve to any address", address)});
  }
  errno = 0;
  if (!http.bind_to_port(host, options.port)) {
    const int code = errno;
    return tl::make_unexpected(StartError{
        fmt::format("failed to bind to {}: {}", address, code ? std::strerror(code) : "the address could not be bound")});
  }
  if (raw->listen_fd < 0 || ::listen(raw->listen_fd, kListenBacklog) != 0) {
    return tl::make_unexpected(StartError{fmt::format("failed to listen on {}: {}", address, std::strerror(errno))});
  }
  raw->port = bound_port(raw->listen_fd);
  if (raw->port == 0) return tl::make_unexpected(StartError{"failed to read the bound address"});

  fmt::print(options.log, "{}", banner_text(options.host, raw->port, options.hosted, options.share_env_keys,
                                            env_providers));
  std::fflush(options.log);

  raw->background.emplace(2);
  raw->background->submit([raw, interval = options.sweep_interval, log = options.log] {
    raw->sweep_until_stopped(interval, log);
  });
  raw->background->submit([raw] {
    const bool ok = raw->http.listen_after_bind();
    std::lock_guard lock(raw->mu);
    raw->listen_ok = ok;
    raw->served = true;
    raw->changed.notify_all();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::optional<std::string> Server::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return impl_->served; });
  if (!impl_->listen_ok && !impl_->stopped) return std::string("the server stopped accepting connections");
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
  // Open event streams wait on their channels: end them, or the library
  // would wait for them when it joins its threads.
  impl_->app.options().stopping->store(true);
  impl_->app.state().close_all_broadcasters();
  impl_->app.state().abort_all_turns();
  // The library ignores a stop that comes before its accept loop runs (the
  // loop would then wait for ever): wait until it runs or has given up.
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->served) break;
    }
    if (impl_->http.is_running()) {
      impl_->http.stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->background.reset();
}

StartError run(ServeOptions options) {
  auto server = Server::start(std::move(options));
  if (!server) return server.error();
  auto failed = (*server)->wait();
  return StartError{failed.value_or("the server stopped")};
}

}  // namespace server
