/*
 * Checks the text of the doctor report, colour codes and padding included, from one version value
 * up to the whole page. The first test feeds prepared answers straight to doctor_version_value,
 * without starting a program. The others arrange scripts in bin(), environment variables and
 * repository files, then compare what print_doctor_report wrote to the captured output. That
 * arrangement has to be finished before the report is printed, since the report reads it while
 * running.
 */
#include "repl/doctor_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_fixtures.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using fixtures::write_script;
using fixtures::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DoctorVersionValue, FormsPerProgram) {
  struct Case {
    const char* name;
    const char* program;
    support::VersionAnswer answer;
    std::string want;
  };
  // For sh the value is the first line, cut at "\r\n" but not trimmed: " GNU bash 5 \r\nmore"
  // gives " GNU bash 5 ". Silence becomes "ok", yet an empty first line stays empty. For node and
  // git the whole output is trimmed at its ends. A failed run gives "not found" even when it
  // printed something.
  const Case cases[] = {
      {"node trimmed", "node", {.ok = true, .out = " v20.1.0\n"}, "v20.1.0"},
      {"git keeps inner lines", "git", {.ok = true, .out = "git version 2\nextra\n"}, "git version 2\nextra"},
      {"node silent", "node", {.ok = true, .out = ""}, ""},
      {"sh first line untrimmed", "sh", {.ok = true, .out = " GNU bash 5 \r\nmore"}, " GNU bash 5 "},
      {"sh silent", "sh", {.ok = true, .out = ""}, "ok"},
      {"sh empty first line", "sh", {.ok = true, .out = "\nsecond"}, ""},
      {"invalid utf-8 replaced", "node", {.ok = true, .out = "v\xff"}, "v\uFFFD"},
      {"failed", "sh", {.ok = false, .out = "usage"}, "\x1b[38;5;196mnot found\x1b[0m"},
      {"not started", "git", {.start_error = "spawn git: No such file or directory"},
       "\x1b[38;5;196mnot found\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(doctor_version_value(c.program, c.answer), c.want);
  }
}

class DoctorReportTest : public fixtures::GitRepoTest {
 protected:
  void SetUp() override {
    GitRepoTest::SetUp();
    // With no git in bin() the Git row reads "not found", whatever the machine has installed.
    fs::remove(bin() / "git");
    // Values from the developer's own shell would change the credentials mark and the billing
    // label.
    env_.unset("TARVIK_AUTH_TOKEN").unset("TARVIK_API_KEY").unset("TARVIK_MODE");
  }

  std::string report() {
    auto done = print_doctor_report(out_.file(), repo(), root() / "user", runtime::WorkspaceTrust::Trusted, "tarvik-beta", "workspace-write");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    EXPECT_TRUE(done) << done.error().message;
    return out_.take();
  }
};

TEST_F(DoctorReportTest, PrintsEveryLineInOrder) {
  write_script(bin() / "node", "printf 'v20.11.1\\n'\n");
  write_script(bin() / "sh", "[ \"$1\" = --version ] && exit 2\n");  // a shell that refuses --version
  // An empty token counts as unset, but a key of one blank counts as set, so the blank alone earns
  // the "+" below.
  env_.set("TARVIK_AUTH_TOKEN", "").set("TARVIK_API_KEY", " ");
  fs::create_directories(repo() / "TARVIK.md");  // a directory counts as found
  EXPECT_EQ(report(),
            "  \x1b[1mTarvik CLI Doctor\x1b[0m\n\n"
            "  Node.js:       v20.11.1\n"
            "  Git:           \x1b[38;5;196mnot found\x1b[0m\n"
            "  Shell (sh):    \x1b[38;5;196mnot found\x1b[0m\n"
            "\n  \x1b[1mTarvik credentials:\x1b[0m\n"
            "  \x1b[38;5;46m+\x1b[0m Tarvik (API credits)\n"
            "\n  MCP servers:   0 configured\n"
            "  Active model:  tarvik-beta\n"
            "  Permission:    workspace-write\n"
            "\n  \x1b[1mWorkspace:\x1b[0m\n"
            "  TARVIK.md \x1b[38;5;46mfound\x1b[0m\n"
            "  settings.json  \x1b[38;5;240mmissing\x1b[0m\n");
}

TEST_F(DoctorReportTest, CredentialAndBillingLine) {
  struct Case {
    const char* name;
    // nullopt leaves the variable unset, while "" sets it to nothing; the report treats both as no
    // credential.
    std::optional<std::string> token, key, mode;
    std::string want;
  };
  // The billing label changes for the exact text "free"; "Free" and "free " keep the API credits
  // label.
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "  \x1b[38;5;240m-\x1b[0m Tarvik (API credits)\n"},
      {"token, free", "t", std::nullopt, "free", "  \x1b[38;5;46m+\x1b[0m Tarvik (free model)\n"},
      {"mode in other case", "t", std::nullopt, "Free", "  \x1b[38;5;46m+\x1b[0m Tarvik (API credits)\n"},
      {"mode with a blank", std::nullopt, "k", "free ", "  \x1b[38;5;46m+\x1b[0m Tarvik (API credits)\n"},
      {"both empty", "", "", std::nullopt, "  \x1b[38;5;240m-\x1b[0m Tarvik (API credits)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto apply = [&](const char* name, const std::optional<std::string>& value) {
      // Unsetting matters because the cases share one environment: "free" from the second case
      // would otherwise leak into the following ones.
      if (value) env_.set(name, *value);
      else env_.unset(name);
    };
    apply("TARVIK_AUTH_TOKEN", c.token);
    apply("TARVIK_API_KEY", c.key);
    apply("TARVIK_MODE", c.mode);
    // The text on both sides is part of the match, so no further line can slip in between the
    // heading and the MCP count.
    EXPECT_THAT(report(), HasSubstr("Tarvik credentials:\x1b[0m\n" + c.want + "\n  MCP servers:"));
  }
}

