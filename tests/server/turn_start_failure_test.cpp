// A turn that cannot start says why, to the session's client and on the
// server's standard error.

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "poll.hpp"
#include "support/files.hpp"
#include "turn_fixture.hpp"

namespace {

using json = nlohmann::json;
using server_test::StreamReader;

class TurnStartFailure : public server_test::TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    env_.set("TARVIK_CONFIG_HOME", home_.string()).set("HOME", home_.string());
  }
};

// The server's own settings file is broken (written over by hand while the
// server runs, say): every turn fails, and the failure carries what the
// loader said, in the session's events as on standard error.
TEST_F(TurnStartFailure, ServerSettingsThatDoNotLoadFailTheTurnWithTheLoadersMessage) {
  for (const bool is_hosted : {false, true}) {
    SCOPED_TRACE(is_hosted ? "hosted" : "local");
    if (is_hosted) hosted();
    auto gw = start_gateway(json::array({json{{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", "hi"}}}}}}));
    ASSERT_TRUE(support::write_file_atomic(home_ / "settings.json", "{\"theme\": "));
    start();
    std::string user = "owner";
    httplib::Headers headers;
    if (is_hosted) {
      auto made = server_->state().store().create_user("Ada");
      ASSERT_TRUE(made);
      user = made->first;
      headers = {{"Authorization", "Bearer " + made->second}};
    }
    give_key(user, *gw);
    if (HasFatalFailure()) return;
    auto c = client();
    auto created = c.Post("/sessions", headers, R"({"cwd":"/"})", "application/json");
    ASSERT_TRUE(created && created->status == 201);
    const std::string id = json::parse(created->body)["session_id"];
    StreamReader events(server_->port(), "/sessions/" + id + "/events", headers);
    ASSERT_TRUE(events.wait_for("event: snapshot"));

    testing::internal::CaptureStderr();
    auto sent = c.Post("/sessions/" + id + "/message", headers, json{{"message", "hello"}}.dump(), "application/json");
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, 202);
    json detail;
    EXPECT_TRUE(testing_support::poll_until([&] {
      auto got = c.Get("/sessions/" + id, headers);
      if (!got || got->status != 200) return false;
      detail = json::parse(got->body);
      return detail["status"] != "running";
    }));
    EXPECT_TRUE(events.wait_for("\"phase\":\"failed\""));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(detail["status"], "failed") << detail.dump();
    const std::string text = events.text();
    const auto failed = text.find("\"phase\":\"failed\"");
    ASSERT_NE(failed, std::string::npos) << text;
    EXPECT_NE(text.find("settings.json", text.rfind("event:", failed)), std::string::npos) << text;
    EXPECT_NE(err.find("settings.json"), std::string::npos) << err;
    // Nothing was asked of the model.
    EXPECT_TRUE(gw->requests().empty());

    server_.reset();
    std::filesystem::remove(home_ / "settings.json");
  }
}

}  // namespace
