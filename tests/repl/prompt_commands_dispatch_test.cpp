// The extension, prompt, dev and version commands reached through the
// REPL's dispatch, against the stand-in gateway.
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_fixtures.hpp"
#include "live_cli_fixture.hpp"

namespace tarvik {
namespace {

using fixtures::text_reply;
using nlohmann::json;
using ::testing::HasSubstr;

// The clock is pinned to this second count, so elapsed times and the time in a saved file's name
// can be matched as literal text.
constexpr std::int64_t kNow = 1767225660;

class PromptCommandsDispatchTest : public fixtures::LiveCliTest {
 protected:
  // One instant is given in two units: the first value is the second times a thousand. Keep both
  // derived from kNow, or output built from one would disagree with output built from the other.
  PromptCommandsDispatchTest() { clock_ = {kNow * 1000, kNow}; }

  // The base options stay in force and just the build facts and the program search path are
  // replaced. The version report carries no final newline; the command adds it when printing.
  ReplOptions options() override {
    ReplOptions o = LiveCliTest::options();
    o.version_report = "Tarvik CLI\n  Version          9.9.9";
    o.about = {"9.9.9", "2026-01-02", "abc1234", "x86_64-unknown-linux-gnu"};
    // No npx or npm to be found.
    o.search_path = (gateway_.root() / "empty-bin").string();
    return o;
  }
};

// Planning is a one-off request: the model is asked, but neither the question nor the plan enters
// the session.
TEST_F(PromptCommandsDispatchTest, UltraplanShowsItsProgressAndLeavesTheConversationAlone) {
  auto cli = started({text_reply("Plan line one\nthen more")});
  auto saved = dispatch(cli, "/ultraplan ship it");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(*saved);
  // The whole output is compared, so the order of the progress lines matters. Step 2 quotes the
  // first line of the reply, while the closing text carries the full plan.
  EXPECT_EQ(out_.text(),
            "🧭 Ultraplan status · planning started · current step pending · phase planning started · task: ship it\n"
            "… Ultraplan status · current step 1 · phase analyzing request · task: ship it\n"
            "… Ultraplan status · current step 2 · phase drafting final plan · Plan line one\n"
            "✔ Ultraplan status · completed · 0s elapsed · 2 steps total\n"
            "Plan line one\nthen more\n");
  EXPECT_TRUE(cli.runtime().session().messages.empty());
  const auto bodies = request_json();
  // The two steps shown are progress labels, not two calls: a single request reaches the gateway.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0].dump(), HasSubstr("You are /ultraplan. Produce a deep multi-step execution plan for ship it."));
  // Tools are offered to the planning prompt.
  EXPECT_TRUE(bodies[0].contains("tools"));
}

TEST_F(PromptCommandsDispatchTest, AFailedUltraplanShowsTheFailureAndEndsWithIt) {
  auto cli = started({R"({"kind":"error","status":400,"message":"bad plan"})"});
  auto saved = dispatch(cli, "/ultraplan");
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message, HasSubstr("bad plan"));
  // With no argument the task falls back to this phrase. text() does not drain the capture, so the
  // next check still finds the failure line.
  EXPECT_THAT(out_.text(), HasSubstr("task: the current repo work\n"));
  EXPECT_THAT(out_.text(), HasSubstr("✘ Ultraplan status · failed · 0s elapsed · "));
}

// Unlike the planning command, these two go through the session. Each turn adds two messages,
// giving 2 after the first and 4 after the second. Both are reached through short aliases.
TEST_F(PromptCommandsDispatchTest, TranslateAndDiagramRunAsTurnsOfTheConversation) {
  auto cli = started({text_reply("Hola"), text_reply("```mermaid\ngraph TD\n  A-->B\n```")});
  auto translated = dispatch(cli, "/tr Spanish Hello");
  ASSERT_TRUE(translated) << translated.error().message;
  EXPECT_FALSE(*translated);
  ASSERT_EQ(cli.runtime().session().messages.size(), 2u);

  auto drawn = dispatch(cli, "/mermaid login flow");
  ASSERT_TRUE(drawn) << drawn.error().message;
  EXPECT_EQ(cli.runtime().session().messages.size(), 4u);
  const auto file = workspace() / fmt::format("diagram-{}.mmd", kNow);
  // The fence lines and the newline before the closing fence are left out of the file.
  EXPECT_EQ(support::read_file(file).value().value_or(""), "graph TD\n  A-->B");
  EXPECT_THAT(out_.text(), HasSubstr(fmt::format("\n  Diagram saved: diagram-{}.mmd\n", kNow)));

  const auto bodies = request_json();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_THAT(bodies[0].dump(), HasSubstr("Translate the following text to Spanish."));
  EXPECT_THAT(bodies[1].dump(), HasSubstr("Generate a Mermaid diagram for: login flow"));
}

TEST_F(PromptCommandsDispatchTest, ExtensionCommandsRebuildTheRuntimeOnlyAfterAChange) {
  auto cli = started({});
  // This pointer is compared for its address and never dereferenced, so it does not matter whether
  // the runtime it named still exists after a rebuild.
  const ReplRuntime* before = &cli.runtime();
  auto listed = dispatch(cli, "/agents");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_FALSE(*listed);
  EXPECT_EQ(&cli.runtime(), before);

  // The extra spaces before the subcommand check that dispatch skips them.
  auto created = dispatch(cli, "/agents   create reviewer");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_FALSE(*created);
  EXPECT_NE(&cli.runtime(), before);

  ASSERT_TRUE(dispatch(cli, "/mcp add files npx fs-server --root ."));
  ASSERT_TRUE(dispatch(cli, "/mcp"));
  // The words after the server name come back joined as one command line.
  EXPECT_THAT(out_.text(), HasSubstr("  \x1b[38;5;45mfiles\x1b[0m\n    Transport:  stdio\n"
                                     "    Command:    npx fs-server --root .\n    Source:     project\n"));
  ASSERT_TRUE(dispatch(cli, "/plugins"));
  EXPECT_THAT(out_.text(), HasSubstr("Plugins"));
}

TEST_F(PromptCommandsDispatchTest, VersionDevAndAddDirAnswerWithoutTheModel) {
  auto cli = started({});
  ASSERT_TRUE(dispatch(cli, "/version"));
  EXPECT_EQ(out_.text(), "Tarvik CLI\n  Version          9.9.9\n");
  // /about shows the same build facts, not "unknown".
  ASSERT_TRUE(dispatch(cli, "/about"));
  EXPECT_THAT(out_.text(), HasSubstr("  Version       9.9.9\n  Build date    2026-01-02\n  Git SHA       abc1234\n"
                                     "  Target        x86_64-unknown-linux-gnu\n"));

  ASSERT_TRUE(dispatch(cli, "/browser status"));
  EXPECT_THAT(out_.text(), HasSubstr("  Playwright:  not installed\n  MCP server:  not installed\n"));

  ASSERT_TRUE(dispatch(cli, "/add-directory nowhere"));
  EXPECT_THAT(out_.text(), HasSubstr("  Not a directory: nowhere\n"));
  ASSERT_TRUE(dispatch(cli, "/kb"));
  EXPECT_THAT(out_.text(), HasSubstr("  Usage: /knowledge <query>\n"));
  // The gateway was given no replies, and this confirms that none of the commands above asked for
  // one. The bad directory and the missing query are answered with printed text and a successful
  // result.
  EXPECT_TRUE(request_bodies().empty());
  EXPECT_TRUE(err_.text().empty()) << err_.text();
}

}  // namespace
}  // namespace tarvik
