/*
 * Exercises the interaction tools through their entry points: a user message with time stamp and
 * attachments, the structured output echo, the app call that depends on a configured key, and a
 * cancellable sleep. The message tests share a fixture whose temp directory holds the attachments
 * and a fake `date` program; PATH decides which `date` is found, and a marker file shows whether
 * the fake one ran. Results are JSON text, compared byte for byte where layout matters and parsed
 * where only values do. The sleep tests put a cancel scope round the call and check elapsed time
 * and error text.
 */
#include "tools/interaction_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "exec/bash.hpp"
#include "poll.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"

namespace {

namespace fs = std::filesystem;
using tools::BriefInput;
using Paths = std::optional<std::vector<std::string>>;

// ASSERT_TRUE needs a void function and returns from this helper only, so after a failed write the
// calling test runs on with the failure recorded.
void write_file(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(support::write_file_atomic(path, text, {.mode = mode, .create_parents = true}));
}

class InteractionToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("interaction-test");
    ASSERT_TRUE(dir);
    temp_.emplace(std::move(*dir));
    // Made canonical because resolved attachments come back with links followed; if the temp
    // directory itself lay behind a link, the path comparisons below would fail.
    base_ = fs::canonical(temp_->path());
  }

  // A `date` on a private PATH that leaves a marker when it runs.
  fs::path fake_date(const std::string& body) {
    const fs::path bin = base_ / "bin";
    // The script uses shell builtins only: PATH may hold nothing but this directory, so a command
    // such as `touch` would not be found. `: >` creates the marker, and mode 0755 lets the file be
    // executed.
    write_file(bin / "date", "#!/bin/sh\n: > '" + (base_ / "date-ran").string() + "'\n" + body, 0755);
    return bin;
  }
  bool date_ran() const { return fs::exists(base_ / "date-ran"); }

  // On failure the error text is recorded and "null" is parsed in place of a result, so this
  // helper returns JSON null instead of throwing.
  nlohmann::json send(std::string message, Paths attachments = std::nullopt) {
    auto out = tools::run_send_user_message(BriefInput{std::move(message), std::move(attachments)});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return nlohmann::json::parse(out.value_or("null"));
  }

  // Optional because creating the directory can fail, and SetUp can report that with ASSERT where
  // a member initializer could not.
  std::optional<support::TempDir> temp_;
  fs::path base_;
  // Members are destroyed in reverse order, so this goes first, while the directory that PATH may
  // name still exists.
  testing_support::EnvScope env_;
};

