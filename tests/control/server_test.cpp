#include "control/server.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/token.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The highest descriptor number this process holds.
int highest_open_fd() {
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// Lowers the soft descriptor limit for one scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Makes every thread started in this process fail for one scope, as on a
// system out of threads: each new thread asks for a stack larger than any
// address space.
class ThreadShortage {
 public:
  ThreadShortage() {
    EXPECT_EQ(::pthread_getattr_default_np(&saved_), 0);
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    EXPECT_EQ(::pthread_attr_setstacksize(&huge, std::size_t{1} << 62), 0);
    EXPECT_EQ(::pthread_setattr_default_np(&huge), 0);
    ::pthread_attr_destroy(&huge);
  }
  ~ThreadShortage() {
    ::pthread_setattr_default_np(&saved_);
    ::pthread_attr_destroy(&saved_);
  }
  ThreadShortage(const ThreadShortage&) = delete;
  ThreadShortage& operator=(const ThreadShortage&) = delete;

 private:
  pthread_attr_t saved_{};
};

// The threads this process has now.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Only a fault waits the limit out: it is far above what a loaded machine
// needs.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A client on a real connection to the socket file.
class Client {
 public:
  explicit Client(const fs::path& endpoint) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    connect(endpoint);
  }
  // Holds a socket that is not connected yet.
  Client() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

  void connect(const fs::path& endpoint) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, endpoint.c_str(), sizeof(address.sun_path) - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

  json call(const std::string& line) {
    const std::string bytes = line + "\n";
    EXPECT_EQ(::write(fd_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const std::string text = read_line();
    return text.empty() ? json() : json::parse(text);
  }

  // Only a server that never answers waits this out.
  static constexpr std::chrono::milliseconds kReadLimit = 60s;

  // One line, or empty at the end of the input (or at the read limit).
  std::string read_line() {
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kReadLimit.count())) <= 0) return "";
      char buf[4096];
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) return "";
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  support::UniqueFd fd_;
  bool connected_ = false;
  std::string buffered_;
};

class ControlServerTest : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "control"; }

  control_socket::ServerOptions options(fs::path executable = "/bin/true") {
    control_socket::ServerOptions o;
    o.home = home();
    o.store_path = dir_.path() / "sessions.db";
    o.executable = [executable]() -> tl::expected<fs::path, std::string> { return executable; };
    o.diagnostics = diagnostics_;
    return o;
  }

  // Starts a server and serves it on a thread until the test ends.
  control_socket::Server& start(control_socket::ServerOptions o) {
    auto server = control_socket::Server::start(std::move(o));
    EXPECT_TRUE(server) << (server ? "" : server.error());
    servers_.push_back(std::move(*server));
    control_socket::Server* s = servers_.back().get();
    serving_.push_back(std::async(std::launch::async, [s] { return s->serve(); }));
    return *s;
  }

  void stop_all() {
    for (auto& s : servers_) s->stop();
    for (auto& f : serving_) EXPECT_TRUE(f.get());
    serving_.clear();
    servers_.clear();
  }

  void TearDown() override {
    stop_all();
    if (diagnostics_) std::fclose(diagnostics_);
  }

  std::string diagnostics() {
    std::fflush(diagnostics_);
    return support::read_file(dir_.path() / "stderr").value().value_or("");
  }

  std::string auth(const control_socket::Server& s) {
    return json{{"id", 1}, {"method", "authenticate"}, {"params", {{"token", s.token()}}}}.dump();
  }

  support::TempDir dir_ = support::TempDir::create("control-server").value();
  std::FILE* diagnostics_ = std::fopen((dir_.path() / "stderr").c_str(), "w");
  std::vector<std::unique_ptr<control_socket::Server>> servers_;
  std::vector<std::future<tl::expected<void, std::string>>> serving_;
};

TEST_F(ControlServerTest, SocketAndTokenArePrivateAndAnnounced) {
  auto& server = start(options());
  EXPECT_EQ(server.endpoint(), home() / "control.sock");
  EXPECT_EQ(mode_of(home()), 0700u);
  EXPECT_EQ(mode_of(home() / "control.sock"), 0600u);
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(home() / "control.sock")));
  EXPECT_EQ(mode_of(home() / "control.token"), 0600u);
  EXPECT_EQ(support::read_file(home() / "control.token").value().value_or(""), server.token());
  EXPECT_EQ(diagnostics(), fmt::format("[control-socket] listening on {}\n[control-socket] token file: {}\n",
                                       (home() / "control.sock").string(), (home() / "control.token").string()));
  // Only the socket and the token are left in the home: the staging folder went.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home())) ++entries;
  EXPECT_EQ(entries, 2u);
}

