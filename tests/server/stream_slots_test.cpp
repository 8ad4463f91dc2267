#include "server/stream_slots.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/sessions.hpp"
#include "server/state.hpp"
#include "server_fixture.hpp"

namespace {

using json = nlohmann::json;
using server_test::ServerFixture;
using server_test::StreamReader;

// A source that notes when it is gone.
class NotedSource final : public server::BodySource {
 public:
  explicit NotedSource(std::shared_ptr<bool> gone) : gone_(std::move(gone)) {}
  ~NotedSource() override { *gone_ = true; }
  Pull pull(std::size_t) override { return {{std::make_shared<const std::string>("x")}, false}; }
  void set_waker(std::function<void()>) override {}
  bool paced() const override { return false; }

 private:
  std::shared_ptr<bool> gone_;
};

TEST(StreamSlots, EachClientHoldsItsOwnPlacesUntilItsSourcesGo) {
  server::StreamSlots slots(2);
  auto a1 = slots.hold("address 10.0.0.1", std::make_shared<NotedSource>(std::make_shared<bool>()));
  auto a2 = slots.hold("address 10.0.0.1", std::make_shared<NotedSource>(std::make_shared<bool>()));
  ASSERT_TRUE(a1 && a2);
  // The wrapper hands on what the stream's own source gives.
  EXPECT_FALSE(a1->paced());
  auto pulled = a1->pull(10);
  ASSERT_EQ(pulled.pieces.size(), 1u);
  EXPECT_EQ(*pulled.pieces[0], "x");

  // One more is refused, and what it opened is dropped at once.
  auto refused_gone = std::make_shared<bool>(false);
  EXPECT_FALSE(slots.hold("address 10.0.0.1", std::make_shared<NotedSource>(refused_gone)));
  EXPECT_TRUE(*refused_gone);
  EXPECT_EQ(slots.held("address 10.0.0.1"), 2u);

  // Another client is not held to the first one's count.
  auto b = slots.hold("tenant ada", std::make_shared<NotedSource>(std::make_shared<bool>()));
  EXPECT_TRUE(b);

  // The place comes back with the source, and the stream's own source goes
  // with it.
  auto gone = std::make_shared<bool>(false);
  a1.reset();
  EXPECT_EQ(slots.held("address 10.0.0.1"), 1u);
  auto a3 = slots.hold("address 10.0.0.1", std::make_shared<NotedSource>(gone));
  ASSERT_TRUE(a3);
  a3.reset();
  EXPECT_TRUE(*gone);
  a2.reset();
  b.reset();
  EXPECT_EQ(slots.held("address 10.0.0.1"), 0u);
  EXPECT_EQ(slots.held("tenant ada"), 0u);
}

TEST(StreamSlots, PlacesOutliveTheCounter) {
  std::shared_ptr<server::BodySource> held;
  {
    server::StreamSlots slots(1);
    held = slots.hold("address 10.0.0.1", std::make_shared<NotedSource>(std::make_shared<bool>()));
    ASSERT_TRUE(held);
  }
  held.reset();  // must not touch the counter that is gone
}

class StreamsPerClient : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    auto o = options();
    o.outside_limits.streams_per_client = 2;
    start(std::move(o));
  }
  std::string new_session(const httplib::Headers& headers = {}) {
    auto c = client();
    auto created = c.Post("/sessions", headers, "", "");
    EXPECT_TRUE(created && created->status == 201);
    return json::parse(created->body)["session_id"];
  }
};

TEST_F(StreamsPerClient, OneClientPastItsShareIsRefusedWhileOthersStream) {
  const std::string path = "/sessions/" + new_session() + "/events";
  StreamReader first(server_->port(), path);
  StreamReader second(server_->port(), path);
  ASSERT_TRUE(first.wait_for("event: snapshot"));
  ASSERT_TRUE(second.wait_for("event: snapshot"));

  auto c = client();
  auto refused = c.Get(path);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->get_header_value("Retry-After"),
            std::to_string(server::kStreamsRetryAfter.count()));
  EXPECT_EQ(json::parse(refused->body)["error"], "this client has too many streams open");

  // A tenant with a key is its own client, from the same address, by header
  // or by query token.
  auto user = server_->state().store().create_user("Ada");
  ASSERT_TRUE(user);
  const httplib::Headers bearer = {{"Authorization", "Bearer " + user->second}};
  const std::string hers = "/sessions/" + new_session(bearer) + "/events";
  StreamReader by_header(server_->port(), hers, bearer);
  StreamReader by_query(server_->port(), hers + "?token=" + user->second);
  EXPECT_TRUE(by_header.wait_for("event: snapshot"));
  EXPECT_TRUE(by_query.wait_for("event: snapshot"));
  auto hers_refused = c.Get(hers, bearer);
  ASSERT_TRUE(hers_refused);
  EXPECT_EQ(hers_refused->status, 429);

  // Both streams the address holds still run.
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(second.status(), 200);
}

