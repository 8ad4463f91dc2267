// Every thing the server's clients share, one row each: one client floods
// it past its share (or the server-wide bound), and then another client is
// still served, and what made room was the flooding client's own holder
// with the least progress, never the newcomer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/session.hpp"
#include "raw_client.hpp"
#include "server/sessions.hpp"
#include "server/state.hpp"
#include "server_fixture.hpp"
#include "store/server_store.hpp"

namespace server_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Sends the start of a request: held by the transport, no handler yet.
int open_holding(std::uint16_t port, const char* source, const std::string& start) {
  const int fd = connect_to(port, source);
  if (fd >= 0 && !send_all(fd, start)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads a whole answer with a Content-Length; its status, 0 when the
// connection ended first.
int read_whole(int fd) {
  std::string reply;
  char buffer[65536];
  for (;;) {
    const auto end = reply.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto length = reply.find("Content-Length: ");
      if (length != std::string::npos && length < end &&
          reply.size() >= end + 4 + std::stoul(reply.substr(length + 16))) {
        return status_of(reply);
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return 0;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

// Which of `fds` the server has ended (read what reached them, then the
// end); waits up to a bound far above what a loaded machine needs for at
// least `at_least` of them.
std::vector<bool> ended_of(const std::vector<int>& fds, std::size_t at_least) {
  std::vector<bool> ended(fds.size(), false);
  std::size_t count = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  char buffer[65536];
  while (count < at_least && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> watched;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!ended[i]) watched.push_back({fds[i], POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
    for (const auto& w : watched) {
      if ((w.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(w.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] == w.fd) ended[i] = true;
      }
      ++count;
    }
  }
  return ended;
}

// Opens an event stream with `key` and reads until its snapshot came: the
// stream is then held, its client reading nothing more.
int open_stream(std::uint16_t port, const char* source, const std::string& path, const std::string& key) {
  const int fd = open_holding(port, source,
                              "GET " + path + " HTTP/1.1\r\n" + kHost + "Authorization: Bearer " + key + "\r\n\r\n");
  if (fd < 0) return -1;
  std::string text;
  char buffer[4096];
  const auto until = std::chrono::steady_clock::now() + testing_support::kPollLimit;
  while (text.find("event: snapshot") == std::string::npos && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.find("event: snapshot") != std::string::npos) return fd;
  ::close(fd);
  return -1;
}

class SharedThings;

struct SharedThing {
  const char* name;
  void (SharedThings::*row)();
};

void PrintTo(const SharedThing& thing, std::ostream* out) { *out << thing.name; }

class SharedThings : public ServerFixture, public OwnTransport, public ::testing::WithParamInterface<SharedThing> {
 protected:
  void TearDown() override {
    stop_transport();
    ServerFixture::TearDown();
  }
  using OwnTransport::start;
  using ServerFixture::start;

 public:
  // Connections idle and arriving: past its address's share, the client's
  // connection kept alive idle goes before its heads still arriving; the
  // newcomer from that address and another address are served.
  void connections() {
    server::TransportLimits limits;
    limits.max_connections = 100;
    limits.address_connections = 3;
    server::TransportTimeouts timeouts;
    timeouts.head = std::chrono::hours(1);  // the heads' slowness is not what is at stake
    timeouts.newcomer = 0ms;                // the heads arriving are past their grace
    start(limits, timeouts);
    const int idle = connect_to(port(), "127.0.0.2");
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(send_all(idle, "GET /a HTTP/1.1\r\n" + kHost + "\r\n"));
    ASSERT_EQ(status_of(read_reply(idle)), 200);
    const int head_one = open_holding(port(), "127.0.0.2", "GET /b HTTP/1.1\r\n");
    const int head_two = open_holding(port(), "127.0.0.2", "GET /c HTTP/1.1\r\n");
    ASSERT_GE(head_one, 0);
    ASSERT_GE(head_two, 0);
    ASSERT_TRUE(comes_true([&] { return transport_->connection_count() == 3; }));
    // Its client can read an answer before the server has seen the write
    // end: until then the connection is still answering, not idle.
    ASSERT_TRUE(comes_true([&] { return transport_->idle_connection_count() == 1; }));

    const int newcomer = open_holding(port(), "127.0.0.2", "GET /new HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n");
    ASSERT_GE(newcomer, 0);
    EXPECT_TRUE(closed_by_server(idle));
    EXPECT_EQ(status_of(read_reply(newcomer)), 200);
    EXPECT_TRUE(still_open(head_one));
    EXPECT_TRUE(still_open(head_two));
    const Exchange other = exchange(port(), "GET /other HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n", false,
                                    "127.0.0.3");
    EXPECT_EQ(status_of(other.reply), 200) << other.reply.substr(0, 200);
    for (const int fd : {idle, head_one, head_two, newcomer}) ::close(fd);
  }

  // Request bodies over all, or within one address's share: one client's
  // two stalled bodies fill it; a newcomer's body (from another address,
  // or behind the same one) is read whole, the flooder's body holding the
  // most is cut with 503, its other body may finish.
  void bodies(std::size_t budget, std::size_t address_budget, const char* newcomer_source) {
    server::TransportLimits limits;
    limits.body_budget = budget;
    limits.address_body_budget = address_budget;
    server::TransportTimeouts timeouts;
    timeouts.body_pace_window = 0ms;  // progress not told apart: of a client's, the body holding more goes
    timeouts.body_progress = timeouts.body = std::chrono::hours(1);
    start(limits, timeouts);
    const int older = open_holding(port(), "127.0.0.2", body_head("/older", 100 * 1024) + std::string(60 * 1024, 'a'));
    ASSERT_GE(older, 0);
    ASSERT_TRUE(comes_true([&] { return transport_->buffered_body_bytes() >= 60 * 1024; }));
    const int younger =
        open_holding(port(), "127.0.0.2", body_head("/younger", 100 * 1024) + std::string(30 * 1024, 'b'));
    ASSERT_GE(younger, 0);
    ASSERT_TRUE(comes_true([&] { return transport_->buffered_body_bytes() >= 90 * 1024; }));

    const Exchange newcomer =
        exchange(port(), body_head("/newcomer", 60 * 1024, true) + std::string(60 * 1024, 'c'), false, newcomer_source);
    EXPECT_EQ(status_of(newcomer.reply), 200) << newcomer.reply.substr(0, 300);
    EXPECT_NE(newcomer.reply.find("\r\n\r\n" + std::to_string(60 * 1024)), std::string::npos);
    const std::string cut = read_reply(older);
    EXPECT_EQ(status_of(cut), 503) << cut;
    EXPECT_TRUE(still_open(younger));
    ASSERT_TRUE(send_all(younger, std::string(70 * 1024, 'b')));
    EXPECT_EQ(status_of(read_reply(younger)), 200);
    ::close(older);
    ::close(younger);
  }
  void bodies_over_all() { bodies(128 * 1024, 128 * 1024, "127.0.0.4"); }
  void bodies_within_an_address() { bodies(std::size_t(1) << 30, 128 * 1024, "127.0.0.2"); }

  // Answers being written, by connections or by bytes not taken: the
  // flooding address's newcomer is answered whole, one of its unread
  // answers goes, another address's unread answer is untouched.
  void answers(std::size_t address_connections, std::size_t address_answer_bytes) {
    server::TransportLimits limits;
    limits.max_connections = 100;
    limits.address_connections = address_connections;
    limits.address_answer_bytes = address_answer_bytes;
    server::TransportTimeouts timeouts;
    timeouts.unread_answer = 0ms;  // unread as soon as the client leaves it
    timeouts.write = std::chrono::hours(1);
    start(limits, timeouts);
    const int other = open_unread(port(), "127.0.0.3", kBigRequest);
    ASSERT_GE(other, 0);
    const std::vector<int> unread = {open_unread(port(), "127.0.0.2", kBigRequest),
                                     open_unread(port(), "127.0.0.2", kBigRequest)};
    ASSERT_GE(unread[0], 0);
    ASSERT_GE(unread[1], 0);
    const int newcomer = connect_to(port(), "127.0.0.2");
    ASSERT_GE(newcomer, 0);
    ASSERT_TRUE(send_all(newcomer, "GET /big HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n"));
    EXPECT_EQ(read_whole(newcomer), 200);
    const auto ended = ended_of(unread, 1);
    EXPECT_NE(ended[0], ended[1]) << "exactly one of the flooder's unread answers goes";
    EXPECT_TRUE(reads_whole_answer(other));
    for (const int fd : {other, unread[0], unread[1], newcomer}) ::close(fd);
  }
  void answer_connections() { answers(2, std::size_t(1) << 40); }
  void answer_bytes() { answers(100, 2 * kBigAnswer + kBigAnswer / 2); }

  // A session large enough that its answer waits on a client that doesn't
  // read it; its path.
  std::string big_session(std::size_t bytes) {
    auto c = client();
    auto created = c.Post("/sessions");
    EXPECT_TRUE(created && created->status == 201);
    const std::string id = json::parse(created->body)["session_id"];
    const auto& state = server_->state();
    auto record = server::load_session(state.store(), "owner", id);
    EXPECT_TRUE(record && *record);
    (*record)->session.messages.push_back(runtime::ConversationMessage::user_text(std::string(bytes, 'a')));
    EXPECT_TRUE(server::store_session(state.store(), **record));
    return "/sessions/" + id;
  }

  // Memory for built answers: a client's unread reads of one big session
  // share one built copy, and past its share of answer bytes its oldest
  // unread ones go, never its newest; another client reads it whole.
  void built_answers() {
    constexpr std::size_t kSession = 6'000'000;
    auto o = options();
    o.transport_limits.address_answer_bytes = 3 * kSession;
    o.transport_timeouts.unread_answer = 0ms;
    o.transport_timeouts.write = std::chrono::hours(1);
    start(std::move(o));
    const std::string path = big_session(kSession);
    const std::uint64_t builds = server_->state().shared_builds();
    const std::string request = "GET " + path + " HTTP/1.1\r\n" + kHost + "\r\n";
    std::vector<int> unread;
    for (int i = 0; i < 6; ++i) {
      unread.push_back(open_unread(server_->port(), "127.0.0.2", request));
      ASSERT_GE(unread.back(), 0);
    }
    EXPECT_EQ(server_->state().shared_builds(), builds + 1);
    const auto ended = ended_of(unread, 3);
    EXPECT_GE(std::count(ended.begin(), ended.end(), true), 3);
    EXPECT_FALSE(ended.back()) << "the newest is never the one to go";
    auto c = client();
    auto read = c.Get(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_GT(read->body.size(), kSession);
    for (const int fd : unread) ::close(fd);
  }

  // Event-stream places: a client past its share is refused the next one
  // (429) while its own streams run on; another client streams.
  void stream_places() {
    auto o = options();
    o.outside_limits.streams_per_client = 2;
    start(std::move(o));
    auto c = client();
    const std::string id = json::parse(c.Post("/sessions")->body)["session_id"];
    const std::string path = "/sessions/" + id + "/events";
    StreamReader first(server_->port(), path);
    StreamReader second(server_->port(), path);
    ASSERT_TRUE(first.wait_for("event: snapshot", 60s));
    ASSERT_TRUE(second.wait_for("event: snapshot", 60s));
    auto refused = c.Get(path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);

    auto user = server_->state().store().create_user("Ada");
    ASSERT_TRUE(user);
    const httplib::Headers bearer = {{"Authorization", "Bearer " + user->second}};
    auto created = c.Post("/sessions", bearer, "", "");
    ASSERT_TRUE(created && created->status == 201);
    StreamReader hers(server_->port(), "/sessions/" + std::string(json::parse(created->body)["session_id"]) + "/events",
                      bearer);
    EXPECT_TRUE(hers.wait_for("event: snapshot", 60s));
    server_->state().broadcaster_for(id)->publish({id, "C", server::AssistantDeltaEvent{"still streaming"}});
    EXPECT_TRUE(first.wait_for("still streaming", 60s));
    EXPECT_TRUE(second.wait_for("still streaming", 60s));
  }

  // Requests waiting for a handler: one tenant from one address keeps more
  // connections than the cap, each pipelining 1 KB requests whose handlers
  // never finish (its share of the handler threads stuck, the rest of its
  // requests waiting). Its connections count like any other, those whose
  // requests wait beyond its bound go first; another tenant from the same
  // address and a keyless client are answered.
  void keyed_busy_flood() {
    server::TransportLimits limits;
    limits.max_connections = 40;
    limits.address_connections = 40;  // only the cap at stake
    limits.waiting_requests = 4;
    start(limits);
    const std::string blocked = "POST /block HTTP/1.1\r\n" + kHost +
                                "Authorization: Bearer tenant-a\r\nContent-Length: 1024\r\n\r\n" +
                                std::string(1024, 'x');
    std::vector<int> flood;
    for (int i = 0; i < 50; ++i) {
      const int fd = connect_to(port(), "127.0.0.2");
      ASSERT_GE(fd, 0);
      // A connection cut meanwhile refuses what follows: no matter.
      (void)send_all(fd, blocked + blocked + blocked + blocked);
      flood.push_back(fd);
    }
    wait_blocked(static_cast<int>(server::kHandlerThreads / 4));
    const Exchange other =
        exchange(port(),
                 "POST /other HTTP/1.1\r\n" + kHost +
                     "Authorization: Bearer tenant-b\r\nContent-Length: 1024\r\nConnection: close\r\n\r\n" +
                     std::string(1024, 'y'),
                 false, "127.0.0.2");
    EXPECT_EQ(status_of(other.reply), 200) << other.reply.substr(0, 300);
    const Exchange keyless =
        exchange(port(), "GET /keyless HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n", false, "127.0.0.3");
    EXPECT_EQ(status_of(keyless.reply), 200) << keyless.reply.substr(0, 300);
    EXPECT_LE(transport_->connection_count(), limits.max_connections + 1);
    release();
    for (const int fd : flood) ::close(fd);
  }

  // A newcomer behind its address's connections whose heads are not read
  // yet (another tenant's reconnects, for all the server can tell): the
  // address goes past its share while the newcomer has sent nothing. Within
  // the newcomer grace it is never the one cut, and its request, with its
  // own tenant's key, is answered; past the grace a connection still silent
  // ranks as a head that made no progress, the oldest, and goes.
  void newcomer_behind_its_address(std::chrono::milliseconds grace) {
    server::TransportLimits limits;
    limits.max_connections = 100;
    limits.address_connections = 2;
    server::TransportTimeouts timeouts;
    timeouts.head = std::chrono::hours(1);  // the heads' slowness is not what is at stake
    timeouts.newcomer = grace;
    start(limits, timeouts);
    const int newcomer = connect_to(port(), "127.0.0.2");
    ASSERT_GE(newcomer, 0);
    ASSERT_TRUE(comes_true([&] { return transport_->connection_count() == 1; }));
    std::vector<int> flood;
    for (int i = 0; i < 2; ++i) {
      flood.push_back(open_holding(port(), "127.0.0.2", "POST /sessions HTTP/1.1\r\n"));
      ASSERT_GE(flood.back(), 0);
    }
    const bool kept = grace > std::chrono::minutes(1);
    if (kept) {
      // All three admitted: the address's share was looked at for the last.
      ASSERT_TRUE(comes_true([&] { return transport_->connection_count() == 3; }));
      ASSERT_TRUE(send_all(newcomer, "GET /newcomer HTTP/1.1\r\n" + kHost +
                                         "Authorization: Bearer tenant-b\r\nConnection: close\r\n\r\n"));
      const std::string reply = read_reply(newcomer);
      EXPECT_EQ(status_of(reply), 200) << reply.substr(0, 300);
    } else {
      EXPECT_TRUE(closed_by_server(newcomer));
    }
    for (const int fd : flood) EXPECT_TRUE(still_open(fd));
    ::close(newcomer);
    for (const int fd : flood) ::close(fd);
  }
  void newcomer_behind_its_address_within_grace() { newcomer_behind_its_address(std::chrono::hours(1)); }
  void silent_past_grace_behind_its_address() { newcomer_behind_its_address(0ms); }

  // Event-stream connections: three tenants at their stream places fill
  // the cap beside a fourth tenant's one stream; a keyless client's silent
  // connections come. The tenants over their fair part lose their own
  // streams to make room (the silent client, past its own fair part, its
  // oldest); another client is answered, and the stream within its
  // tenant's fair part gets its next event.
  void streams_and_a_silent_newcomer() {
    auto o = options();
    o.transport_limits.max_connections = 13;
    o.transport_limits.address_connections = 13;  // only the cap at stake
    o.outside_limits.streams_per_client = 4;
    o.transport_timeouts.head = std::chrono::hours(1);  // the silent ones stay silent
    start(std::move(o));
    auto c = client();
    const auto session_of = [&](const std::string& key) {
      auto created = c.Post("/sessions", {{"Authorization", "Bearer " + key}}, "", "");
      EXPECT_TRUE(created && created->status == 201);
      return created ? std::string(json::parse(created->body)["session_id"]) : std::string();
    };
    std::vector<int> streams;
    for (int t = 0; t < 3; ++t) {
      auto user = server_->state().store().create_user("tenant " + std::to_string(t));
      ASSERT_TRUE(user);
      const std::string path = "/sessions/" + session_of(user->second) + "/events";
      for (int i = 0; i < 4; ++i) {
        streams.push_back(open_stream(server_->port(), "127.0.0.2", path, user->second));
        ASSERT_GE(streams.back(), 0);
      }
    }
    auto ada = server_->state().store().create_user("Ada");
    ASSERT_TRUE(ada);
    const std::string hers_id = session_of(ada->second);
    StreamReader hers(server_->port(), "/sessions/" + hers_id + "/events", {{"Authorization", "Bearer " + ada->second}});
    ASSERT_TRUE(hers.wait_for("event: snapshot"));

    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) {
      silent.push_back(connect_to(server_->port(), "127.0.0.3"));
      ASSERT_GE(silent.back(), 0);
    }
    const Exchange other =
        exchange(server_->port(), "GET /health HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n", false,
                 "127.0.0.4");
    EXPECT_EQ(status_of(other.reply), 200) << other.reply.substr(0, 300);
    const auto ended = ended_of(streams, 1);
    EXPECT_GE(std::count(ended.begin(), ended.end(), true), 1);
    server_->state().broadcaster_for(hers_id)->publish({hers_id, "C", server::AssistantDeltaEvent{"still streaming"}});
    EXPECT_TRUE(hers.wait_for("still streaming"));
    for (const int fd : streams) ::close(fd);
    for (const int fd : silent) ::close(fd);
  }

  // Handler threads: a handler never waits on a client, so more slow
  // requests than there are handler threads (bodies trickling, streams
  // not read) leave another client's /health and GET /sessions answered,
  // and nothing of the slow client's is cut.
  void handler_threads() {
    auto o = options();
    o.keep_alive = std::chrono::hours(1);
    // The bodies' slowness is not what is at stake.
    o.transport_timeouts.body_progress = o.transport_timeouts.body = std::chrono::hours(1);
    o.outside_limits.streams_per_client = server::kHandlerThreads + 8;
    start(std::move(o));
    auto c = client();
    const std::string id = json::parse(c.Post("/sessions")->body)["session_id"];
    const std::string events = "GET /sessions/" + id + "/events HTTP/1.1\r\n" + kHost + "\r\n";
    const std::string message = "POST /sessions/" + id + "/message HTTP/1.1\r\n" + kHost +
                                "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"message\":";
    std::vector<int> slow;
    for (std::size_t i = 0; i < server::kHandlerThreads + 8; ++i) {
      slow.push_back(open_unread(server_->port(), "127.0.0.2", events));
      ASSERT_GE(slow.back(), 0);
      slow.push_back(open_holding(server_->port(), "127.0.0.2", message));
      ASSERT_GE(slow.back(), 0);
    }
    httplib::Client other("127.0.0.1", server_->port());
    other.set_read_timeout(60, 0);
    auto health = other.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto sessions = other.Get("/sessions");
    ASSERT_TRUE(sessions);
    EXPECT_EQ(sessions->status, 200);
    for (std::size_t i = 1; i < slow.size(); i += 2) EXPECT_TRUE(still_open(slow[i]));
    for (const int fd : slow) ::close(fd);
  }
};

TEST_P(SharedThings, OneClientPastItsShareLosesItsOwnLeastProgressHolder) { (this->*GetParam().row)(); }

// Queued turns, outside-call threads and sign-in mails take rows here as
// they are shared the same way.
INSTANTIATE_TEST_SUITE_P(
    EveryOne, SharedThings,
    ::testing::Values(SharedThing{"connections_idle_and_arriving", &SharedThings::connections},
                      SharedThing{"request_bodies_over_all", &SharedThings::bodies_over_all},
                      SharedThing{"request_bodies_within_an_address", &SharedThings::bodies_within_an_address},
                      SharedThing{"answers_being_written_connections", &SharedThings::answer_connections},
                      SharedThing{"answers_being_written_bytes", &SharedThings::answer_bytes},
                      SharedThing{"memory_for_built_answers", &SharedThings::built_answers},
                      SharedThing{"event_stream_places", &SharedThings::stream_places},
                      SharedThing{"handler_threads", &SharedThings::handler_threads},
                      SharedThing{"requests_waiting_for_a_handler_keyed_flood_from_one_address",
                                  &SharedThings::keyed_busy_flood},
                      SharedThing{"event_streams_and_a_silent_newcomer", &SharedThings::streams_and_a_silent_newcomer},
                      SharedThing{"connections_a_newcomer_behind_its_address_s_unread_heads",
                                  &SharedThings::newcomer_behind_its_address_within_grace},
                      SharedThing{"connections_a_silent_one_past_the_newcomer_grace",
                                  &SharedThings::silent_past_grace_behind_its_address}),
    [](const ::testing::TestParamInfo<SharedThing>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace server_test
