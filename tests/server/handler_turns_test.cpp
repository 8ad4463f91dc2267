// The request-handler threads shared between clients: who a request counts
// against, the turns and the share, and one client's slow requests beside
// another's over real sockets.
#include "server/handler_turns.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "server/limits.hpp"
#include "server/tenant_queue.hpp"
#include "support/sync.hpp"
#include "poll.hpp"
#include "task_log.hpp"

namespace {

using server::HandlerTurns;
using namespace std::chrono_literals;

using testing_support::poll_until;

server::Request request_from(std::string address, std::multimap<std::string, std::string> headers = {},
                             std::multimap<std::string, std::string> query = {}) {
  server::Request request;
  request.method = "POST";
  request.path = "/sessions";
  request.query = std::move(query);
  request.client_address = std::move(address);
  request.headers = std::move(headers);
  return request;
}

std::multimap<std::string, std::string> bearer(const std::string& key) {
  return {{"authorization", "Bearer " + key}};
}

// -- who a request counts against --------------------------------------------

struct SameClientCase {
  const char* name;
  server::Request first;
  server::Request second;
  bool same;
};

// A request's client as the transport named it from its head: the tenant of
// a key the server verified.
server::Request verified(server::Request request, std::string tenant) {
  request.client = "tenant " + tenant;
  return request;
}

TEST(HandlerClient, AVerifiedKeyNamesItsTenantWhereverItComesFromAndAnAddressTheRest) {
  const std::vector<SameClientCase> cases = {
      {"one tenant from two addresses", verified(request_from("10.0.0.1", bearer("key-a")), "a"),
       verified(request_from("10.0.0.2", bearer("key-a")), "a"), true},
      {"two tenants from one address", verified(request_from("10.0.0.1", bearer("key-a")), "a"),
       verified(request_from("10.0.0.1", bearer("key-b")), "b"), false},
      {"a key in the query names its tenant as one in the header", verified(request_from("10.0.0.1", bearer("key-a")), "a"),
       verified(request_from("10.0.0.9", {}, {{"token", "key-a"}}), "a"), true},
      {"a verified request is not its address's", verified(request_from("10.0.0.1", bearer("key-a")), "a"),
       request_from("10.0.0.1"), false},
      {"a key nobody verified is its address's", request_from("10.0.0.1", bearer("made-up")),
       request_from("10.0.0.1"), true},
      {"made-up keys from one address are one client", request_from("10.0.0.1", bearer("made-up-1")),
       request_from("10.0.0.1", {}, {{"token", "made-up-2"}}), true},
      {"no key: two IPv4 addresses", request_from("10.0.0.1"), request_from("10.0.0.2"), false},
      {"no key: one IPv6 /64", request_from("2001:db8:0:1::1"), request_from("2001:db8:0:1:ffff::2"), true},
      {"no key: two IPv6 /64s", request_from("2001:db8:0:1::1"), request_from("2001:db8:0:2::1"), false},
      {"no key: an IPv4 address mapped into IPv6", request_from("::ffff:10.0.0.1"), request_from("10.0.0.1"), true},
      {"another scheme is no key", request_from("10.0.0.1", {{"authorization", "Basic key-a"}}),
       request_from("10.0.0.1"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server::handler_client(c.first) == server::handler_client(c.second), c.same)
        << server::handler_client(c.first) << " / " << server::handler_client(c.second);
  }
}

TEST(HandlerClient, TheNameDoesNotHoldTheKey) {
  const std::string key = "tk-secret-0123456789abcdef";
  EXPECT_EQ(server::handler_client(request_from("10.0.0.1", bearer(key))).find(key), std::string::npos);
}

// -- turns and share ------------------------------------------------------------

using Log = test_support::TaskLog;

std::function<void()> logged(Log& log, std::string name) {
  return [&log, name = std::move(name)] { log.add(name); };
}

std::function<void()> held(Log& log, std::string name, const support::CancelFlag& gate) {
  return test_support::held(log, std::move(name), gate, 60s);
}

TEST(HandlerTurns, OneClientHoldsAQuarterOfTheThreadsAndAnotherStartsAtOnce) {
  support::CancelFlag gate;
  Log log;
  HandlerTurns turns(server::kHandlerThreads);
  ASSERT_EQ(turns.threads(), server::kHandlerThreads) << "the system gave fewer threads";
  const std::size_t share = turns.share();
  EXPECT_EQ(share, server::kHandlerThreads / 4);
  // Every thread's worth of one client's slow requests, and more: far more
  // than a turn worker's queue takes, none refused.
  const std::size_t flood = server::kHandlerThreads + server::kQueuedRequestsPerTenant;
  for (std::size_t i = 0; i < flood; ++i) ASSERT_TRUE(turns.submit("flood", held(log, "flood", gate)));
  ASSERT_TRUE(poll_until([&] { return log.size() >= share; }));
  ASSERT_TRUE(turns.submit("other", logged(log, "other")));
  ASSERT_TRUE(poll_until([&] { return log.size() > share; }));
  const auto started = log.entries();
  EXPECT_EQ(started.back(), "other") << "the other client's request waited behind the flood";
  EXPECT_EQ(started.size(), share + 1);
  // Nothing is lost: once the flood's requests end, the rest run.
  gate.cancel();
  EXPECT_TRUE(poll_until([&] { return log.size() == flood + 1; })) << log.size();
}

TEST(HandlerTurns, TheClientServedLongestAgoGoesNextAndEachClientsRequestsInTheirOrder) {
  support::CancelFlag gate;
  Log log;
  // One thread, so every request waits and the order shows.
  HandlerTurns turns(1);
  ASSERT_TRUE(turns.submit("a", held(log, "a0", gate)));
  ASSERT_TRUE(poll_until([&] { return log.size() == 1; }));
  for (const char* name : {"a1", "a2", "a3"}) ASSERT_TRUE(turns.submit("a", logged(log, name)));
  ASSERT_TRUE(turns.submit("b", logged(log, "b0")));
  ASSERT_TRUE(turns.submit("c", logged(log, "c0")));
  ASSERT_TRUE(turns.submit("b", logged(log, "b1")));
  gate.cancel();
  ASSERT_TRUE(poll_until([&] { return log.size() == 7; }));
  // "a" was served already, the others never: they each go once before
  // its second, and then in turns.
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"a0", "b0", "c0", "a1", "b1", "a2", "a3"}));
}