// A connection that asked for `path` and read up to its snapshot; -1 when
// it was refused or got none.
int open_events(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only a fault waits this long.
  timeval timeout{testing_support::kPollLimit.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string seen;
  char buffer[4096];
  const auto arrived = [&](std::string_view needle) {
    while (seen.find(needle) == std::string_view::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!arrived("\r\n\r\n") || seen.rfind("HTTP/1.1 200 ", 0) != 0 || !arrived("event: snapshot")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads `fd` until what came since `from` holds `needle` `count` times, or
// `deadline` passes.
bool read_until(int fd, std::string& seen, std::size_t from, std::string_view needle, int count,
                std::chrono::steady_clock::time_point deadline) {
  char buffer[4096];
  const auto found = [&] {
    int n = 0;
    for (auto at = seen.find(needle, from); at != std::string::npos; at = seen.find(needle, at + needle.size())) ++n;
    return n >= count;
  };
  while (!found()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// How a stream's client ends its side: a close gives the stream's place
// back at once; a half-close (the client is done sending, not reading)
// keeps the stream, which still gets what comes later.
struct StreamEnd {
  const char* name;
  int (*end)(int fd);
  bool keeps_stream;
};

TEST_F(StreamsPerClient, AStreamsPlaceComesBackWhenItsClientClosesNotWhenItHalfCloses) {
  const StreamEnd cases[] = {
      {"closed", [](int fd) { return ::close(fd); }, false},
      {"half-closed", [](int fd) { return ::shutdown(fd, SHUT_WR); }, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // No keep-alive is written for an hour: the server can learn that the
    // clients went only by watching their sockets.
    server_.reset();
    auto o = options();
    o.outside_limits.streams_per_client = 2;
    o.keep_alive = std::chrono::hours(1);
    start(std::move(o));
    const std::string id = new_session();
    const std::string path = "/sessions/" + id + "/events";
    std::vector<int> streams;
    for (int i = 0; i < 2; ++i) {
      streams.push_back(open_events(server_->port(), path));
      ASSERT_GE(streams.back(), 0);
    }
    auto c = client();
    auto refused = c.Get(path);
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->status, 429);
    for (const int fd : streams) ASSERT_EQ(row.end(fd), 0);

    // The server sees the ends a moment later (on its own threads), within
    // bounds far below the keep-alive.
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kPollLimit;
    if (row.keeps_stream) {
      // It tells a half-close by writing keep-alives that go through; an
      // event after them still arrives, and the place is still held.
      std::vector<std::string> seen(streams.size());
      for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_TRUE(read_until(streams[i], seen[i], 0, "\r\n:\n\n\r\n", 2, deadline));
      }
      server_->state().broadcaster_for(id)->publish({id, "C", server::AssistantDeltaEvent{"after the half-close"}});
      for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_TRUE(read_until(streams[i], seen[i], 0, "after the half-close", 1, deadline));
      }
      auto still_refused = c.Get(path);
      ASSERT_TRUE(still_refused);
      EXPECT_EQ(still_refused->status, 429);
      for (const int fd : streams) ::close(fd);
      continue;
    }
    int admitted = 0;
    EXPECT_TRUE(testing_support::poll_until([&] {
      const int fd = open_events(server_->port(), path);
      if (fd >= 0) {
        streams.push_back(fd);
        ++admitted;
      }
      return admitted == 2;
    })) << admitted << " of 2 places came back";
    for (std::size_t i = 2; i < streams.size(); ++i) ::close(streams[i]);
  }
}

}  // namespace