// An endpoint a client can name (its path and NUL fit sun_path, 108 bytes)
// is served however close to the limit it lies; one past it is refused
// before anything says it listens or is made.
TEST_F(ControlServerTest, AnEndpointIsServedWhenItFitsAnAddressAndRefusedBeforeListeningWhenNot) {
  const std::size_t limit = sizeof(sockaddr_un{}.sun_path);
  const std::string base = dir_.path().string() + "/";
  const std::size_t tail = std::string("/control.sock").size();
  ASSERT_LT(base.size() + 1 + tail, limit - 4) << "the temporary folder's name is too long for this test";
  for (const std::size_t length : {limit - 4, limit - 1, limit, limit + 10}) {
    SCOPED_TRACE(length);
    // A home whose endpoint is `length` bytes long.
    const fs::path home = base + std::string(length - tail - base.size(), 'h');
    ASSERT_EQ((home / "control.sock").native().size(), length);
    std::FILE* said = std::fopen((dir_.path() / "said").c_str(), "w+");
    ASSERT_NE(said, nullptr);
    auto o = options();
    o.home = home;
    o.diagnostics = said;
    const auto text = [&] {
      std::fflush(said);
      return support::read_file(dir_.path() / "said").value().value_or("");
    };
    if (length < limit) {
      auto& server = start(std::move(o));
      EXPECT_NE(text().find("listening on " + (home / "control.sock").string()), std::string::npos) << text();
      Client client(home / "control.sock");
      EXPECT_TRUE(client.connected());
      EXPECT_TRUE(client.call(auth(server)).contains("result"));
      stop_all();
      std::fclose(said);
    } else {
      auto server = control_socket::Server::start(std::move(o));
      const std::string said_text = text();
      std::fclose(said);
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error(), "socket path too long: " + (home / "control.sock").string());
      EXPECT_EQ(said_text, "");
      EXPECT_FALSE(fs::exists(home));
    }
  }
}

TEST_F(ControlServerTest, ListsAndLoadsStoredSessionsForAnAuthenticatedClient) {
  {
    auto store = session_store::SessionStore::open(dir_.path() / "sessions.db").value();
    ASSERT_TRUE(store.create_session({"s1", "c1", "m", "/w", "sys", 1, R"({"messages":[]})"}));
  }
  auto& server = start(options());
  Client client(server.endpoint());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.call(R"({"id":7,"method":"list"})")["error"]["code"], -32099);
  EXPECT_EQ(client.call(auth(server))["result"]["ok"], true);
  const json sessions = client.call(R"({"id":2,"method":"list"})")["result"]["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["sessionId"], "s1");
  EXPECT_EQ(client.call(R"({"id":3,"method":"loadSession","params":{"sessionId":"s1"}})")["result"]["systemPrompt"],
            "sys");
}

TEST_F(ControlServerTest, ConnectionsAreIndependentAndShutdownEndsOnlyItsOwn) {
  auto& server = start(options());
  Client first(server.endpoint());
  Client second(server.endpoint());
  EXPECT_EQ(first.call(auth(server))["result"]["ok"], true);
  // Authentication belongs to one connection.
  EXPECT_EQ(second.call(R"({"id":1,"method":"list"})")["error"]["code"], -32099);
  EXPECT_EQ(first.call(R"({"id":2,"method":"shutdown"})")["result"]["ok"], true);
  EXPECT_EQ(first.read_line(), "");
  Client third(server.endpoint());
  ASSERT_TRUE(third.connected());
  EXPECT_EQ(third.call(R"({"id":1,"method":"list"})")["error"]["code"], -32099);
  EXPECT_EQ(third.call(auth(server))["result"]["ok"], true);
}

TEST_F(ControlServerTest, SecondServerTakesOverTheEndpointWithTheSameToken) {
  auto& first = start(options());
  auto& second = start(options());
  EXPECT_EQ(first.token(), second.token());
  Client client(second.endpoint());
  EXPECT_EQ(client.call(auth(second))["result"]["ok"], true);
}