TEST_F(DoctorReportTest, CountsMcpServersAndFindsWorkspaceFiles) {
  // This one file feeds two rows: its two mcpServers keys give the count, and its presence gives
  // "found".
  write_text(repo() / ".tarvik" / "settings.json",
             R"({"mcpServers":{"a":{"command":"x"},"b":{"command":"y"}}})");
  write_text(repo() / "TARVIK.md", "# rules\n");
  const std::string text = report();
  EXPECT_THAT(text, HasSubstr("\n  MCP servers:   2 configured\n"));
  EXPECT_THAT(text, HasSubstr("  TARVIK.md \x1b[38;5;46mfound\x1b[0m\n  settings.json  \x1b[38;5;46mfound\x1b[0m\n"));
}

TEST_F(DoctorReportTest, MissingWorkspaceFilesAndSilentPrograms) {
  write_script(bin() / "node", "exit 0\n");
  write_script(bin() / "sh", "exit 0\n");
  const std::string text = report();
  // A program that succeeds silently leaves the padded label with nothing after it.
  EXPECT_THAT(text, HasSubstr("  Node.js:       \n"));
  EXPECT_THAT(text, HasSubstr("  Shell (sh):    ok\n"));
  EXPECT_THAT(text, HasSubstr("  TARVIK.md \x1b[38;5;240mmissing (run /init)\x1b[0m\n"));
}

TEST_F(DoctorReportTest, ErrorsEndTheReportAfterTheCredentials) {
  // The directory argument can carry an error, which comes back unchanged once the credentials
  // have been printed.
  auto no_cwd = print_doctor_report(out_.file(), tl::make_unexpected(CommandError{"No such file or directory"}),
                                    root() / "user", runtime::WorkspaceTrust::Trusted, "m", "prompt");
  ASSERT_FALSE(no_cwd);
  EXPECT_EQ(no_cwd.error().message, "No such file or directory");
  std::string text = out_.take();
  EXPECT_THAT(text, ::testing::EndsWith("Tarvik (API credits)\n"));

  write_text(repo() / ".tarvik" / "settings.json", "{ broken");
  // Here the directory is fine and the settings fail to parse, but the report stops at the same
  // place.
  auto bad_config = print_doctor_report(out_.file(), repo(), root() / "user", runtime::WorkspaceTrust::Trusted, "m", "prompt");
  ASSERT_FALSE(bad_config);
  EXPECT_THAT(bad_config.error().message, HasSubstr("settings.json"));
  EXPECT_THAT(out_.take(), ::testing::EndsWith("Tarvik (API credits)\n"));
}

}  // namespace
}  // namespace tarvik
