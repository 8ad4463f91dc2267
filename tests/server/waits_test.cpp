// Requests whose answer waits on others (a turn, a skill run, a client that
// does not read) hold no handler thread: another tenant is answered while
// they wait, and a deep skill run ends with its session.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "store/server_store.hpp"
#include "turn_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using server_test::TurnFixture;

// More requests than the server has handler threads.
constexpr int kMoreThanHandlers = static_cast<int>(server::kHandlerThreads) + 16;

const json kLongStall = json{{"kind", "stall"}, {"ms", 600000}, {"headers", false}};

// A client socket that sent one request and reads nothing; a small receive
// window, so a large answer stalls at once.
class SilentClient {
 public:
  SilentClient(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    std::string_view rest = request;
    while (connected_ && !rest.empty()) {
      const auto n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) connected_ = false;
      if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ~SilentClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;

  bool connected() const { return connected_; }

  // Reads the answer's head and no more than that (and what came with it);
  // false when none came in time.
  bool read_head() {
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string seen;
    char c = 0;
    while (seen.size() < 4 || seen.compare(seen.size() - 4, 4, "\r\n\r\n") != 0) {
      if (::recv(fd_, &c, 1, 0) != 1) return false;
      seen += c;
    }
    head_ = seen;
    return true;
  }
  const std::string& head() const { return head_; }

  // True while nothing at all has come back (the answer still pending).
  bool silent() const {
    char c = 0;
    const auto n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string head_;
};

// Polls `done` until it holds or `limit` passes.
template <class Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class Waits : public TurnFixture {
 protected:
  std::size_t sessions_of(const std::string& user) const {
    auto listed = server_->state().store().list_sessions(user);
    return listed ? listed->size() : 0;
  }
};

// More requests than there are handler threads, each waiting on A's model
// (one running, the rest in A's queue), leave B's listing answered; each
// ends at once when its session is cancelled, whether it ran or waited.
TEST_F(Waits, ManyWaitingTurnsLeaveAnotherTenantAnswered) {
  const struct {
    const char* path;
    json body;
  } cases[] = {
      {"/v1/chat", {{"message", "hello"}, {"cwd", "/"}}},
      {"/v1/skills/slow/run", {{"query", "go"}}},
  };
  hosted();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto stalling = start_gateway(json::array({kLongStall, kLongStall}));
    auto o = options();
    o.turn_workers = 4;
    // Every one of them waits in A's queue, past the default bound.
    o.outside_limits.queued_per_tenant = kMoreThanHandlers;
    start(std::move(o));
    auto a = server_->state().store().create_user("A");
    auto b = server_->state().store().create_user("B");
    ASSERT_TRUE(a && b);
    give_key(a->first, *stalling);
    const fs::path skill = home_ / "server-skills" / "shared" / "slow";
    fs::create_directories(skill);
    ASSERT_TRUE(support::write_file_atomic(skill / "SKILL.md", "---\nname: slow\n---\nTake your time.\n"));

    const std::string body = k.body.dump();
    const std::string request = std::string("POST ") + k.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                a->second + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<SilentClient>> waiting;
    for (int i = 0; i < kMoreThanHandlers; ++i) {
      waiting.push_back(std::make_unique<SilentClient>(server_->port(), request));
      ASSERT_TRUE(waiting.back()->connected());
    }
    // Every request has been taken up: its session exists.
    ASSERT_TRUE(eventually([&] { return sessions_of(a->first) == static_cast<std::size_t>(kMoreThanHandlers); }))
        << sessions_of(a->first) << " taken up";
    ASSERT_TRUE(eventually([&] { return !stalling->requests().empty(); }));

    auto c = client();
    c.set_read_timeout(60, 0);
    auto listed = c.Get("/sessions", httplib::Headers{{"Authorization", "Bearer " + b->second}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200) << listed->body;
    // Answered while every one of A's requests is still waiting.
    for (const auto& w : waiting) EXPECT_TRUE(w->silent());
    EXPECT_EQ(stalling->requests().size(), 1u);

    auto listed_a = server_->state().store().list_sessions(a->first);
    ASSERT_TRUE(listed_a);
    for (const auto& session : *listed_a) {
      auto cancelled = c.Post("/sessions/" + session.id + "/cancel",
                              httplib::Headers{{"Authorization", "Bearer " + a->second}}, "", "application/json");
      ASSERT_TRUE(cancelled);
      EXPECT_EQ(cancelled->status, 204);
    }
    for (auto& w : waiting) {
      ASSERT_TRUE(w->read_head());
      EXPECT_EQ(w->head().rfind("HTTP/1.1 500", 0), 0u) << w->head();
    }
    waiting.clear();
    server_.reset();
  }
}

TEST_F(Waits, DownloadsToClientsThatDoNotReadHoldNoHandler) {
  auto o = options();
  // Only the client decides how long these downloads last.
  o.transport_timeouts.write = std::chrono::minutes(10);
  start(std::move(o));
  // Under the server's working directory, which a local server browses;
  // removed however the test ends.
  const fs::path dir = fs::current_path() / ("waits-" + home_.filename().string());
  fs::create_directories(dir);
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{dir};
  // Larger than what the kernel buffers on either side of a connection.
  std::string big(16 * 1024 * 1024, 'x');
  ASSERT_TRUE(support::write_file_atomic(dir / "big.bin", big));
  const std::string request = "GET /workspace/download?path=" + dir.filename().string() +
                              "/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<SilentClient>> downloads;
  for (int i = 0; i < kMoreThanHandlers; ++i) {
    downloads.push_back(std::make_unique<SilentClient>(server_->port(), request));
    ASSERT_TRUE(downloads.back()->connected());
  }
  for (auto& download : downloads) {
    ASSERT_TRUE(download->read_head());
    EXPECT_EQ(download->head().rfind("HTTP/1.1 200", 0), 0u) << download->head();
  }

  auto c = client();
  c.set_read_timeout(60, 0);
  auto listed = c.Get("/sessions");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
}

// A deep skill run stalled on its model ends as soon as its session is
// cancelled or deleted, whether it runs or still waits for a worker; one
// that waits never runs.
TEST_F(Waits, ADeepSkillRunEndsWithItsSession) {
  const struct {
    const char* name;
    const char* path;
    bool remove;  // delete the session rather than cancel it
    bool queued;  // the run still waits behind another in its tenant's queue
  } cases[] = {
      {"cancel while running", "/v1/skills/slow/run", false, false},
      {"delete while running", "/v1/skills/slow/run", true, false},
      {"cancel while queued", "/v1/skills/slow/run", false, true},
      {"delete while queued", "/v1/skills/slow/run", true, true},
      // The execution is ranked and run by its task: queued, it has done
      // nothing yet but make its session.
      {"execution: cancel while running", "/v1/skills/execute", false, false},
      {"execution: cancel while queued", "/v1/skills/execute", false, true},
      {"execution: delete while queued", "/v1/skills/execute", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hosted();
    auto stalling = start_gateway(json::array({kLongStall, kLongStall}));
    auto o = options();
    o.turn_workers = 4;  // a tenant's share: one worker
    start(std::move(o));
    auto a = server_->state().store().create_user("A");
    ASSERT_TRUE(a);
    give_key(a->first, *stalling);
    const fs::path skills = home_ / "server-skills" / "shared" / "slow";
    fs::create_directories(skills);
    ASSERT_TRUE(support::write_file_atomic(skills / "SKILL.md", "---\nname: slow\n---\nTake your time.\n"));
    const httplib::Headers as_a = {{"Authorization", "Bearer " + a->second}};
    const auto run = [&](const std::string& path) {
      auto client = this->client();
      client.set_read_timeout(60, 0);
      return client.Post(path, as_a, json{{"query", "slow"}}.dump(), "application/json");
    };

    std::future<httplib::Result> blocker;
    if (c.queued) {
      blocker = std::async(std::launch::async, run, "/v1/skills/slow/run");
      ASSERT_TRUE(eventually([&] { return stalling->requests().size() == 1; }));
    }
    const auto ids = [&] {
      std::set<std::string> out;
      auto listed = server_->state().store().list_sessions(a->first);
      if (listed) {
        for (const auto& s : *listed) out.insert(s.id);
      }
      return out;
    };
    const std::set<std::string> earlier = ids();
    auto target = std::async(std::launch::async, run, c.path);
    ASSERT_TRUE(eventually([&] { return sessions_of(a->first) == earlier.size() + 1; }));
    if (!c.queued) {
      ASSERT_TRUE(eventually([&] { return stalling->requests().size() == 1; }));
    }
    std::string id;
    for (const auto& s : ids()) {
      if (!earlier.count(s)) id = s;
    }

    auto http = client();
    auto ended = c.remove ? http.Delete("/sessions/" + id, as_a)
                          : http.Post("/sessions/" + id + "/cancel", as_a, "", "application/json");
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->status, 204) << ended->body;
    auto answer = target.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, R"({"error":"cancelled by user"})");
    // It ended with its session, not with the model: the stall still holds
    // (the queued case's blocker is the one stalled).
    EXPECT_EQ(stalling->requests().size(), 1u);
    auto after = http.Get("/sessions/" + id, as_a);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, c.remove ? 404 : 200) << after->body;
    // Nothing of the ended run was stored.
    if (!c.remove) {
      EXPECT_EQ(json::parse(after->body)["status"], "idle") << after->body;
    }

    stalling.reset();
    if (blocker.valid()) {
      EXPECT_TRUE(blocker.get());
    }
    server_.reset();
  }
}

}  // namespace
