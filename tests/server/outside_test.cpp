// Requests that wait on a service outside the server (the account service,
// a provider's model list): they hold no handler, one client's calls are
// bounded in flight, sign-in starts are limited per e-mail and per client
// address, and a tenant's queue of waiting turns is bounded.

#include "server/outside_calls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/limits.hpp"
#include "server/tenant_queue.hpp"
#include "store/server_store.hpp"
#include "turn_fixture.hpp"

namespace {

using json = nlohmann::json;
using server::OtpStartLimiter;
using server::OutsideCalls;
using namespace std::chrono_literals;

// More requests than the server has handler threads.
constexpr std::size_t kMoreThanHandlers = server::kHandlerThreads + 16;

template <class Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// -- the limiter and the bound on their own ----------------------------------

using Limit = server::OtpStartLimiter::Limit;

// The e-mail's limits alone: one code per client per interval, and a cap
// over the window, whoever asks, of which one client uses its part.
TEST(OtpStartLimiter, EmailLimitsArePerClientBesideACapOverTheWindow) {
  server::OutsideLimits limits;
  limits.otp_email_interval = 30s;
  limits.otp_email_window = 600s;
  limits.otp_starts_per_email = 4;
  limits.otp_email_part = 2;
  limits.otp_address_interval = 0s;
  OtpStartLimiter limiter(limits);
  const auto t0 = OtpStartLimiter::Clock::time_point() + 1000h;
  const struct {
    int at_s;
    const char* address;
    const char* email;
    std::optional<Limit> refused;
    int retry_after;  // seconds, when refused
  } steps[] = {
      {0, "a", "ada", std::nullopt, 0},
      {1, "a", "ada", Limit::kEmailInterval, 29},
      {1, "b", "ada", std::nullopt, 0},  // not held to a's interval
      {1, "a", "bob", std::nullopt, 0},
      {31, "a", "ada", std::nullopt, 0},  // a's part of two spent
      {62, "a", "ada", Limit::kEmailPart, 538},
      {62, "b", "ada", std::nullopt, 0},  // the cap of four spent
      {93, "c", "ada", Limit::kEmailCap, 507},  // a newcomer too
      {124, "d", "ada", Limit::kEmailCap, 476},
      // Two addresses of one IPv6 network are one client.
      {200, "2001:db8::1", "cy", std::nullopt, 0},
      {201, "2001:db8::2", "cy", Limit::kEmailInterval, 29},
      {229, "2001:db8::2", "cy", Limit::kEmailInterval, 1},  // rounded up, never 0
      {661, "c", "ada", std::nullopt, 0},  // all but one of the window have lapsed
  };
  std::vector<OtpStartLimiter::Ticket> kept;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.address) + " " + s.email + " at " + std::to_string(s.at_s));
    auto admitted = limiter.admit(s.address, s.email, t0 + std::chrono::seconds(s.at_s));
    ASSERT_EQ(!admitted, s.refused.has_value());
    if (admitted) {
      admitted->keep();
      kept.push_back(std::move(*admitted));
      continue;
    }
    EXPECT_EQ(admitted.error().limit, *s.refused);
    EXPECT_EQ(admitted.error().retry_after.count(), s.retry_after);
  }
}

// A start counts once admitted, as still with the service; one the service
// failed gives its place back, one it took keeps it.
// However many clients ask for one e-mail, it gets the cap's mails; a start
// the cap refuses is handed the answer of the last mail sent (a start still
// with the service, or one it failed, sent none).
TEST(OtpStartLimiter, TheCapHoldsForAnyNumberOfClientsAndHandsOnTheLastMail) {
  server::OutsideLimits limits;
  limits.otp_starts_per_email = 3;
  limits.otp_address_interval = 0s;
  OtpStartLimiter limiter(limits);
  const auto t0 = OtpStartLimiter::Clock::time_point() + 1000h;
  const auto from = [](int i) { return "10.0.0." + std::to_string(i); };
  auto first = limiter.admit(from(1), "ada", t0);
  ASSERT_TRUE(first);
  first->keep("mail 1");
  auto failed = limiter.admit(from(2), "ada", t0 + 1s);
  ASSERT_TRUE(failed);
  failed->release();
  auto second = limiter.admit(from(3), "ada", t0 + 2s);
  ASSERT_TRUE(second);
  second->keep("mail 2");
  auto pending = limiter.admit(from(4), "ada", t0 + 3s);
  ASSERT_TRUE(pending);
  for (int i = 5; i <= 20; ++i) {
    SCOPED_TRACE(from(i));
    auto refused = limiter.admit(from(i), "ada", t0 + std::chrono::seconds(i));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().limit, Limit::kEmailCap);
    EXPECT_EQ(refused.error().last_answer, "mail 2");
    EXPECT_EQ(refused.error().retry_after, 600s - std::chrono::seconds(i));
  }
  pending->keep("mail 3");
  auto after = limiter.admit(from(21), "ada", t0 + 21s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().last_answer, "mail 3");
  // A start that says nothing of its mail (signed in at once) leaves the
  // last mail's answer as it was.
  auto other = limiter.admit(from(1), "bob", t0);
  ASSERT_TRUE(other);
  other->keep();
  for (int i = 2; i <= 3; ++i) limiter.admit(from(i), "bob", t0)->keep();
  auto none = limiter.admit(from(4), "bob", t0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().last_answer, std::nullopt);
}

