// What happens to a session's channel after its turn, over real HTTP
// against the stand-in gateway.
#include <chrono>

#include <nlohmann/json.hpp>

#include "poll.hpp"
#include "turn_fixture.hpp"

namespace server_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class TurnChannel : public TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    env_.set("TARVIK_CONFIG_HOME", home_.string()).set("HOME", home_.string());
  }

  std::string new_session() {
    auto created = client().Post("/sessions", R"({"cwd":"/"})", "application/json");
    EXPECT_TRUE(created && created->status == 201);
    return json::parse(created->body)["session_id"];
  }

  void send(const std::string& id) {
    auto accepted = client().Post("/sessions/" + id + "/message", json{{"message", "hi"}}.dump(), "application/json");
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->status, 202) << accepted->body;
  }
};

TEST_F(TurnChannel, TheChannelLingersWithoutHoldingTheTurnsWorker) {
  const json reply{{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", "hello"}}}}};
  auto gw = start_gateway(json::array({reply, reply}));
  auto o = options();
  o.turn_workers = 1;
  start(o);
  give_key("owner", *gw);
  std::filesystem::create_directories(workspace("owner"));
  const std::string first = new_session();
  const std::string second = new_session();
  StreamReader first_events(server_->port(), "/sessions/" + first + "/events");
  StreamReader second_events(server_->port(), "/sessions/" + second + "/events");
  ASSERT_TRUE(first_events.wait_for("event: snapshot"));
  ASSERT_TRUE(second_events.wait_for("event: snapshot"));

  send(first);
  ASSERT_TRUE(first_events.wait_for("\"phase\":\"completed\"")) << first_events.text();
  // The only worker is free as soon as the first turn has reported: the
  // second asks the model while the first channel still lingers (seconds),
  // where a worker that waited the linger out would start it only after the
  // channel had gone.
  send(second);
  ASSERT_TRUE(testing_support::poll_until([&] { return gw->requests().size() >= 2; }));
  EXPECT_FALSE(first_events.wait_ended(0ms)) << first_events.text();
  ASSERT_TRUE(second_events.wait_for("\"phase\":\"completed\"")) << second_events.text();
  // The first channel still goes a little after its turn, ending its stream.
  EXPECT_TRUE(first_events.wait_ended());
}

// A turn's clean-up lets go of the session's channel just as the next turn
// is admitted: the next turn marks the session running and takes the
// channel, and the clean-up may have looked at the session before that
// mark. Whatever it saw, a channel a turn holds stays the one new streams
// join, so they follow that turn; once nothing holds it, it goes.
TEST_F(TurnChannel, AChannelATurnHoldsIsNotLetGoUnderIt) {
  start();
  const auto& state = server_->state();
  const std::string id = new_session();
  const std::string path = "/sessions/" + id + "/events";
  for (const bool seen_running : {false, true}) {
    SCOPED_TRACE(seen_running ? "the session seen running" : "the session seen before the turn's mark");
    server::EventSender turn = state.broadcaster_for(id);
    if (seen_running) {
      ASSERT_TRUE(state.mark_running(id, 7));
    }
    state.drop_idle_broadcaster(id);
    EXPECT_EQ(state.sweep_broadcasters().first, 0u);
    EXPECT_EQ(state.broadcaster_for(id), turn);

    StreamReader watcher(server_->port(), path);
    ASSERT_TRUE(watcher.wait_for("event: snapshot"));
    turn->publish({id, "C", server::AssistantDeltaEvent{"published by the turn"}});
    EXPECT_TRUE(watcher.wait_for("published by the turn")) << watcher.text();

    state.release_running(id, 7);
    const std::weak_ptr<server::EventChannel> held = turn;
    turn.reset();
    state.drop_idle_broadcaster(id);
    EXPECT_TRUE(held.expired());
    EXPECT_TRUE(watcher.wait_ended()) << watcher.text();
  }
}

}  // namespace
}  // namespace server_test
