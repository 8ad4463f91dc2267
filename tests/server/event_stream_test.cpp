#include "server/event_stream.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/limits.hpp"
#include "server/sessions.hpp"
#include "server/state.hpp"
#include "server_fixture.hpp"

namespace server_test {
namespace {

using json = nlohmann::json;

server::SessionEvent delta(std::size_t index, std::size_t size) {
  std::string text = std::to_string(index) + ";";
  text.resize(std::max(text.size(), size), 'x');
  return {"S", "C", server::AssistantDeltaEvent{std::move(text)}};
}

// The index a delta frame carries.
long index_of(const std::string& frame) {
  const auto at = frame.find("\"delta\":\"");
  return at == std::string::npos ? -1 : std::atol(frame.c_str() + at + 9);
}

// Pulls until the stream ends; the frames after the snapshot.
std::vector<std::string> pull_to_end(server::BodySource& source) {
  std::vector<std::string> frames;
  for (;;) {
    auto pulled = source.pull(server::kStreamSendQueueBytes);
    EXPECT_FALSE(pulled.pieces.empty() && !pulled.ended);
    for (const auto& piece : pulled.pieces) frames.push_back(*piece);
    source.written();
    if (pulled.ended || pulled.pieces.empty()) return frames;
  }
}

TEST(EventStreamSource, HoldsEveryEventTheServerHasNotWrittenYet) {
  // Nothing pulls while the events are published: the transport has not got
  // to this stream yet (a busy I/O thread, or its write interval). However
  // much comes meanwhile, none of it is the client's fault, so none is lost.
  struct Case {
    const char* name;
    std::size_t events;
    std::size_t size;  // of each delta's text
  };
  const Case cases[] = {
      {"a burst of 3,000 pieces", 3000, 40},
      {"six bounds' worth of 1 KB pieces", 6 * server::kStreamEventQueueBytes / 1000, 1000},
      {"events larger than the bound", 3, server::kStreamEventQueueBytes + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::EventChannel channel;
    auto source = server::event_stream_source(channel, std::make_shared<const std::string>("SNAPSHOT"), nullptr);
    source->set_waker([] {});
    for (std::size_t i = 0; i < c.events; ++i) ASSERT_EQ(channel.publish(delta(i, c.size)), 1u);
    channel.close();
    auto frames = pull_to_end(*source);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), "SNAPSHOT");
    frames.erase(frames.begin());
    ASSERT_EQ(frames.size(), c.events);
    for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(index_of(frames[i]), static_cast<long>(i));
  }
}

TEST(EventStreamSource, AClientThatFailsToTakeItsWritesIsCutOffNeverSkipped) {
  // Events are published after the stream's first write (its snapshot).
  enum class Client {
    kStalled,  // never takes that write (no `written`)
    kTaking,   // takes each write as it is pulled
    kUnwritten,  // has the write taken, but the server writes no more
  };
  using enum Client;
  constexpr std::size_t kBound = 10 * 1000;
  struct Case {
    const char* name;
    server::StreamBounds bounds;
    Client client;
    std::size_t events;
    std::size_t size;
    bool cut;
  };
  const std::chrono::milliseconds at_once{0};
  const std::chrono::milliseconds never = std::chrono::hours(1);
  const Case cases[] = {
      {"a stalled client past its bound", {kBound, at_once, 100 * kBound}, kStalled, 30, 1000, true},
      {"a stalled client within its bound", {kBound, at_once, 100 * kBound}, kStalled, 8, 1000, false},
      // Its first waiting event is held whatever its size.
      {"a stalled client and one large event", {kBound, at_once, 100 * kBound}, kStalled, 1, 5 * kBound, false},
      {"a stalled client and two large events", {kBound, at_once, 100 * kBound}, kStalled, 2, 5 * kBound, true},
      // A write not taken for a moment is the server's slowness as much as
      // the client's...
      {"a write pending briefly", {kBound, never, 100 * kBound}, kStalled, 90, 1000, false},
      // ... until what waits behind it passes the ceiling, which bounds
      // what the log holds whatever kept the stream behind.
      {"a write pending briefly past the ceiling", {kBound, never, 5 * kBound}, kStalled, 90, 1000, true},
      {"a stream not written to, within the ceiling", {kBound, at_once, 100 * kBound}, kUnwritten, 90, 1000, false},
      {"a stream not written to, past the ceiling", {kBound, at_once, 5 * kBound}, kUnwritten, 90, 1000, true},
      {"a client that takes its writes", {kBound, at_once, 5 * kBound}, kTaking, 90, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::EventChannel channel(c.bounds);
    auto stream = server::open_event_stream(channel, nullptr);
    stream->set_snapshot(std::make_shared<const std::string>("SNAPSHOT"));
    std::atomic<int> wakes{0};
    stream->set_waker([&] { ++wakes; });
    std::vector<std::string> frames;
    auto first = stream->pull(server::kStreamSendQueueBytes);
    ASSERT_EQ(first.pieces.size(), 1u);
    if (c.client != kStalled) stream->written();
    for (std::size_t i = 0; i < c.events; ++i) {
      channel.publish(delta(i, c.size));
      if (c.client != kTaking) continue;
      auto pulled = stream->pull(server::kStreamSendQueueBytes);
      for (const auto& piece : pulled.pieces) frames.push_back(*piece);
      stream->written();
    }
    EXPECT_EQ(stream->broken(), c.cut);
    if (c.cut) {
      // Its connection is closed at once, not at its next write.
      EXPECT_GE(wakes.load(), 1);
      EXPECT_EQ(channel.receiver_count(), 0u);
      auto pulled = stream->pull(server::kStreamSendQueueBytes);
      EXPECT_TRUE(pulled.ended);
      EXPECT_TRUE(pulled.pieces.empty());
      continue;
    }
    stream->written();
    channel.close();
    for (auto& frame : pull_to_end(*stream)) frames.push_back(std::move(frame));
    ASSERT_EQ(frames.size(), c.events);
    for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(index_of(frames[i]), static_cast<long>(i));
  }
}

TEST(EventStreamSource, LetsGoOfWhatEveryStreamHasRead) {
  // Two streams that take their writes: the log holds about its bound, not
  // everything published.
  server::EventChannel channel;
  auto a = server::event_stream_source(channel, nullptr, nullptr);
  auto b = server::event_stream_source(channel, nullptr, nullptr);
  const auto log = channel.stream_log();
  std::size_t got = 0;
  for (std::size_t i = 0; i < 4 * server::kStreamEventQueueBytes / 1000; ++i) {
    channel.publish(delta(i, 1000));
    for (auto* s : {a.get(), b.get()}) {
      got += s->pull(server::kStreamSendQueueBytes).pieces.size();
      s->written();
    }
    ASSERT_LE(log->held_bytes(), server::kStreamEventQueueBytes * 3 / 2);
  }
  EXPECT_EQ(got, 2 * 4 * server::kStreamEventQueueBytes / 1000);
  EXPECT_EQ(channel.receiver_count(), 2u);
}

TEST(EventStreamSource, SkipsTheMessagesItsSnapshotHolds) {
  // Published after the stream joined but before its snapshot was read: a
  // message is stored before it is published, so the snapshot has it; what
  // is never stored (a delta) is only in the stream.
  server::EventChannel channel;
  auto stream = server::open_event_stream(channel, nullptr);
  stream->set_waker([] {});
  const auto message = [](const char* text) {
    return server::SessionEvent{"S", "C", server::MessageEvent{runtime::ConversationMessage::user_text(text)}};
  };
  channel.publish(message("in the snapshot"));
  channel.publish(delta(0, 10));
  stream->snapshot_from_here();
  channel.publish(message("after the snapshot"));
  channel.close();
  const auto frames = pull_to_end(*stream);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(index_of(frames[0]), 0);
  EXPECT_NE(frames[1].find("after the snapshot"), std::string::npos);
}

TEST(EventStreamSource, AWakeFollowsAnEmptyPull) {
  server::EventChannel channel;
  auto source = server::event_stream_source(channel, nullptr, nullptr);
  std::atomic<int> wakes{0};
  source->set_waker([&] { ++wakes; });
  auto first = source->pull(server::kStreamSendQueueBytes);
  EXPECT_TRUE(first.pieces.empty());
  EXPECT_FALSE(first.ended);
  channel.publish(delta(0, 10));
  channel.publish(delta(1, 10));
  // Once per empty pull, not once per event.
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(source->pull(server::kStreamSendQueueBytes).pieces.size(), 2u);
  channel.publish(delta(2, 10));
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(source->pull(server::kStreamSendQueueBytes).pieces.size(), 1u);
  EXPECT_TRUE(source->pull(server::kStreamSendQueueBytes).pieces.empty());
  channel.close();
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_TRUE(source->pull(server::kStreamSendQueueBytes).ended);
}

TEST(SharedSnapshot, BuiltOncePerStateWhileAStreamHoldsIt) {
  auto store = server_store::ServerStore::open(std::filesystem::path(::testing::TempDir()) /
                                               ("snapshots-" + std::to_string(::getpid()) + ".db"));
  ASSERT_TRUE(store);
  server::AppState state(std::move(*store));
  int builds = 0;
  const auto build = [&](const char* text) {
    return [&builds, text]() -> std::shared_ptr<const std::string> {
      ++builds;
      return std::make_shared<const std::string>(text);
    };
  };
  // Kept only while a stream holds it, or for a while after it was built.
  const std::chrono::milliseconds held_only{0};
  const std::chrono::milliseconds a_while = std::chrono::hours(1);
  auto held = state.shared_snapshot("s1", "v1", build("one"), held_only);
  EXPECT_EQ(state.shared_snapshot("s1", "v1", build("again"), held_only), held);
  EXPECT_EQ(builds, 1);
  // Another state of the session, or another session, is built anew.
  EXPECT_EQ(*state.shared_snapshot("s1", "v2", build("two"), held_only), "two");
  EXPECT_EQ(*state.shared_snapshot("s2", "v1", build("other"), held_only), "other");
  EXPECT_EQ(builds, 3);
  // Once no stream holds it, it is not kept past its while.
  EXPECT_EQ(*state.shared_snapshot("s2", "v1", build("fresh"), held_only), "fresh");
  EXPECT_EQ(builds, 4);
  EXPECT_EQ(*state.shared_snapshot("s5", "v1", build("kept"), a_while), "kept");
  EXPECT_EQ(*state.shared_snapshot("s5", "v1", build("kept again"), a_while), "kept");
  EXPECT_EQ(builds, 5);
  // A failed build is not remembered.
  EXPECT_FALSE(state.shared_snapshot("s3", "v1", [&] {
    ++builds;
    return std::shared_ptr<const std::string>();
  }));
  EXPECT_EQ(*state.shared_snapshot("s3", "v1", build("now")), "now");
  EXPECT_EQ(builds, 7);

  // Streams opening at once wait for one build.
  std::atomic<int> concurrent_builds{0};
  std::vector<std::shared_ptr<const std::string>> got(8);
  std::vector<std::thread> openers;
  for (std::size_t i = 0; i < got.size(); ++i) {
    openers.emplace_back([&, i] {
      got[i] = state.shared_snapshot("s4", "v1", [&] {
        ++concurrent_builds;
        return std::make_shared<const std::string>("big");
      });
    });
  }
  for (auto& t : openers) t.join();
  EXPECT_EQ(concurrent_builds.load(), 1);
  for (const auto& frame : got) EXPECT_EQ(frame, got.front());
}

// An event stream read over a plain socket, its chunked body decoded.
class RawEvents {
 public:
  /// A `receive_buffer` (bytes) keeps what the client doesn't read in the
  /// server rather than the kernel.
  RawEvents(std::uint16_t port, const std::string& path, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Only a fault waits this long: a loaded machine may keep the server
    // from writing for seconds.
    timeval timeout{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          ::write(fd_, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  }
  ~RawEvents() { ::close(fd_); }

  /// Reads until the body holds `needle`; false on time-out or error.
  bool read_until(const std::string& needle) {
    std::size_t from = 0;
    while (ok_ && body_.find(needle, from) == std::string::npos) {
      // Only what arrived since is searched again: a snapshot is megabytes.
      from = body_.size() < needle.size() ? 0 : body_.size() - needle.size() + 1;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      raw_.append(chunk, static_cast<std::size_t>(n));
      decode();
    }
    return ok_;
  }
  /// Reads until the server closes the connection; whether the body was
  /// ended properly (its last chunk came) rather than cut off.
  bool read_to_end() {
    char chunk[65536];
    ssize_t n = 0;
    while (ok_ && (n = ::read(fd_, chunk, sizeof(chunk))) > 0) {
      raw_.append(chunk, static_cast<std::size_t>(n));
      decode();
    }
    closed_ = n == 0 || (n < 0 && errno == ECONNRESET);
    return ended_;
  }
  /// Whether the last read_to_end saw the connection closed (not a
  /// time-out).
  bool closed() const { return closed_; }
  std::size_t count(const std::string& needle) const {
    std::size_t n = 0;
    for (auto at = body_.find(needle); at != std::string::npos; at = body_.find(needle, at + needle.size())) ++n;
    return n;
  }
  /// The chunked body, decoded.
  const std::string& body() const { return body_; }

 private:
  void decode() {
    if (!in_body_) {
      const auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      raw_.erase(0, end + 4);
      in_body_ = true;
    }
    std::size_t at = 0;
    for (;;) {
      const auto line_end = raw_.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const std::size_t size = std::stoul(raw_.substr(at, line_end - at), nullptr, 16);
      if (raw_.size() < line_end + 2 + size + 2) break;
      if (size == 0) ended_ = true;
      body_.append(raw_, line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    raw_.erase(0, at);
  }

  int fd_ = -1;
  bool ok_ = false;
  bool in_body_ = false;
  bool ended_ = false;
  bool closed_ = false;
  std::string raw_;
  std::string body_;
};

// The index each delta frame of `body` carries, in order.
std::vector<long> delta_indexes(const std::string& body) {
  std::vector<long> out;
  for (auto at = body.find("\"delta\":\""); at != std::string::npos; at = body.find("\"delta\":\"", at + 1)) {
    out.push_back(std::atol(body.c_str() + at + 9));
  }
  return out;
}

TEST_F(ServerFixture, AReaderThatKeepsUpGetsAWholeBurst) {
  // Published at once, far faster than a write interval: a stream that took
  // events off the channel only when it wrote lost all but the channel's
  // last 128 of each interval, and one that held a bounded queue lost what
  // its own pacing left waiting, or an event larger than the queue.
  struct Case {
    const char* name;
    long pieces;
    std::size_t size;  // of each delta's text
  };
  const Case cases[] = {
      {"3,000 small pieces", 3000, 0},
      {"6,000 pieces of 1 KB", 6000, 1000},
      {"one piece of 2 MB", 1, 2 * 1000 * 1000},
      {"three pieces of 2 MB", 3, 2 * 1000 * 1000},
  };
  // The reader is a thread of this process: on a loaded machine it can miss
  // the server's stall time and be cut off as a client that stopped reading
  // (which the next test checks). Here it is given far more than any load
  // needs, so what is checked is the server's own pacing.
  auto o = options();
  o.stream_bounds.stall = std::chrono::seconds(60);
  start(std::move(o));
  auto c = client();
  for (const auto& burst : cases) {
    SCOPED_TRACE(burst.name);
    const std::string id = json::parse(c.Post("/sessions")->body)["session_id"];
    RawEvents stream(server_->port(), "/sessions/" + id + "/events");
    ASSERT_TRUE(stream.read_until("event: snapshot"));
    auto channel = server_->state().broadcaster_for(id);
    for (long i = 0; i < burst.pieces; ++i) channel->publish(delta(static_cast<std::size_t>(i), burst.size));
    channel->publish({id, "C", server::ErrorEvent{"END"}});
    ASSERT_TRUE(stream.read_until("\"message\":\"END\""));
    // All of them, in order, none twice.
    const auto indexes = delta_indexes(stream.body());
    ASSERT_EQ(indexes.size(), static_cast<std::size_t>(burst.pieces));
    for (std::size_t i = 0; i < indexes.size(); ++i) ASSERT_EQ(indexes[i], static_cast<long>(i));
  }
}

TEST_F(ServerFixture, AClientThatDoesNotReadIsCutOffNotSkipped) {
  // Its queue fills: its connection is closed, so its client reconnects to
  // a fresh snapshot, rather than events going missing in the middle of a
  // stream that goes on.
  start();
  auto c = client();
  const std::string id = json::parse(c.Post("/sessions")->body)["session_id"];
  RawEvents stalled(server_->port(), "/sessions/" + id + "/events", 4096);
  ASSERT_TRUE(stalled.read_until("event: snapshot"));
  auto channel = server_->state().broadcaster_for(id);
  const auto log = channel->stream_log();
  ASSERT_EQ(log->readers(), 1u);
  // Published until the stream is cut off; each event is a bound's
  // sixteenth, so the log holds about the ceiling at most before it is.
  const std::size_t size = server::kStreamEventQueueBytes / 16;
  const std::size_t most = 4 * server::kStreamBacklogCeiling / size;
  std::size_t published = 0;
  std::size_t peak = 0;
  while (log->readers() > 0 && published < most) {
    channel->publish(delta(published++, size));
    peak = std::max(peak, log->held_bytes());
  }
  ASSERT_EQ(log->readers(), 0u) << "still open after " << published << " events";
  // Bounded by the ceiling (and the look over its readers the log takes a
  // quarter bound apart), not by what was published.
  EXPECT_LE(peak, server::kStreamBacklogCeiling + server::kStreamEventQueueBytes / 2);
  EXPECT_EQ(log->held_bytes(), 0u);
  // A stream that goes on after being cut off would show here.
  channel->publish(delta(published, 10));
  EXPECT_FALSE(stalled.read_to_end()) << "the stream ended as if finished";
  EXPECT_TRUE(stalled.closed());
  // What it got is where it stopped: no event skipped.
  const auto indexes = delta_indexes(stalled.body());
  ASSERT_LT(indexes.size(), published);
  for (std::size_t i = 0; i < indexes.size(); ++i) ASSERT_EQ(indexes[i], static_cast<long>(i));
}

TEST_F(ServerFixture, AnEventPublishedAsTheStreamOpensIsSentOnce) {
  // Published while the stream opens: a delta must come on the stream; a
  // message (stored before it is published) comes once, in the snapshot when
  // it was stored before the snapshot was read, else on the stream. A stream
  // that joined the session's events only after reading its snapshot lost
  // what came in between.
  struct Case {
    const char* name;
    std::function<void(const server::AppState&, server::EventChannel&, std::function<void()>)> at;
  };
  const Case cases[] = {
      {"as it joins the session's events",
       [](const server::AppState&, server::EventChannel& channel, std::function<void()> publish) {
         channel.stream_log()->on_next_join(std::move(publish));
       }},
      {"as its snapshot has been read",
       [](const server::AppState& state, server::EventChannel&, std::function<void()> publish) {
         state.on_next_snapshot_read(std::move(publish));
       }},
  };
  start();
  auto c = client();
  const auto& state = server_->state();
  for (const auto& when : cases) {
    SCOPED_TRACE(when.name);
    const std::string id = json::parse(c.Post("/sessions")->body)["session_id"];
    auto channel = state.broadcaster_for(id);
    when.at(state, *channel, [&] {
      channel->publish({id, "C", server::AssistantDeltaEvent{"delta-as-it-opened"}});
      auto record = server::load_session(state.store(), "owner", id);
      ASSERT_TRUE(record && *record);
      const auto message = runtime::ConversationMessage::user_text("message-as-it-opened");
      (*record)->session.messages.push_back(message);
      ASSERT_TRUE(server::store_session(state.store(), **record));
      channel->publish({id, "C", server::MessageEvent{message}});
    });
    RawEvents stream(server_->port(), "/sessions/" + id + "/events");
    ASSERT_TRUE(stream.read_until("event: snapshot"));
    channel->publish({id, "C", server::ErrorEvent{"END"}});
    ASSERT_TRUE(stream.read_until("\"message\":\"END\""));
    EXPECT_EQ(stream.body().find("event: snapshot"), 0u);
    EXPECT_EQ(stream.count("delta-as-it-opened"), 1u) << stream.body();
    EXPECT_EQ(stream.count("message-as-it-opened"), 1u) << stream.body();
  }
}

TEST_F(ServerFixture, AStreamOfAChangedSessionGetsTheNewSnapshot) {
  // An open stream keeps its snapshot, which the next stream of the same
  // stored state shares; once the stored session changes, a new stream
  // must not be given the old one.
  start();
  auto c = client();
  const std::string id = json::parse(c.Post("/sessions")->body)["session_id"];
  auto record = server::load_session(server_->state().store(), "owner", id);
  ASSERT_TRUE(record && *record);
  (*record)->session.messages.push_back(runtime::ConversationMessage::user_text("first question"));
  ASSERT_TRUE(server::store_session(server_->state().store(), **record));
  const std::string end_of_snapshot = "\"status\":\"idle\"}\n\n";
  RawEvents held(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(held.read_until(end_of_snapshot));
  RawEvents same(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(same.read_until(end_of_snapshot));
  EXPECT_EQ(same.body(), held.body());

  struct Change {
    const char* name;
    std::function<void(server::SessionRecord&)> apply;
    std::string expected;
  };
  const Change changes[] = {
      {"a message more", [](server::SessionRecord& r) {
         r.session.messages.push_back(runtime::ConversationMessage::user_text("and more"));
       }, "and more"},
      {"another status", [](server::SessionRecord& r) { r.row.status = "completed"; }, "\"status\":\"completed\""},
      {"another model", [](server::SessionRecord& r) { r.row.model = "other-model"; }, "\"model\":\"other-model\""},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply(**record);
    ASSERT_TRUE(server::store_session(server_->state().store(), **record));
    RawEvents changed(server_->port(), "/sessions/" + id + "/events");
    ASSERT_TRUE(changed.read_until("\n\n"));
    EXPECT_NE(changed.body().find(change.expected), std::string::npos) << changed.body();
  }
}

}  // namespace
}  // namespace server_test