// While every start of the window is still with the service, a start past
// the cap has no mail to be handed yet: it is told the last one once they
// settle, or, when a failed one gave its place back, that it may come back.
TEST(OtpStartLimiter, AStartPastACapOfPendingStartsIsToldTheLastMailOnceTheyAreSettled) {
  server::OutsideLimits limits;
  limits.otp_starts_per_email = 3;
  limits.otp_address_interval = 0s;
  const struct {
    const char* name;
    std::vector<bool> kept;  // how the three pending starts settle, in order
    std::optional<std::string> told;
  } cases[] = {
      {"all sent", {true, true, true}, "mail 3"},
      {"the last one failed", {true, true, false}, "mail 2"},
      {"the first one failed", {false, true, true}, std::nullopt},
      {"none sent", {false, false, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OtpStartLimiter limiter(limits);
    const auto now = OtpStartLimiter::Clock::now();
    std::vector<OtpStartLimiter::Ticket> pending;
    for (int i = 1; i <= 3; ++i) {
      auto admitted = limiter.admit("10.0.0." + std::to_string(i), "ada", now);
      ASSERT_TRUE(admitted);
      pending.push_back(std::move(*admitted));
    }
    auto refused = limiter.admit("10.0.0.9", "ada", now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().limit, Limit::kEmailCap);
    EXPECT_EQ(refused.error().last_answer, std::nullopt);
    EXPECT_TRUE(refused.error().mails_pending);

    std::vector<std::optional<std::string>> told;
    for (int waiter = 0; waiter < 2; ++waiter) {
      limiter.when_settled("ada", [&](std::optional<std::string> last) { told.push_back(std::move(last)); });
    }
    // Told as soon as a place is free again or the last start is settled,
    // not before.
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const bool keep = c.kept[i];
      const bool tells = !keep || i + 1 == pending.size();
      const bool told_before = !told.empty();
      if (keep) pending[i].keep("mail " + std::to_string(i + 1));
      else pending[i].release();
      if (told_before) continue;
      EXPECT_EQ(told.size(), tells ? 2u : 0u) << "after start " << i + 1;
    }
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], c.told);
    EXPECT_EQ(told[1], c.told);
  }
  // Nothing pending: told at once, and nothing when no mail went.
  OtpStartLimiter limiter(limits);
  std::vector<std::optional<std::string>> told;
  limiter.when_settled("nobody", [&](std::optional<std::string> last) { told.push_back(std::move(last)); });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::nullopt);
}

// A start past the cap is handed the last mail only while its code can be
// confirmed: its start younger than the hand-on time and no confirm of it
// refused as expired. Past that, the next start sends a new mail in its
// place, at most one per hand-on time, and that one is handed on.
TEST(OtpStartLimiter, TheLastMailIsHandedOnOnlyWhileItsCodeCanBeConfirmed) {
  server::OutsideLimits limits;
  limits.otp_starts_per_email = 3;
  limits.otp_email_part = 1;
  limits.otp_address_interval = 0s;
  limits.otp_challenge_hand_on = 100s;
  OtpStartLimiter limiter(limits);
  const auto t0 = OtpStartLimiter::Clock::time_point() + 1000h;
  enum class Then { kSends, kPending, kHanded, kWaits, kRefused, kExpire };
  const struct {
    int at_s;
    Then then;
    int mail;         // kSends: the mail it sends; kHanded: the one handed; kExpire: the one refused
    int retry_after;  // kRefused
  } steps[] = {
      {0, Then::kSends, 1, 0},
      {1, Then::kSends, 2, 0},
      {2, Then::kSends, 3, 0},
      {3, Then::kHanded, 3, 0},
      {101, Then::kHanded, 3, 0},  // mail 3 was asked for at 2 s
      {102, Then::kSends, 4, 0},   // its code is dead: a new mail past the cap
      {103, Then::kHanded, 4, 0},
      {104, Then::kExpire, 3, 0},  // an older mail's code: nothing changes
      {104, Then::kHanded, 4, 0},
      {110, Then::kExpire, 4, 0},
      // Dead, but a mail went past the cap at 102 s: the next may at 202 s.
      {110, Then::kRefused, 0, 92},
      {202, Then::kSends, 5, 0},
      {203, Then::kHanded, 5, 0},
      // Mail 5's code dies at 302 s; while its replacement is with the
      // service, a start waits for it.
      {302, Then::kPending, 6, 0},
      {303, Then::kWaits, 0, 0},
  };
  std::vector<OtpStartLimiter::Ticket> kept;
  std::optional<OtpStartLimiter::Ticket> pending;
  int address = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.at_s) + " s");
    if (s.then == Then::kExpire) {
      limiter.expired("ada", "s-" + std::to_string(s.mail));
      continue;
    }
    // A client of its own each time: the cap and the mail are the e-mail's.
    auto admitted = limiter.admit("10.0.0." + std::to_string(++address), "ada", t0 + std::chrono::seconds(s.at_s));
    const bool sends = s.then == Then::kSends || s.then == Then::kPending;
    ASSERT_EQ(admitted.has_value(), sends);
    if (s.then == Then::kSends) {
      admitted->keep("mail " + std::to_string(s.mail), "s-" + std::to_string(s.mail));
      kept.push_back(std::move(*admitted));
      continue;
    }
    if (s.then == Then::kPending) {
      pending.emplace(std::move(*admitted));
      continue;
    }
    EXPECT_EQ(admitted.error().limit, Limit::kEmailCap);
    EXPECT_EQ(admitted.error().last_answer,
              s.then == Then::kHanded ? std::optional<std::string>("mail " + std::to_string(s.mail)) : std::nullopt);
    EXPECT_EQ(admitted.error().mails_pending, s.then == Then::kWaits);
    if (s.then == Then::kRefused) {
      EXPECT_EQ(admitted.error().retry_after.count(), s.retry_after);
    }
  }
  // What the waiting start is told once the replacement went.
  ASSERT_TRUE(pending);
  pending->keep("mail 6", "s-6");
  auto after = limiter.admit("10.0.0.99", "ada", t0 + 304s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().last_answer, "mail 6");
}

