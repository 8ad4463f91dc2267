#include "server/event_stream.hpp"

#include <arpa/inet.h>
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

TEST(EventStreamSource, HoldsWhatItsClientHasNotReadUpToItsBound) {
  // Nothing pulls while the events are published: the client doesn't read,
  // or reads no faster than the transport's write interval lets it.
  struct Case {
    const char* name;
    std::size_t events;
    std::size_t size;  // of each delta's text
  };
  const Case cases[] = {
      // A burst far past the channel's own ring, well within the bound: all
      // of it, in order.
      {"a burst of 3,000 pieces", 3000, 40},
      // Three bounds' worth: the newest events up to the bound.
      {"a client that doesn't read", 3 * server::kStreamEventQueueBytes / 1000, 1000},
      // An event larger than the bound is held, alone.
      {"one event larger than the bound", 3, server::kStreamEventQueueBytes + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::EventChannel channel;
    auto source = server::event_stream_source(channel, std::make_shared<const std::string>("SNAPSHOT"), nullptr);
    source->set_waker([] {});
    std::size_t published_bytes = 0;
    for (std::size_t i = 0; i < c.events; ++i) {
      auto event = delta(i, c.size);
      published_bytes += server::to_sse_frame(event)->size();
      ASSERT_EQ(channel.publish(std::move(event)), 1u);
    }
    channel.close();
    std::vector<std::string> frames;
    std::size_t held = 0;
    bool ended = false;
    while (!ended) {
      auto pulled = source->pull(server::kStreamSendQueueBytes);
      ASSERT_FALSE(pulled.pieces.empty() && !pulled.ended);
      for (const auto& piece : pulled.pieces) frames.push_back(*piece);
      ended = pulled.ended;
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), "SNAPSHOT");
    frames.erase(frames.begin());
    for (const auto& frame : frames) held += frame.size();
    // The newest events, with none missing between them.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(index_of(frames.back()), static_cast<long>(c.events - 1));
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(index_of(frames[i]), index_of(frames[i - 1]) + 1);
    if (published_bytes <= server::kStreamEventQueueBytes) {
      EXPECT_EQ(frames.size(), c.events);
    } else if (c.size > server::kStreamEventQueueBytes) {
      EXPECT_EQ(frames.size(), 1u);
    } else {
      EXPECT_LE(held, server::kStreamEventQueueBytes);
      EXPECT_GT(held + 2 * c.size, server::kStreamEventQueueBytes);
    }
  }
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
  RawEvents(std::uint16_t port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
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
      body_.append(raw_, line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    raw_.erase(0, at);
  }

  int fd_ = -1;
  bool ok_ = false;
  bool in_body_ = false;
  std::string raw_;
  std::string body_;
};

TEST_F(ServerFixture, AReaderThatKeepsUpGetsAWholeBurst) {
  // A reply of 3,000 pieces arriving at once: the stream took events off the
  // channel only when it wrote, so all but the channel's last 128 of each
  // write interval were lost to a client reading as fast as it could.
  start();
  auto c = client();
  const std::string id = json::parse(c.Post("/sessions")->body)["session_id"];
  RawEvents stream(server_->port(), "/sessions/" + id + "/events");
  ASSERT_TRUE(stream.read_until("event: snapshot"));
  auto channel = server_->state().broadcaster_for(id);
  constexpr long kPieces = 3000;
  for (long i = 0; i < kPieces; ++i) channel->publish({id, "C", server::AssistantDeltaEvent{std::to_string(i) + ";"}});
  channel->publish({id, "C", server::ErrorEvent{"END"}});
  ASSERT_TRUE(stream.read_until("\"message\":\"END\""));
  EXPECT_EQ(stream.count("event: assistant_delta"), static_cast<std::size_t>(kPieces));
  // In order, none twice.
  long expected = 0;
  for (auto at = stream.body().find("\"delta\":\""); at != std::string::npos;
       at = stream.body().find("\"delta\":\"", at + 1)) {
    ASSERT_EQ(std::atol(stream.body().c_str() + at + 9), expected);
    ++expected;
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