TEST_F(InteractionToolsTest, BlankMessageFailsBeforeAnythingRuns) {
  env_.set("PATH", fake_date("echo 2030-01-01T00:00:00Z\n").string());
  // The input has two faults, a blank message and a missing attachment. Getting the message error
  // and no marker pins the order: the message is checked before attachments are resolved and
  // before `date` starts.
  auto out = tools::run_send_user_message(BriefInput{" \t\n ", Paths{{"/no/such/file"}}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "message must not be empty");
  EXPECT_FALSE(date_ran());
}

TEST_F(InteractionToolsTest, MessageLayoutWithStampFromDate) {
  env_.set("PATH", fake_date("echo '  2030-01-01T00:00:00Z  '\n").string());
  // The message keeps its surrounding blanks while the stamp loses the ones `date` printed. The
  // exact text also pins the two-space indent and the member order, which is not alphabetical.
  EXPECT_EQ(tools::run_send_user_message(BriefInput{" hi ", std::nullopt}).value(),
            "{\n  \"message\": \" hi \",\n  \"attachments\": null,\n  \"sentAt\": \"2030-01-01T00:00:00Z\"\n}");
  EXPECT_TRUE(date_ran());
  // An empty list stays an empty array, distinct from the null that an absent list gives.
  EXPECT_EQ(send("hi", Paths{std::vector<std::string>{}})["attachments"], nlohmann::json::array());
}

TEST_F(InteractionToolsTest, StampFallsBackToEpochSecondsWhenDateFailsOrIsMissing) {
  const std::regex digits("[1-9][0-9]*");
  // Text printed by a `date` that exits with status 3 must not end up as the stamp.
  env_.set("PATH", fake_date("echo nonsense; exit 3\n").string());
  const std::string failed = send("hi")["sentAt"];
  EXPECT_TRUE(std::regex_match(failed, digits)) << failed;

  env_.set("PATH", "/nonexistent");
  const std::string missing = send("hi")["sentAt"];
  EXPECT_TRUE(std::regex_match(missing, digits)) << missing;
}

TEST_F(InteractionToolsTest, RealDateGivesUtcStamp) {
  const std::string stamp = send("hi")["sentAt"];
  // PATH is left alone here, so the machine's own `date` answers. The digits-only fallback does
  // not fit this pattern, so it cannot pass for a real stamp.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stamp;
}

TEST_F(InteractionToolsTest, AttachmentsResolveToCanonicalTargets) {
  // Five bytes, against the three that the loop below writes elsewhere, so the size reported for
  // pic.png must be that of its target.
  write_file(base_ / "data.bin", "12345");
  fs::create_symlink(base_ / "data.bin", base_ / "pic.png");
  // Dangles for now; its target photo.JPEG is created by the loop below.
  fs::create_symlink(base_ / "photo.JPEG", base_ / "link.txt");
  struct Case {
    const char* name;
    std::string file;
    fs::path canonical;  // empty: the file itself
    bool image;
  };
  const Case cases[] = {
      {"upper-case image extension", "photo.JPEG", {}, true},
      {"svg", "drawing.svg", {}, true},
      {"plain text", "notes.txt", {}, false},
      {"last extension counts", "archive.tar.gz", {}, false},
      {"no extension", "Makefile", {}, false},
      {"leading dot only", ".bashrc", {}, false},
      {"trailing dot", "shot.", {}, false},
      {"target's extension counts", "pic.png", base_ / "data.bin", false},
      {"link to an image", "link.txt", base_ / "photo.JPEG", true},
  };
  for (const auto& c : cases) {
    // `exists` follows links and is false for a dangling one, hence the second check. photo.JPEG
    // is the first case, so link.txt already resolves when its turn comes.
    if (!fs::exists(base_ / c.file) && !fs::is_symlink(base_ / c.file)) write_file(base_ / c.file, "abc");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = tools::resolve_attachment((base_ / c.file).string());
    ASSERT_TRUE(resolved) << resolved.error().message;
    const fs::path expected = c.canonical.empty() ? base_ / c.file : c.canonical;
    EXPECT_EQ(*resolved, (tools::ResolvedAttachment{expected.string(), fs::file_size(expected), c.image}));
  }
}

TEST_F(InteractionToolsTest, RelativeAttachmentAndDirectoryPass) {
  write_file(base_ / "sub" / "a.gif", "GIF89a");
  const fs::path before = fs::current_path();
  fs::current_path(base_);
  auto relative = tools::resolve_attachment("sub/../sub/a.gif");
  // The working directory belongs to the whole process, so it is put back before an ASSERT can
  // leave the test early.
  fs::current_path(before);
  ASSERT_TRUE(relative);
  // 6 is the length of "GIF89a"; the expected path is absolute and has no ".." left in it.
  EXPECT_EQ(*relative, (tools::ResolvedAttachment{(base_ / "sub" / "a.gif").string(), 6, true}));

  auto dir = tools::resolve_attachment((base_ / "sub").string());
  ASSERT_TRUE(dir);
  // The size is not compared, since what a directory reports depends on the file system.
  EXPECT_EQ(dir->path, (base_ / "sub").string());
  EXPECT_FALSE(dir->is_image);
}

TEST_F(InteractionToolsTest, FirstFailingAttachmentEndsTheCall) {
  write_file(base_ / "ok.txt", "x");
  auto out = tools::run_send_user_message(
      BriefInput{"hi", Paths{{(base_ / "ok.txt").string(), (base_ / "missing.txt").string(), "/also/missing"}}});
  ASSERT_FALSE(out);
  // Two attachments are missing but one error comes back, and its text does not say which path
  // failed.
  EXPECT_EQ(out.error().message, "No such file or directory (os error 2)");

  const auto good = send("hi", Paths{{(base_ / "ok.txt").string()}});
  // The path is spliced into the JSON text without escaping, which holds as long as the temp path
  // has no quote or backslash.
  EXPECT_EQ(good["attachments"], nlohmann::json::parse(
                                     R"([{"path": ")" + (base_ / "ok.txt").string() + R"(", "size": 1, "isImage": false}])"));
}

TEST(StructuredOutput, EchoesObjectWithSortedMembers) {
  auto input = support::decode_text<tools::StructuredOutputInput>(R"({"z": 1, "a": {"y": [], "b": null}})");
  ASSERT_TRUE(input);
  // Members arrive as z, a and y, b and leave as a, z and b, y, so sorting applies at the nested
  // level too.
  EXPECT_EQ(tools::run_structured_output(std::move(*input)).value(),
            "{\n"
            "  \"data\": \"Structured output provided successfully\",\n"
            "  \"structured_output\": {\n"
            "    \"a\": {\n"
            "      \"b\": null,\n"
            "      \"y\": []\n"
            "    },\n"
            "    \"z\": 1\n"
            "  }\n"
            "}");
  EXPECT_EQ(tools::run_structured_output({}).value(),
            "{\n  \"data\": \"Structured output provided successfully\",\n  \"structured_output\": {}\n}");
}

TEST(UserApp, ReportsKeyPresenceOnly) {
  testing_support::EnvScope env;
  // Both variables are cleared so that a key in the developer's own environment cannot change the
  // first result.
  env.unset("COMPOSIO_API_KEY").unset("TARVIK_COMPOSIO_KEY");
  // An action that is not a string, here 7, is reported as "unknown", the same as a missing one in
  // the last case.
  const auto input = nlohmann::json::parse(R"({"app": "gmail", "action": 7})");
  EXPECT_EQ(tools::run_user_app(input).value(),
            "{\n"
            "  \"help\": \"Run /app to learn how to connect apps. Set COMPOSIO_API_KEY or TARVIK_COMPOSIO_KEY to "
            "enable app integrations.\",\n"
            "  \"message\": \"Cannot execute gmail.unknown — no Composio API key configured.\",\n"
            "  \"status\": \"no_api_key\"\n"
            "}");

  env.set("COMPOSIO_API_KEY", "");
  const auto pending = nlohmann::json::parse(tools::run_user_app(input).value());
  EXPECT_EQ(pending, nlohmann::json::parse(R"({
      "action": "unknown", "app": "gmail", "message": "UserApp tool called: gmail.unknown", "params": null,
      "status": "composio_pending",
      "note": "Composio integration pending full SDK wiring. The API key is configured and the tool is ready for activation."})"));

  // The second variable is enough by itself. Without app and action both names become "unknown",
  // while params pass through unchanged.
  env.unset("COMPOSIO_API_KEY").set("TARVIK_COMPOSIO_KEY", "k");
  const auto with_params =
      nlohmann::json::parse(tools::run_user_app(nlohmann::json::parse(R"({"params": [1, {"q": "x"}]})")).value());
  EXPECT_EQ(with_params["params"], nlohmann::json::parse(R"([1, {"q": "x"}])"));
  EXPECT_EQ(with_params["message"], "UserApp tool called: unknown.unknown");
}

TEST(Sleep, BlocksForTheDurationAndReports) {
  EXPECT_EQ(tools::run_sleep(0).value(), "{\n  \"duration_ms\": 0,\n  \"message\": \"Slept for 0ms\"\n}");
  const auto start = std::chrono::steady_clock::now();
  const auto out = nlohmann::json::parse(tools::run_sleep(1050).value());
  // Only a lower bound is checked, because a loaded machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1050));
  EXPECT_EQ(out["message"], "Slept for 1050ms");
}

TEST(Sleep, ACancelEndsEvenTheLongestWaitAtOnce) {
  // The largest duration the input admits: it must neither overflow the
  // clock (and return at once as if slept) nor hold the thread for good.
  std::atomic<bool> cancelled{false};
  runtime::CommandCancelScope scope([&cancelled] { return cancelled.load(); });
  // Timed from before the canceller starts: its 200 ms may begin before a
  // starved thread takes its next step.
  const auto start = std::chrono::steady_clock::now();
  std::thread canceller([&cancelled] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled = true;
  });
  const auto out = tools::run_sleep(std::numeric_limits<std::uint64_t>::max());
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: leaving the test with a joinable std::thread would terminate
  // the process.
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("Sleep cancelled after ")) << out.error().message;
  EXPECT_GE(took, std::chrono::milliseconds(200));
  // Not for good.
  EXPECT_LT(took, testing_support::kPollLimit);
}

TEST(Sleep, OutsideACancelScopeSleepsInFull) {
  // A scope that ended no longer reaches the thread's next sleep.
  {
    // The predicate is true from the start, so this sleep fails; the closing brace then ends the
    // scope before the 60 ms sleep begins.
    runtime::CommandCancelScope scope([] { return true; });
    ASSERT_FALSE(tools::run_sleep(50));
  }
  const auto out = tools::run_sleep(60);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(nlohmann::json::parse(*out)["message"], "Slept for 60ms");
}

}  // namespace
