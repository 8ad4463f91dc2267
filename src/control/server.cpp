#include "control/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "control/token.hpp"
#include "support/os_error.hpp"

namespace control_socket {
namespace fs = std::filesystem;

namespace {

// How often finished connection threads are joined while nobody connects.
constexpr int kIdlePollMs = 1000;

// How long accepting pauses when the process is out of descriptors, memory
// or threads: long enough not to spin on a listener that stays readable,
// short enough that a freed descriptor is soon used.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Failures that say the process is short of something for now; another
// connection's end frees it.
bool is_shortage(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

std::string system_text(int code) { return support::os_error_text(code); }

void say(std::FILE* out, const std::string& line) {
  fmt::print(out, "[control-socket] {}\n", line);
  std::fflush(out);
}

// Whether a client can name `endpoint` in a socket address: the path and
// its terminating NUL fit sun_path.
bool fits_socket_address(const fs::path& endpoint) {
  return endpoint.native().size() < sizeof(sockaddr_un{}.sun_path);
}

// Binds a listening socket at `endpoint` whose file is never, even for a
// moment, open to other users: it is bound inside a fresh private folder,
// narrowed to 0600 there, and only then moved into place. The folder's
// name and the socket's ("<home>/.cXXXXXX/s") are no longer than the
// endpoint's own name ("<home>/control.sock"), so every endpoint a client
// can reach can be bound.
tl::expected<support::UniqueFd, std::string> bind_private(const fs::path& endpoint) {
  const fs::path home = endpoint.has_parent_path() ? endpoint.parent_path() : fs::path(".");
  std::string pattern = (home / ".cXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return tl::make_unexpected(system_text(errno));
  const fs::path scratch(pattern);
  const fs::path staged = scratch / "s";
  const auto cleanup = [&] {
    ::unlink(staged.c_str());
    ::rmdir(scratch.c_str());
  };

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (staged.native().size() >= sizeof(address.sun_path)) {
    cleanup();
    return tl::make_unexpected(fmt::format("socket path too long: {}", endpoint.string()));
  }
  std::memcpy(address.sun_path, staged.c_str(), staged.native().size() + 1);

  support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    const int code = errno;
    cleanup();
    return tl::make_unexpected(system_text(code));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(staged.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    const int code = errno;
    cleanup();
    return tl::make_unexpected(system_text(code));
  }
  // Whatever an earlier run left at the endpoint goes, socket or not.
  std::error_code ignored;
  fs::remove(endpoint, ignored);
  if (::rename(staged.c_str(), endpoint.c_str()) != 0) {
    const int code = errno;
    cleanup();
    return tl::make_unexpected(system_text(code));
  }
  cleanup();
  return fd;
}

}  // namespace

tl::expected<std::unique_ptr<Server>, std::string> Server::start(ServerOptions options) {
  support::ignore_sigpipe();
  const fs::path endpoint = control_endpoint(options.home);
  // Refused before anything is made or says it listens: no client could
  // reach it.
  if (!fits_socket_address(endpoint)) {
    return tl::make_unexpected(fmt::format("socket path too long: {}", endpoint.string()));
  }
  auto token = ensure_control_token(options.home);
  if (!token) return tl::make_unexpected(token.error().message);

  auto store = options.store_path ? session_store::SessionStore::open(*options.store_path)
                                  : session_store::SessionStore::open_default();
  if (!store) return tl::make_unexpected(fmt::format("session store: {}", store.error().message));
  auto children = ChildKeeper::start(options.executable);
  if (!children) return tl::make_unexpected(fmt::format("engine children: {}", children.error()));

  say(options.diagnostics, fmt::format("listening on {}", endpoint.string()));
  say(options.diagnostics, fmt::format("token file: {}", control_token_path(options.home).string()));

  auto listener = bind_private(endpoint);
  if (!listener) return tl::make_unexpected(listener.error());

  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return tl::make_unexpected(system_text(errno));
  support::UniqueFd wake_read(wake[0]);
  support::UniqueFd wake_write(wake[1]);

  ConnectionContext context{std::move(*token), std::move(*store),
                            [keeper = children->get()](const SpawnRequest& request) { return keeper->spawn(request); },
                            options.max_line_bytes, options.idle_timeout};
  return std::unique_ptr<Server>(new Server(std::move(options), std::move(context), endpoint, std::move(*listener),
                                            std::move(wake_read), std::move(wake_write), std::move(*children)));
}

Server::Server(ServerOptions options, ConnectionContext context, fs::path endpoint, support::UniqueFd listener,
               support::UniqueFd wake_read, support::UniqueFd wake_write, std::unique_ptr<ChildKeeper> children)
    : options_(std::move(options)),
      context_(std::move(context)),
      endpoint_(std::move(endpoint)),
      listener_(std::move(listener)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      children_(std::move(children)) {}

Server::~Server() {
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  // A shut-down socket wakes its thread's blocking read with end of input.
  for (auto& c : connections) ::shutdown(c->fd.get(), SHUT_RDWR);
  for (auto& c : connections) c->thread.join();
  listener_.reset();
  children_.reset();
}

void Server::stop() {
  const char byte = 1;
  (void)!::write(wake_write_.get(), &byte, 1);
}

void Server::join_finished() {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::open_connection(support::UniqueFd fd) {
  auto connection = std::make_unique<Connection>();
  connection->fd = std::move(fd);
  Connection* self = connection.get();
  std::lock_guard lock(mutex_);
  connection->thread = std::thread([this, self, context = context_] {
    if (auto served = serve_connection(self->fd.get(), self->fd.get(), context); !served) {
      say(options_.diagnostics, fmt::format("connection ended: {}", served.error().message));
    }
    // The peer sees the end now; the descriptor itself is closed when the
    // thread is joined, so its number is never reused under another thread.
    ::shutdown(self->fd.get(), SHUT_RDWR);
    self->done.store(true);
  });
  connections_.push_back(std::move(connection));
}

bool Server::stop_requested_within(std::chrono::milliseconds pause) {
  pollfd wake{wake_read_.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&wake, 1, static_cast<int>(pause.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

tl::expected<void, std::string> Server::serve() {
  // Said once per shortage, not once per retry.
  bool short_of_resources = false;
  const auto back_off = [&](const std::string& reason) {
    if (!short_of_resources) say(options_.diagnostics, fmt::format("accept paused: {}", reason));
    short_of_resources = true;
    // A stop during the pause is taken up by the poll below.
    stop_requested_within(kAcceptBackoff);
  };
  for (;;) {
    join_finished();
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, kIdlePollMs) < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(system_text(errno));
    }
    if (fds[1].revents != 0) {
      char drained[16];
      while (::read(wake_read_.get(), drained, sizeof drained) > 0) {
      }
      return {};
    }
    if (fds[0].revents == 0) continue;
    support::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      const int code = errno;
      // A client that gave up before it was accepted is its own affair.
      if (code == EINTR || code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED) continue;
      if (!is_shortage(code)) return tl::make_unexpected(system_text(code));
      // The waiting client stays queued until a descriptor is free again.
      back_off(system_text(code));
      continue;
    }
    try {
      open_connection(std::move(fd));
    } catch (const std::system_error& e) {
      // No thread for this client: it has been closed, the others go on.
      back_off(support::os_error_text(e.code()));
      continue;
    }
    short_of_resources = false;
  }
}

std::string run(ServerOptions options) {
  auto server = Server::start(std::move(options));
  if (!server) return server.error();
  auto served = (*server)->serve();
  return served ? std::string("the server stopped") : served.error();
}

}  // namespace control_socket