TEST_F(ControlServerTest, SpawnedChildGetsItsArgumentsAndIsReaped) {
  const fs::path script = dir_.path() / "fake-engine";
  const fs::path record = dir_.path() / "args";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" << record.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  auto& server = start(options(script));
  Client client(server.endpoint());
  EXPECT_EQ(client.call(auth(server))["result"]["ok"], true);
  const json result =
      client.call(R"({"id":2,"method":"spawn","params":{"sessionId":"s","conversationId":"c","model":""}})")["result"];
  EXPECT_EQ(result["binary"], script.string());
  EXPECT_EQ(result["sessionId"], "s");
  const pid_t pid = result["pid"].get<pid_t>();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return server.running_children() == 0; }));
  EXPECT_TRUE(process_gone(pid));  // reaped, not a zombie
  EXPECT_EQ(support::read_file(record).value().value_or(""), "[--acp][--session-id][s][--conversation-id][c][--model][]");
}

TEST_F(ControlServerTest, ChildStillRunningWhenTheServerEndsIsKilledAndReaped) {
  const fs::path script = dir_.path() / "slow-engine";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nexec sleep 30\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  auto& server = start(options(script));
  Client client(server.endpoint());
  client.call(auth(server));
  const pid_t pid = client.call(R"({"id":2,"method":"spawn"})")["result"]["pid"].get<pid_t>();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(server.running_children(), 1u);
  stop_all();
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(ControlServerTest, SpawnFailuresAreReplies) {
  auto o = options();
  o.executable = []() -> tl::expected<fs::path, std::string> { return tl::make_unexpected(std::string("gone")); };
  auto& broken = start(std::move(o));
  Client client(broken.endpoint());
  client.call(auth(broken));
  EXPECT_EQ(client.call(R"({"id":2,"method":"spawn"})")["error"],
            (json{{"code", -32002}, {"message", "current_exe failed: gone"}}));
}

TEST_F(ControlServerTest, MissingExecutableIsASpawnFailure) {
  auto& server = start(options(dir_.path() / "no-such-engine"));
  Client client(server.endpoint());
  client.call(auth(server));
  EXPECT_EQ(client.call(R"({"id":2,"method":"spawn"})")["error"],
            (json{{"code", -32002}, {"message", "spawn failed: No such file or directory (os error 2)"}}));
}

TEST_F(ControlServerTest, PeerThatLeavesBeforeItsReplyIsReported) {
  auto& server = start(options());
  {
    Client client(server.endpoint());
    ASSERT_TRUE(client.connected());
  }
  {
    Client client(server.endpoint());
    client.call(auth(server));
  }
  Client last(server.endpoint());
  EXPECT_EQ(last.call(auth(server))["result"]["ok"], true);
  // Peers that closed their side ended quietly.
  EXPECT_EQ(diagnostics().find("connection ended"), std::string::npos);
}

TEST_F(ControlServerTest, StartFailuresNameTheirStep) {
  fs::create_directories(dir_.path() / "store-is-a-folder" / "x");
  auto o = options();
  o.store_path = dir_.path() / "store-is-a-folder";
  auto server = control_socket::Server::start(std::move(o));
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().rfind("session store: ", 0), 0u) << server.error();

  auto blocked = options();
  blocked.home = dir_.path() / "a-file";
  ASSERT_TRUE(support::write_file_atomic(blocked.home, "x"));
  EXPECT_FALSE(control_socket::Server::start(std::move(blocked)));
}

// With no thread to reap its children the server cannot keep its promise
// about them: it does not start, says why, and has announced and bound
// nothing.
TEST_F(ControlServerTest, StartWithoutAThreadToBeHadFailsBeforeListening) {
  tl::expected<std::unique_ptr<control_socket::Server>, std::string> server;
  {
    ThreadShortage shortage;
    server = control_socket::Server::start(options());
  }
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "engine children: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(diagnostics(), "");
  EXPECT_FALSE(fs::exists(home() / "control.sock"));
}

