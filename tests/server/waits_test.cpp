// Requests whose answer waits on others (a turn, a skill run, a client that
// does not read) hold no handler thread: another tenant is answered while
// they wait, and a deep skill run ends with its session.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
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

struct WaitingCase {
  const char* name;
  const char* path;
  const char* body;
};

void PrintTo(const WaitingCase& c, std::ostream* os) { *os << c.name; }

class ManyWaiting : public Waits, public ::testing::WithParamInterface<WaitingCase> {};

// More requests than there are handler threads, each waiting on A's model
// (one running, the rest in A's queue), leave B's listing answered; each
// ends at once when its session is cancelled, whether it ran or waited.
TEST_P(ManyWaiting, LeaveAnotherTenantAnswered) {
  const WaitingCase& k = GetParam();
  hosted();
  {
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

    const std::string body = k.body;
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

INSTANTIATE_TEST_SUITE_P(Waits, ManyWaiting,
                         ::testing::Values(WaitingCase{"Chats", "/v1/chat", R"({"message":"hello","cwd":"/"})"},
                                           WaitingCase{"SkillRuns", "/v1/skills/slow/run", R"({"query":"go"})"}),
                         [](const ::testing::TestParamInfo<WaitingCase>& info) { return std::string(info.param.name); });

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

// When a run's session is cancelled or deleted, counted from the moment
// its session is stored.
enum class Moment {
  kRunning,       // its model call has begun
  kBeforeClaim,   // stored, not yet marked running
  kClaimed,       // registered, not yet queued
  kQueued,        // in its tenant's queue, its ticket not yet known
  kWaiting,       // waiting in the queue for a worker
};

struct EndCase {
  const char* name;
  const char* path;
  bool remove;  // delete the session rather than cancel it
  Moment when;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RunEnds : public Waits, public ::testing::WithParamInterface<EndCase> {};

// A run stalled on its model (a deep skill run, an execution, a chat) ends
// as soon as its session is cancelled or deleted, whether it runs or still
// waits for a worker, and at every step between its session being stored
// and a worker taking it; one that has not started never runs. Every run
// but the first waits behind another run that holds the tenant's one
// worker, so only a cancel that is lost would let it start.
TEST_P(RunEnds, WithItsSession) {
  const EndCase& c = GetParam();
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
    // Ample for a loaded machine; a lost cancel would leave it unanswered.
    client.set_read_timeout(60, 0);
    const json body = path == "/v1/chat" ? json{{"message", "slow"}} : json{{"query", "slow"}};
    return client.Post(path, as_a, body.dump(), "application/json");
  };
  const auto end_session = [&](const std::string& id) {
    auto http = client();
    http.set_read_timeout(60, 0);
    return c.remove ? http.Delete("/sessions/" + id, as_a)
                    : http.Post("/sessions/" + id + "/cancel", as_a, "", "application/json");
  };

  std::future<httplib::Result> blocker;
  if (c.when != Moment::kRunning) {
    blocker = std::async(std::launch::async, run, "/v1/skills/slow/run");
    ASSERT_TRUE(eventually([&] { return stalling->requests().size() == 1; }));
  }
  const std::set<std::string> earlier = [&] {
    std::set<std::string> out;
    auto listed = server_->state().store().list_sessions(a->first);
    if (listed) {
      for (const auto& s : *listed) out.insert(s.id);
    }
    return out;
  }();

  // The steps run on the request's thread: a cancel made there lands
  // exactly between them.
  using Step = server::AppState::RunStep;
  std::mutex mu;
  std::string id;
  int ended_status = 0;
  bool queued = false;
  const std::optional<Step> inside = c.when == Moment::kBeforeClaim ? std::optional(Step::kClaiming)
                                     : c.when == Moment::kClaimed   ? std::optional(Step::kClaimed)
                                     : c.when == Moment::kQueued    ? std::optional(Step::kQueued)
                                                                    : std::nullopt;
  server_->state().on_run_step([&](Step step, std::string_view session) {
    if (earlier.count(std::string(session))) return;
    std::lock_guard lock(mu);
    if (id.empty()) id = std::string(session);
    if (step == Step::kQueued) queued = true;
    if (inside && step == *inside && ended_status == 0) {
      auto ended = end_session(id);
      ended_status = ended ? ended->status : -1;
    }
  });

  auto target = std::async(std::launch::async, run, c.path);
  if (c.when == Moment::kRunning) {
    ASSERT_TRUE(eventually([&] { return stalling->requests().size() == 1; }));
  } else if (c.when == Moment::kWaiting) {
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return queued;
    }));
  }
  if (!inside) {
    std::string session;
    {
      std::lock_guard lock(mu);
      session = id;
    }
    ASSERT_FALSE(session.empty());
    auto ended = end_session(session);
    ASSERT_TRUE(ended);
    std::lock_guard lock(mu);
    ended_status = ended->status;
  }
  auto answer = target.get();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(ended_status, 204);
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, R"({"error":"cancelled by user"})");
  // It ended with its session, not with the model: the stall still holds
  // (a queued run's blocker is the one stalled).
  EXPECT_EQ(stalling->requests().size(), 1u);
  auto http = client();
  auto after = http.Get("/sessions/" + id, as_a);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, c.remove ? 404 : 200) << after->body;
  if (!c.remove) {
    const std::string status = json::parse(after->body)["status"];
    EXPECT_NE(status, "running") << after->body;
    // A skill run stores its session only when it ends: nothing of it was.
    if (std::string_view(c.path) != "/v1/chat") {
      EXPECT_EQ(status, "idle") << after->body;
    }
  }

  server_->state().on_run_step(nullptr);
  stalling.reset();
  if (blocker.valid()) {
    EXPECT_TRUE(blocker.get());
  }
  server_.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, RunEnds,
    ::testing::Values(EndCase{"SkillRunCancelWhileRunning", "/v1/skills/slow/run", false, Moment::kRunning},
                      EndCase{"SkillRunDeleteWhileRunning", "/v1/skills/slow/run", true, Moment::kRunning},
                      EndCase{"SkillRunCancelBeforeClaim", "/v1/skills/slow/run", false, Moment::kBeforeClaim},
                      EndCase{"SkillRunDeleteBeforeClaim", "/v1/skills/slow/run", true, Moment::kBeforeClaim},
                      EndCase{"SkillRunCancelWhenClaimed", "/v1/skills/slow/run", false, Moment::kClaimed},
                      EndCase{"SkillRunCancelWhenQueued", "/v1/skills/slow/run", false, Moment::kQueued},
                      EndCase{"SkillRunCancelWhileWaiting", "/v1/skills/slow/run", false, Moment::kWaiting},
                      EndCase{"SkillRunDeleteWhileWaiting", "/v1/skills/slow/run", true, Moment::kWaiting},
                      // The execution is ranked and run by its task: queued,
                      // it has done nothing yet but make its session.
                      EndCase{"ExecutionCancelWhileRunning", "/v1/skills/execute", false, Moment::kRunning},
                      EndCase{"ExecutionCancelBeforeClaim", "/v1/skills/execute", false, Moment::kBeforeClaim},
                      EndCase{"ExecutionCancelWhenClaimed", "/v1/skills/execute", false, Moment::kClaimed},
                      EndCase{"ExecutionCancelWhenQueued", "/v1/skills/execute", false, Moment::kQueued},
                      EndCase{"ExecutionCancelWhileWaiting", "/v1/skills/execute", false, Moment::kWaiting},
                      EndCase{"ExecutionDeleteWhileWaiting", "/v1/skills/execute", true, Moment::kWaiting},
                      EndCase{"ChatCancelWhileRunning", "/v1/chat", false, Moment::kRunning},
                      EndCase{"ChatCancelBeforeClaim", "/v1/chat", false, Moment::kBeforeClaim},
                      EndCase{"ChatDeleteBeforeClaim", "/v1/chat", true, Moment::kBeforeClaim},
                      EndCase{"ChatCancelWhenClaimed", "/v1/chat", false, Moment::kClaimed},
                      EndCase{"ChatCancelWhenQueued", "/v1/chat", false, Moment::kQueued},
                      EndCase{"ChatCancelWhileWaiting", "/v1/chat", false, Moment::kWaiting}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