TEST(OtpStartLimiter, AStartTheServiceFailedUsesUpNothing) {
  server::OutsideLimits limits;
  limits.otp_starts_per_email = 1;
  limits.otp_email_part = 1;
  limits.otp_address_interval = 0s;
  OtpStartLimiter limiter(limits);
  const auto now = OtpStartLimiter::Clock::time_point() + 1000h;
  auto pending = limiter.admit("a", "ada", now);
  ASSERT_TRUE(pending);
  auto meanwhile = limiter.admit("a", "ada", now);
  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(meanwhile.error().limit, Limit::kEmailPending);
  pending->release();
  for (int i = 0; i < 3; ++i) {
    auto failed = limiter.admit("a", "ada", now);
    ASSERT_TRUE(failed) << i;  // and dropped unkept: given back
  }
  auto taken = limiter.admit("a", "ada", now);
  ASSERT_TRUE(taken);
  taken->keep();
  taken->release();  // after keep: nothing
  auto after = limiter.admit("a", "ada", now);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().limit, Limit::kEmailInterval);
}

// The client address's limit alone: a burst, then one per interval.
TEST(OtpStartLimiter, ABurstThenARatePerClientAddress) {
  server::OutsideLimits limits;
  limits.otp_email_interval = 0s;
  limits.otp_email_window = 0s;
  limits.otp_address_burst = 3;
  limits.otp_address_interval = 10s;
  OtpStartLimiter limiter(limits);
  const auto t0 = OtpStartLimiter::Clock::time_point() + 1000h;
  const struct {
    int at_ms;
    const char* address;
    bool admitted;
    int retry_after;
  } steps[] = {
      {0, "a", true, 0},
      {2, "a", true, 0},
      {3, "a", true, 0},  // the burst of three spent
      {4, "a", false, 10},
      {5, "c", true, 0},
      {10'000, "a", true, 0},  // one interval later: one more, as the refusal counted nothing
      {10'001, "a", false, 10},
      // Two addresses of one IPv6 network share one burst.
      {40'000, "2001:db8::1", true, 0},
      {40'001, "2001:db8::2", true, 0},
      {40'002, "2001:db8::3", true, 0},
      {40'003, "2001:db8::4", false, 10},
      {40'004, "2001:db8:0:1::4", true, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.address) + " at " + std::to_string(s.at_ms));
    const auto admitted = limiter.admit(s.address, "ada", t0 + std::chrono::milliseconds(s.at_ms));
    ASSERT_EQ(admitted.has_value(), s.admitted);
    if (!admitted) {
      EXPECT_EQ(admitted.error().limit, Limit::kAddressRate);
      EXPECT_EQ(admitted.error().retry_after.count(), s.retry_after);
    }
  }
}

TEST(ClientNetwork, IPv6CountsByItsSlash64AndMappedIPv4AsIPv4) {
  const struct {
    const char* address;
    const char* network;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not:an:address", "not:an:address"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::client_network(c.address), c.network) << c.address;
}

TEST(OtpStartLimiter, ZeroIntervalsLiftTheLimits) {
  server::OutsideLimits limits;
  limits.otp_email_interval = 0s;
  limits.otp_email_window = 0s;
  limits.otp_address_interval = 0s;
  OtpStartLimiter limiter(limits);
  const auto now = OtpStartLimiter::Clock::now();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(limiter.admit("a", "ada", now));
}

TEST(OutsideCalls, EachClientHoldsAtMostItsBoundAndGetsItBack) {
  OutsideCalls calls(4, 2, 4);
  auto first = calls.reserve("a");
  auto second = calls.reserve("a");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(calls.reserve("a"));
  EXPECT_EQ(calls.defer("a", [] { return server::empty_response(204); }).status, 429);
  EXPECT_TRUE(calls.reserve("b"));  // and given back when it goes
  EXPECT_EQ(calls.in_flight("a"), 2u);
  EXPECT_EQ(calls.in_flight("b"), 0u);
  first->release();
  first->release();  // once only
  EXPECT_EQ(calls.in_flight("a"), 1u);
  EXPECT_TRUE(calls.reserve("a"));
  second.reset();
  EXPECT_EQ(calls.in_flight("a"), 0u);

  const auto refused = OutsideCalls::busy();
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(std::find(refused.headers.begin(), refused.headers.end(),
                      std::pair<std::string, std::string>("Retry-After", "2")),
            refused.headers.end());
}

TEST(OutsideCalls, ACallRunsOffTheCallersThreadAndAnswersThroughThePlaceholder) {
  OutsideCalls calls(2, 1, 2);
  std::mutex mu;
  std::condition_variable changed;
  bool go = false;
  std::optional<std::thread::id> ran_on;
  auto placeholder = calls.defer("a", [&] {
    std::unique_lock lock(mu);
    ran_on = std::this_thread::get_id();
    changed.wait(lock, [&] { return go; });
    return server::error_response(418, "done");
  });
  ASSERT_TRUE(placeholder.pending);
  // The call holds its client's one place while it runs.
  EXPECT_EQ(calls.defer("a", [] { return server::empty_response(204); }).status, 429);

  std::optional<server::Response> delivered;
  placeholder.pending->on_complete([&](server::Response r) {
    std::lock_guard lock(mu);
    delivered = std::move(r);
    changed.notify_all();
  });
  {
    std::unique_lock lock(mu);
    go = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return delivered.has_value(); }));
    EXPECT_NE(*ran_on, std::this_thread::get_id());
  }
  EXPECT_EQ(delivered->status, 418);
  // Given back before the answer went out.
  EXPECT_EQ(calls.in_flight("a"), 0u);
}

// -- against a server --------------------------------------------------------

// A stand-in for the account service and a provider's model list that holds
// every call until it is let go.
class HeldUpstream {
 public:
  HeldUpstream() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(2 * server::kOutsideCallThreads); };
    server_.Post("/v2/auth/passwordless/start", [this](const httplib::Request& req, httplib::Response& res) {
      const json body = json::parse(req.body, nullptr, false);
      const std::string email = body.is_object() ? body.value("email", "") : std::string();
      const std::size_t serial = arrive("start " + email);
      // An e-mail that begins with "fail" finds the service out of order.
      if (email.rfind("fail", 0) == 0) {
        res.status = 503;
        res.set_content("down", "text/plain");
        return;
      }
      // Each mail its own challenge.
      res.set_content(json{{"session", "s-" + std::to_string(serial)}}.dump(), "application/json");
    });
    // Any code confirms a challenge it sent, until its codes are made to
    // run out.
    server_.Post("/v2/auth/passwordless/confirm", [this](const httplib::Request& req, httplib::Response& res) {
      const json body = json::parse(req.body, nullptr, false);
      const std::string challenge = body.is_object() ? body.value("session", "") : std::string();
      arrive("confirm " + challenge);
      std::lock_guard lock(mu_);
      const bool sent = challenge.rfind("s-", 0) == 0 && std::stoul(challenge.substr(2)) <= arrived_.size();
      if (!sent || std::stoul(challenge.substr(2)) <= expired_before_) {
        res.status = 400;
        res.set_content(sent ? R"({"message":"Invalid session for the user, session is expired."})"
                             : R"({"message":"Invalid code"})",
                        "application/json");
        return;
      }
      res.set_content(json{{"tarVik", {{"accessToken", "token-" + challenge}, {"expiresIn", 3600}}}}.dump(),
                      "application/json");
    });
    server_.Get("/ai/models", [this](const httplib::Request& req, httplib::Response& res) {
      arrive("models " + req.get_header_value("Authorization"));
      res.set_content(R"({"data":[{"id":"m-1"}]})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HeldUpstream() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // The codes of every challenge sent so far run out.
  void expire_codes() {
    std::lock_guard lock(mu_);
    expired_before_ = arrived_.size();
  }
  // Calls that arrived whose text starts with `prefix`.
  std::size_t arrived(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(arrived_.begin(), arrived_.end(),
                                                  [&](const std::string& a) { return a.rfind(prefix, 0) == 0; }));
  }

 private:
  // The call's number among all that arrived, from 1.
  std::size_t arrive(std::string what) {
    std::unique_lock lock(mu_);
    arrived_.push_back(std::move(what));
    const std::size_t serial = arrived_.size();
    changed_.wait(lock, [&] { return !held_; });
    return serial;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<std::string> arrived_;
  std::size_t expired_before_ = 0;  // challenges numbered up to this have run out
};

// One request from a chosen loopback address, over a socket of its own.
class Call {
 public:
  Call(std::uint16_t port, const std::string& from, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    std::string_view rest = request;
    while (connected_ && !rest.empty()) {
      const auto n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) connected_ = false;
      if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ~Call() {
    if (fd_ >= 0) ::close(fd_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  bool connected() const { return connected_; }

  // True while nothing has come back.
  bool silent() const {
    char c = 0;
    const auto n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  // The whole answer, read by its Content-Length; none when it didn't come.
  std::optional<Answer> answer() {
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string seen;
    char buffer[4096];
    for (;;) {
      const auto end = seen.find("\r\n\r\n");
      if (end != std::string::npos) {
        Answer a;
        a.status = std::atoi(seen.c_str() + 9);
        std::size_t at = seen.find("\r\n") + 2;
        while (at < end) {
          const auto eol = seen.find("\r\n", at);
          const std::string line = seen.substr(at, eol - at);
          const auto colon = line.find(':');
          std::string name = line.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
          a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
          at = eol + 2;
        }
        const std::size_t length = a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
        if (seen.size() >= end + 4 + length) {
          a.body = seen.substr(end + 4, length);
          return a;
        }
      }
      const auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return std::nullopt;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string http_request(const std::string& method, const std::string& path, const std::string& key,
                         const std::string& body = "") {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!key.empty()) out += "Authorization: Bearer " + key + "\r\n";
  if (!body.empty() || method == "POST") {
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

std::string otp_start(const std::string& email) {
  return http_request("POST", "/me/auth/otp/start", "", json{{"email", email}}.dump());
}

// A hosted server whose account service and providers are `upstream_`.
class OutsideRequests : public server_test::TurnFixture {
 protected:
  void start_with(server::OutsideLimits limits) {
    env_.set("TARVIK_AUTH_URL", upstream_.base_url());
    env_.set("TARVIK_BILLING_URL", upstream_.base_url());
    hosted();
    auto o = options();
    o.outside_limits = limits;
    start(std::move(o));
  }
  // A tenant whose stored key is for the upstream's model list.
  std::string tenant(const std::string& name) {
    auto user = server_->state().store().create_user(name);
    EXPECT_TRUE(user);
    server_store::ProviderCredentialWrite write;
    write.api_key = "key-" + name;
    write.base_url = upstream_.base_url();
    EXPECT_TRUE(server_->state().store().upsert_provider_credential(user->first, "tarvik", write));
    return user->second;
  }
  static server::OutsideLimits no_start_limits() {
    server::OutsideLimits limits;
    limits.otp_email_interval = 0s;
    limits.otp_email_window = 0s;
    limits.otp_address_interval = 0s;
    return limits;
  }

  HeldUpstream upstream_;
};

// More calls than there are handler threads, all held by the upstream,
// leave another tenant's listing answered; the flooding client holds only
// its share of the outside-call threads, so another client's call reaches
// the upstream meanwhile.
TEST_F(OutsideRequests, HeldCallsHoldNoHandlerAndLeaveOthersTheirTurn) {
  const struct {
    const char* name;
    bool sign_in;  // sign-in starts by address, else model listings by tenant
  } cases[] = {{"sign-in starts", true}, {"model listings", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = no_start_limits();
    limits.calls_per_client = kMoreThanHandlers;
    start_with(limits);
    const std::string a = tenant("A");
    const std::string b = tenant("B");
    const std::string kind = c.sign_in ? "start " : "models ";
    upstream_.hold();
    std::vector<std::unique_ptr<Call>> held;
    for (std::size_t i = 0; i < kMoreThanHandlers; ++i) {
      const std::string request = c.sign_in ? otp_start("u" + std::to_string(i) + "@example.com")
                                            : http_request("GET", "/me/providers/tarvik/models", a);
      held.push_back(std::make_unique<Call>(server_->port(), "127.0.0.2", request));
      ASSERT_TRUE(held.back()->connected());
    }
    const std::size_t share = server::tenant_share(server::kOutsideCallThreads);
    ASSERT_TRUE(eventually([&] { return upstream_.arrived(kind) >= share; })) << upstream_.arrived(kind);

    auto http = client();
    http.set_read_timeout(60, 0);
    auto listed = http.Get("/sessions", httplib::Headers{{"Authorization", "Bearer " + b}});
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200) << listed->body;
    // Another client's call goes to the upstream past the flood's queue.
    Call other(server_->port(), "127.0.0.3",
               c.sign_in ? otp_start("other@example.com") : http_request("GET", "/me/providers/tarvik/models", b));
    ASSERT_TRUE(other.connected());
    const std::string others = c.sign_in ? "start other@" : "models Bearer key-B";
    EXPECT_TRUE(eventually([&] { return upstream_.arrived(others) == 1; }));
    for (const auto& call : held) EXPECT_TRUE(call->silent());
    EXPECT_EQ(upstream_.arrived(kind), share + 1);

    upstream_.release();
    for (auto& call : held) {
      auto answer = call->answer();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200) << answer->body;
    }
    auto answer = other.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    held.clear();
    server_.reset();
  }
}

// One client (an address before sign-in, a tenant after) with its most
// calls in flight is refused at once; another client is not; once its calls
// end it is admitted again.
TEST_F(OutsideRequests, CallsInFlightAreBoundedPerClient) {
  const struct {
    const char* name;
    bool sign_in;
  } cases[] = {{"sign-in starts by address", true}, {"model listings by tenant", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(no_start_limits());
    const std::string a = tenant("A");
    const std::string b = tenant("B");
    int serial = 0;
    const auto request = [&](const std::string& key) {
      return c.sign_in ? otp_start("u" + std::to_string(++serial) + "@example.com")
                       : http_request("GET", "/me/providers/tarvik/models", key);
    };
    // The upstream outlives the cases: what came before this one.
    const std::size_t before = upstream_.arrived("");
    upstream_.hold();
    std::vector<std::unique_ptr<Call>> held;
    for (std::size_t i = 0; i < server::kOutsideCallsPerClient; ++i) {
      held.push_back(std::make_unique<Call>(server_->port(), "127.0.0.2", request(a)));
      ASSERT_TRUE(held.back()->connected());
    }
    ASSERT_TRUE(eventually([&] { return upstream_.arrived("") == before + server::kOutsideCallsPerClient; }));

    Call refused(server_->port(), "127.0.0.2", request(a));
    auto answer = refused.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 429);
    EXPECT_EQ(answer->headers["retry-after"], std::to_string(server::kOutsideCallsRetryAfter.count()));
    EXPECT_EQ(answer->body, R"({"error":"too many requests waiting on outside services; try again later"})");

    // A sign-in from another address, or a listing of another tenant from
    // the same address, is still taken.
    Call other(server_->port(), c.sign_in ? "127.0.0.3" : "127.0.0.2", request(b));
    EXPECT_TRUE(eventually([&] { return upstream_.arrived("") == before + server::kOutsideCallsPerClient + 1; }));

    upstream_.release();
    for (auto& call : held) {
      auto done = call->answer();
      ASSERT_TRUE(done);
      EXPECT_EQ(done->status, 200) << done->body;
    }
    Call again(server_->port(), "127.0.0.2", request(a));
    auto admitted = again.answer();
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->status, 200) << admitted->body;
    held.clear();
    server_.reset();
  }
}

// With the server's own limits: one code per e-mail address and client per
// interval, and a burst then a rate per client address; a refused start
// never reaches the account service, and no refusal says a mail was sent.
TEST_F(OutsideRequests, SignInStartsAreLimitedPerEmailAndClientAndPerAddress) {
  start_with(server::OutsideLimits{});
  static_assert(server::kOtpStartsPerAddressBurst == 5, "the table below spends a burst of five");
  const struct {
    const char* from;
    const char* email;
    int status;
    std::chrono::seconds most_wait;  // the Retry-After of a 429 at most
  } steps[] = {
      {"127.0.0.4", "ada@example.com", 200, 0s},
      {"127.0.0.4", "  ADA@Example.com ", 429, server::kOtpStartEmailInterval},
      {"127.0.0.4", "bob@example.com", 200, 0s},
      {"127.0.0.4", "cy@example.com", 200, 0s},
      {"127.0.0.4", "dee@example.com", 200, 0s},
      {"127.0.0.4", "eve@example.com", 200, 0s},
      {"127.0.0.4", "fay@example.com", 429, server::kOtpStartAddressInterval},
      {"127.0.0.5", "fay@example.com", 200, 0s},
      // Another client is not held to the first one's interval.
      {"127.0.0.5", "ada@example.com", 200, 0s},
      // What the e-mail's form does not fold is another e-mail; the
      // client's own rate bounds those.
      {"127.0.0.5", "ada+x@example.com", 200, 0s},
  };
  std::size_t admitted = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.from) + " " + s.email);
    Call call(server_->port(), s.from, otp_start(s.email));
    auto answer = call.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, s.status) << answer->body;
    if (s.status == 200) {
      ++admitted;
      continue;
    }
    EXPECT_EQ(answer->body.find("sent"), std::string::npos) << answer->body;
    ASSERT_TRUE(answer->headers.count("retry-after"));
    const int wait = std::stoi(answer->headers["retry-after"]);
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, s.most_wait.count());
  }
  EXPECT_EQ(upstream_.arrived("start "), admitted);
}

// Strangers asking for someone's e-mail from 20 addresses get it no more
// mails than its cap, and its owner, asking from yet another address, is
// handed the challenge of the last mail sent: the code in its mailbox. A
// start the service failed gives its place back before its answer goes, so
// an immediate retry reaches the service again.
TEST_F(OutsideRequests, NoStrangerCanKeepSomeoneFromASignInCode) {
  start_with(server::OutsideLimits{});
  const std::string victim = "victim@example.com";
  std::string last_mail;
  for (int address = 1; address <= 20; ++address) {
    for (int i = 0; i < 2; ++i) {
      const std::size_t mails = upstream_.arrived("start " + victim);
      Call call(server_->port(), "127.0.1." + std::to_string(address), otp_start(victim));
      auto answer = call.answer();
      ASSERT_TRUE(answer);
      ASSERT_TRUE(answer->status == 200 || answer->status == 429) << answer->body;
      EXPECT_EQ(answer->body.find("sent"), std::string::npos) << answer->body;
      if (answer->status != 200) continue;
      const std::string challenge = json::parse(answer->body).value("challenge_id", "");
      ASSERT_FALSE(challenge.empty()) << answer->body;
      // Told of a mail: the one just sent, or past the cap the last one.
      if (upstream_.arrived("start " + victim) == mails) {
        EXPECT_EQ(challenge, last_mail);
      }
      last_mail = challenge;
    }
  }
  EXPECT_EQ(upstream_.arrived("start " + victim), server::kOtpStartsPerEmail);

  Call own(server_->port(), "127.0.2.1", otp_start(victim));
  auto answer = own.answer();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(json::parse(answer->body)["challenge_id"], last_mail);
  EXPECT_EQ(upstream_.arrived("start " + victim), server::kOtpStartsPerEmail);

  const std::size_t before = upstream_.arrived("start fail");
  for (int i = 0; i < 5; ++i) {
    Call failed(server_->port(), "127.0.2.2", otp_start("fail@example.com"));
    auto refused = failed.answer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 502) << refused->body;
  }
  EXPECT_EQ(upstream_.arrived("start fail"), before + 5);
}

// Six strangers fill a victim's cap; then the codes of the last mail die,
// by the server's hand-on time (a short one here) or by the account
// service refusing a confirm of it as expired. The victim's next start gets
// a new mail whose code confirms, not the dead challenge.
TEST_F(OutsideRequests, AStaleChallengeIsNotHandedOn) {
  const struct {
    const char* name;
    std::chrono::seconds hand_on;
    bool service_expires;  // else the hand-on time passes
  } cases[] = {
      {"the hand-on time passes", 1s, false},
      {"the service refuses a confirm as expired", server::kOtpChallengeHandOnTime, true},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++row;
    server::OutsideLimits limits;
    limits.otp_challenge_hand_on = c.hand_on;
    start_with(limits);
    const std::string victim = "victim" + std::to_string(row) + "@example.com";
    const auto start_from = [&](const std::string& from) -> std::string {
      Call call(server_->port(), from, otp_start(victim));
      auto answer = call.answer();
      EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
      return answer && answer->status == 200 ? json::parse(answer->body).value("challenge_id", "") : "";
    };
    const auto verify_from = [&](const std::string& from, const std::string& challenge) {
      Call call(server_->port(), from,
                http_request("POST", "/me/auth/otp/verify", "",
                             json{{"email", victim}, {"code", "123456"}, {"challenge_id", challenge}}.dump()));
      return call.answer();
    };
    const std::string prefix = "127.0." + std::to_string(10 + row) + ".";
    std::string last_mail;
    for (std::size_t i = 1; i <= server::kOtpStartsPerEmail; ++i) last_mail = start_from(prefix + std::to_string(i));
    ASSERT_EQ(upstream_.arrived("start " + victim), server::kOtpStartsPerEmail);
    const auto filled = std::chrono::steady_clock::now();
    const std::string owner = prefix + "100";

    if (c.service_expires) {
      EXPECT_EQ(start_from(owner), last_mail);
      upstream_.expire_codes();
      auto refused = verify_from(owner, last_mail);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 400) << refused->body;
      EXPECT_NE(refused->body.find("expired"), std::string::npos) << refused->body;
    } else {
      // Waited out from after the last mail was asked for, so on the
      // server's clock too.
      ASSERT_TRUE(testing_support::poll_until([&] { return std::chrono::steady_clock::now() >= filled + c.hand_on; }));
    }
    const std::string fresh = start_from(owner);
    EXPECT_EQ(upstream_.arrived("start " + victim), server::kOtpStartsPerEmail + 1);
    EXPECT_NE(fresh, last_mail);
    auto confirmed = verify_from(owner, fresh);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->status, 200) << confirmed->body;
    if (c.service_expires) {
      // The new mail is the one handed on now; no more go.
      EXPECT_EQ(start_from(prefix + "101"), fresh);
      EXPECT_EQ(upstream_.arrived("start " + victim), server::kOtpStartsPerEmail + 1);
    }
    server_.reset();
  }
}

// Strangers whose starts fill an e-mail's cap while the account service
// still holds every one of them leave its owner waiting for those mails,
// not refused: it is handed the challenge of the last one once they are
// sent. When none could be sent, it is told to come back at once, and
// coming back reaches the service.
TEST_F(OutsideRequests, AStartPastACapOfPendingMailsGetsTheLastOfThem) {
  const struct {
    const char* email;
    bool sent;
  } cases[] = {{"victim@example.com", true}, {"failing@example.com", false}};
  start_with(server::OutsideLimits{});
  int address = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    const std::string start = "start " + std::string(c.email);
    upstream_.hold();
    std::vector<std::unique_ptr<Call>> strangers;
    for (std::size_t i = 0; i < server::kOtpStartsPerEmail; ++i) {
      strangers.push_back(
          std::make_unique<Call>(server_->port(), "127.0.1." + std::to_string(++address), otp_start(c.email)));
      ASSERT_TRUE(strangers.back()->connected());
    }
    ASSERT_TRUE(eventually([&] { return upstream_.arrived(start) == server::kOtpStartsPerEmail; }));

    // The owner asks more times than it may have calls in flight: the one
    // refused at once shows that the others wait, each holding its place.
    const std::string owner_address = "127.0.2." + std::to_string(++address);
    std::vector<std::unique_ptr<Call>> owner;
    for (std::size_t i = 0; i <= server::kOutsideCallsPerClient; ++i) {
      owner.push_back(std::make_unique<Call>(server_->port(), owner_address, otp_start(c.email)));
      ASSERT_TRUE(owner.back()->connected());
    }
    std::unique_ptr<Call> busy;
    ASSERT_TRUE(eventually([&] {
      auto it = std::find_if(owner.begin(), owner.end(), [](const auto& call) { return !call->silent(); });
      if (it == owner.end()) return false;
      busy = std::move(*it);
      owner.erase(it);
      return true;
    }));
    auto refused = busy->answer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429) << refused->body;
    for (const auto& call : owner) EXPECT_TRUE(call->silent());

    upstream_.release();
    std::vector<std::string> challenges;
    for (auto& stranger : strangers) {
      auto answer = stranger->answer();
      ASSERT_TRUE(answer);
      if (!c.sent) continue;
      ASSERT_EQ(answer->status, 200) << answer->body;
      challenges.push_back(json::parse(answer->body).value("challenge_id", ""));
    }
    for (auto& call : owner) {
      auto answer = call->answer();
      ASSERT_TRUE(answer);
      if (c.sent) {
        ASSERT_EQ(answer->status, 200) << answer->body;
        EXPECT_NE(std::find(challenges.begin(), challenges.end(), json::parse(answer->body).value("challenge_id", "")),
                  challenges.end())
            << answer->body;
        continue;
      }
      ASSERT_EQ(answer->status, 429) << answer->body;
      EXPECT_EQ(answer->body.find("sent"), std::string::npos) << answer->body;
      EXPECT_EQ(answer->headers["retry-after"], "1");
    }
    EXPECT_EQ(upstream_.arrived(start), server::kOtpStartsPerEmail);
    if (c.sent) continue;
    Call again(server_->port(), owner_address, otp_start(c.email));
    ASSERT_TRUE(again.answer());
    EXPECT_EQ(upstream_.arrived(start), server::kOtpStartsPerEmail + 1);
  }
}

// Keyless clients' calls, held by a slow account service, fill only their
// part of the outside-call threads: a keyed tenant's call starts at once.
TEST_F(OutsideRequests, KeylessCallsLeaveKeyedTenantsTheirThreads) {
  start_with(no_start_limits());
  const std::string b = tenant("B");
  upstream_.hold();
  const std::size_t part = server::kKeylessOutsideCallThreads;
  const std::size_t per_client = server::kOutsideCallsPerClient;
  std::vector<std::unique_ptr<Call>> held;
  int serial = 0;
  // More keyless calls than their part, from as many addresses as that takes.
  for (std::size_t address = 0; held.size() < part + per_client; ++address) {
    for (std::size_t i = 0; i < per_client; ++i) {
      held.push_back(std::make_unique<Call>(server_->port(), "127.0.3." + std::to_string(address + 1),
                                            otp_start("u" + std::to_string(++serial) + "@example.com")));
      ASSERT_TRUE(held.back()->connected());
    }
  }
  ASSERT_TRUE(eventually([&] { return upstream_.arrived("start ") == part; })) << upstream_.arrived("start ");
  Call keyed(server_->port(), "127.0.3.1", http_request("GET", "/me/providers/tarvik/models", b));
  ASSERT_TRUE(keyed.connected());
  EXPECT_TRUE(eventually([&] { return upstream_.arrived("models Bearer key-B") == 1; }));
  EXPECT_EQ(upstream_.arrived("start "), part);

  upstream_.release();
  for (auto& call : held) {
    auto done = call->answer();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
  }
  auto listed = keyed.answer();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  held.clear();
  server_.reset();
}

// A tenant with its most turns waiting gets 429 for the next chat or
// message, and nothing is stored for it; another tenant is not refused.
TEST_F(OutsideRequests, ATenantsQueueOfWaitingTurnsIsBounded) {
  auto stalling = start_gateway(json::array({json{{"kind", "stall"}, {"ms", 600000}, {"headers", false}},
                                             json{{"kind", "stall"}, {"ms", 600000}, {"headers", false}}}));
  server::OutsideLimits limits;
  limits.queued_per_tenant = 2;
  hosted();
  auto o = options();
  o.turn_workers = 4;  // a tenant's share: one worker
  o.outside_limits = limits;
  start(std::move(o));
  auto a = server_->state().store().create_user("A");
  auto b = server_->state().store().create_user("B");
  ASSERT_TRUE(a && b);
  give_key(a->first, *stalling);
  give_key(b->first, *stalling);
  const auto sessions_of = [&](const std::string& user) {
    auto listed = server_->state().store().list_sessions(user);
    return listed ? listed->size() : 0;
  };
  const std::string chat = json{{"message", "hello"}, {"cwd", "/"}}.dump();

  // A session to message later, made before the queue fills.
  auto http = client();
  auto made = http.Post("/sessions", httplib::Headers{{"Authorization", "Bearer " + a->second}}, "{}",
                        "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  const std::string idle = json::parse(made->body)["session_id"];

  // One running, two waiting.
  std::vector<std::unique_ptr<Call>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(
        std::make_unique<Call>(server_->port(), "127.0.0.1", http_request("POST", "/v1/chat", a->second, chat)));
    ASSERT_TRUE(waiting.back()->connected());
    ASSERT_TRUE(eventually([&] { return sessions_of(a->first) == static_cast<std::size_t>(i) + 2; }));
  }
  ASSERT_TRUE(eventually([&] { return stalling->requests().size() == 1; }));

  const struct {
    const char* name;
    std::string request;
  } refused[] = {
      {"chat", http_request("POST", "/v1/chat", a->second, chat)},
      {"message", http_request("POST", "/sessions/" + idle + "/message", a->second, json{{"message", "hi"}}.dump())},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    Call call(server_->port(), "127.0.0.1", r.request);
    auto answer = call.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 429) << answer->body;
    EXPECT_EQ(answer->headers["retry-after"], std::to_string(server::kQueueFullRetryAfter.count()));
    EXPECT_EQ(answer->body, R"({"error":"too many requests waiting for a turn worker; try again later"})");
  }
  EXPECT_EQ(sessions_of(a->first), 4u);
  auto session = http.Get("/sessions/" + idle, httplib::Headers{{"Authorization", "Bearer " + a->second}});
  ASSERT_TRUE(session);
  EXPECT_TRUE(json::parse(session->body)["session"]["messages"].empty()) << session->body;

  // B's chat is taken and runs beside A's.
  Call other(server_->port(), "127.0.0.1", http_request("POST", "/v1/chat", b->second, chat));
  EXPECT_TRUE(eventually([&] { return stalling->requests().size() == 2; }));
  EXPECT_TRUE(other.silent());

  // Cancelled, A's running and waiting chats all end.
  auto listed = server_->state().store().list_sessions(a->first);
  ASSERT_TRUE(listed);
  for (const auto& s : *listed) {
    auto cancelled = http.Post("/sessions/" + s.id + "/cancel",
                               httplib::Headers{{"Authorization", "Bearer " + a->second}}, "", "application/json");
    ASSERT_TRUE(cancelled);
  }
  for (auto& w : waiting) EXPECT_TRUE(w->answer());
  stalling.reset();
  server_.reset();
}

// Requests past a tenant's queue bound, all at once: each refused one
// stores nothing (no session, no message), however the requests interleave;
// exactly the bound's worth (one running, the rest waiting) is taken.
TEST_F(OutsideRequests, ConcurrentRequestsPastTheQueueBoundStoreNothing) {
  json script = json::array();
  for (int i = 0; i < 16; ++i) script.push_back(json{{"kind", "stall"}, {"ms", 600000}, {"headers", false}});
  auto stalling = start_gateway(script);
  server::OutsideLimits limits;
  limits.queued_per_tenant = 2;
  hosted();
  auto o = options();
  o.turn_workers = 4;  // a tenant's share: one worker
  o.outside_limits = limits;
  start(std::move(o));
  constexpr std::size_t kTaken = 3;  // one running, two waiting
  constexpr std::size_t kSent = 12;
  const std::string chat = json{{"message", "hello"}, {"cwd", "/"}}.dump();
  const struct {
    const char* route;
    bool per_session;  // a message to a session of its own, else a new session each
  } cases[] = {
      {"/v1/chat", false},
      {"/v1/query", false},
      {"message", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto user = server_->state().store().create_user(c.route);
    ASSERT_TRUE(user);
    give_key(user->first, *stalling);
    const std::string key = user->second;
    auto http = client();
    const httplib::Headers auth{{"Authorization", "Bearer " + key}};
    std::vector<std::string> idle;
    for (std::size_t i = 0; c.per_session && i < kSent; ++i) {
      auto made = http.Post("/sessions", auth, "{}", "application/json");
      ASSERT_TRUE(made);
      ASSERT_EQ(made->status, 201) << made->body;
      idle.push_back(json::parse(made->body)["session_id"]);
    }
    const std::size_t sessions_before = idle.size();
    std::vector<std::unique_ptr<Call>> calls;
    for (std::size_t i = 0; i < kSent; ++i) {
      const std::string request =
          c.per_session ? http_request("POST", "/sessions/" + idle[i] + "/message", key, json{{"message", "hi"}}.dump())
                        : http_request("POST", c.route, key, chat);
      calls.push_back(std::make_unique<Call>(server_->port(), "127.0.0.1", request));
      ASSERT_TRUE(calls.back()->connected());
    }
    // A message is answered 202 at once; a chat once it ends.
    const std::size_t answered = c.per_session ? kSent : kSent - kTaken;
    ASSERT_TRUE(eventually([&] {
      return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(),
                                                    [](const auto& call) { return !call->silent(); })) >= answered;
    }));
    std::size_t refused = 0;
    std::vector<bool> read(kSent, false);
    for (std::size_t i = 0; i < kSent; ++i) {
      if (calls[i]->silent()) continue;
      read[i] = true;
      auto answer = calls[i]->answer();
      ASSERT_TRUE(answer);
      if (answer->status != 429) {
        EXPECT_TRUE(c.per_session && answer->status == 202) << answer->body;
        continue;
      }
      ++refused;
      if (!c.per_session) continue;
      auto session = http.Get("/sessions/" + idle[i], auth);
      ASSERT_TRUE(session);
      EXPECT_TRUE(json::parse(session->body)["session"]["messages"].empty()) << session->body;
    }
    EXPECT_EQ(refused, kSent - kTaken);
    // The refusals may all be answered before the last admitted chat has
    // stored its session: wait for the admitted ones, then count exactly.
    const std::size_t expected_sessions = sessions_before + (c.per_session ? 0 : kTaken);
    auto listed = server_->state().store().list_sessions(user->first);
    ASSERT_TRUE(eventually([&] {
      listed = server_->state().store().list_sessions(user->first);
      return listed && listed->size() >= expected_sessions;
    }));
    EXPECT_EQ(listed->size(), expected_sessions);

    for (const auto& s : *listed) {
      auto cancelled = http.Post("/sessions/" + s.id + "/cancel", auth, "", "application/json");
      ASSERT_TRUE(cancelled);
    }
    for (std::size_t i = 0; i < kSent; ++i) {
      if (!read[i]) {
        EXPECT_TRUE(calls[i]->answer());
      }
    }
  }
  stalling.reset();
  server_.reset();
}

}  // namespace