// A client that comes while no thread can be started is closed, not served
// on a thread that never ran; the server goes on and serves the next one
// once threads are to be had again.
TEST_F(ControlServerTest, OutOfThreadsClosesTheWaitingClientAndServesTheNextOnceThreadsAreBack) {
  auto& server = start(options());
  {
    ThreadShortage shortage;
    Client refused(server.endpoint());
    ASSERT_TRUE(refused.connected());
    EXPECT_EQ(refused.read_line(), "");  // the end of the stream, not the read limit
    ASSERT_TRUE(eventually([&] {
      return diagnostics().find("[control-socket] accept paused: Resource temporarily unavailable (os error 11)\n") !=
             std::string::npos;
    })) << diagnostics();
    ASSERT_EQ(serving_.back().wait_for(0ms), std::future_status::timeout);
  }
  Client next(server.endpoint());
  EXPECT_EQ(next.call(auth(server))["result"]["ok"], true);
}

}  // namespace

namespace {

TEST_F(ControlServerTest, OutOfDescriptorsWaitsAndServesANewClientOnceSomeAreFree) {
  auto& server = start(options());
  {
    // UBSan checks a polymorphic object's type by writing its vtable into a
    // pipe the first time it meets the type; with no descriptor free that
    // fails and it reports a sound object as having an invalid vptr. Serve
    // one connection to its end while descriptors are plenty, so its thread
    // state has been checked before the limit, where connections end too.
    const std::size_t threads = thread_count();
    Client first(server.endpoint());
    ASSERT_EQ(first.call(auth(server))["result"]["ok"], true);
    first.close();
    ASSERT_TRUE(eventually([&] { return thread_count() == threads; }));
  }
  // Every client socket is made while descriptors are plenty; connecting
  // takes no more on this side, so only the server runs short.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Client>());
  Client late;
  {
    // Opened now: at the limit, opening the file to read it would fail.
    support::UniqueFd diagnostics_file(::open((dir_.path() / "stderr").c_str(), O_RDONLY | O_CLOEXEC));
    const auto written = [&] {
      std::fflush(diagnostics_);
      std::string all(1 << 16, '\0');
      const ssize_t n = ::pread(diagnostics_file.get(), all.data(), all.size(), 0);
      all.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      return all;
    };
    const auto said = [&](std::string_view text) { return written().find(text) != std::string::npos; };
    // Free numbers below the highest would let the server go on: fill them.
    const int highest = highest_open_fd();
    std::vector<support::UniqueFd> fillers;
    for (;;) {
      support::UniqueFd filler(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(filler);
      if (filler.get() > highest) break;
      fillers.push_back(std::move(filler));
    }
    DescriptorLimit limit(static_cast<rlim_t>(highest + 1 + 20));
    for (auto& client : idle) {
      client->connect(server.endpoint());
      ASSERT_TRUE(client->connected());
    }
    ASSERT_TRUE(eventually([&] { return said("accept paused: Too many open files"); }));
    // Still accepting: not ended by the shortage, through several retries.
    ASSERT_EQ(serving_.back().wait_for(300ms), std::future_status::timeout);
    // Checked before the clients go: once they do, the server may take in a
    // few queued ones and run short a second time, which is a second line.
    const std::string all = written();
    EXPECT_EQ(all.find("accept paused", all.find("accept paused") + 1), std::string::npos)
        << "one line per shortage, not one per retry:\n" << all;
    for (auto& client : idle) client->close();
    late.connect(server.endpoint());
    ASSERT_TRUE(late.connected());
    EXPECT_EQ(late.call(auth(server))["result"]["ok"], true);
  }
}

TEST_F(ControlServerTest, ConnectionWithoutACompleteLineIsClosedAfterTheIdleTime) {
  auto o = options();
  o.idle_timeout = 200ms;
  auto& server = start(std::move(o));
  Client client(server.endpoint());
  ASSERT_TRUE(client.connected());
  const std::string half = "{\"id\":1,";
  ASSERT_EQ(::write(client.fd(), half.data(), half.size()), static_cast<ssize_t>(half.size()));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client.read_line(), "");  // the end of the stream, not the read limit
  EXPECT_LT(std::chrono::steady_clock::now() - started, Client::kReadLimit / 2);
  EXPECT_TRUE(eventually([&] {
    return diagnostics().find("connection ended: no complete request line within 200 ms") != std::string::npos;
  })) << diagnostics();
}

}  // namespace