TEST(HandlerTurns, StoppingRunsEveryRequestAlreadyQueuedAndRefusesNewOnes) {
  support::CancelFlag gate;
  Log log;
  auto turns = std::make_unique<HandlerTurns>(2);
  HandlerTurns* raw = turns.get();
  ASSERT_TRUE(raw->submit("a", held(log, "held", gate)));
  ASSERT_TRUE(poll_until([&] { return log.size() == 1; }));
  std::size_t queued = 1;
  for (int i = 0; i < 10; ++i) {
    for (const char* client : {"a", "b", "c"}) {
      ASSERT_TRUE(raw->submit(client, logged(log, client)));
      ++queued;
    }
  }
  std::atomic<bool> gone{false};
  std::thread stopper([&] {
    turns.reset();
    gone = true;
  });
  // The held request keeps the turns from draining, so they are still
  // there to be asked until the gate opens.
  ASSERT_TRUE(poll_until([&] {
    if (raw->submit("late", logged(log, "late"))) {
      ++queued;
      return false;
    }
    return true;
  }));
  EXPECT_FALSE(gone.load());
  gate.cancel();
  stopper.join();
  EXPECT_EQ(log.size(), queued);
}

// -- over the transport ---------------------------------------------------------

class HandlerTurnsOverSockets : public ::testing::Test, public server_test::OwnTransport {
 protected:
  void TearDown() override { stop_transport(); }
};

// One tenant's requests that hold their handler threads (as large writes
// waiting for the store do), on more connections than there are threads and
// from two addresses, leave threads to another tenant's small request.
TEST_F(HandlerTurnsOverSockets, AnotherTenantsRequestIsAnsweredBesideOneTenantsHeldRequests) {
  using namespace server_test;
  server::TransportLimits limits;
  limits.max_connections = 1024;
  limits.address_connections = 1024;
  start(limits);
  const std::string body(10, 'x');
  const auto request = [&](const char* path, const char* key) {
    return std::string("POST ") + path + " HTTP/1.1\r\n" + kHost + "Authorization: Bearer " + key +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::size_t flood = server::kHandlerThreads + 8;
  std::vector<int> held;
  for (std::size_t i = 0; i < flood; ++i) {
    const int fd = connect_to(port(), i % 2 == 0 ? "127.0.0.2" : "127.0.0.4");
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(send_all(fd, request("/block", "tenant-a-key")));
  }
  // Every one of them read and handed to the handler threads (a body is
  // counted until its handler returns), and the tenant's share running.
  wait_until([&] { return transport_->buffered_body_bytes() == flood * body.size(); });
  const std::size_t share = server::kHandlerThreads / 4;
  wait_blocked(static_cast<int>(share));

  const int other = connect_to(port(), "127.0.0.3");
  ASSERT_GE(other, 0);
  // Only a fault waits this out.
  timeval patience{60, 0};
  ::setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  ASSERT_TRUE(send_all(other, request("/fine", "tenant-b-key")));
  const std::string answer = read_reply(other);
  ::close(other);
  EXPECT_EQ(status_of(answer), 200) << answer;
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(blocked_, static_cast<int>(share)) << "one tenant held more than its share of the handler threads";
  }

  release();
  int answered = 0;
  for (const int fd : held) {
    timeval slow{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slow, sizeof(slow));
    if (status_of(read_reply(fd)) == 200) ++answered;
    ::close(fd);
  }
  EXPECT_EQ(answered, static_cast<int>(flood));
}

}  // namespace
