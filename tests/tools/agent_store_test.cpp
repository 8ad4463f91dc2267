/*
 * Checks where the agent store directory is found and how the end of an agent is recorded in it.
 * The fixture points the store variable at a path inside a fresh temporary directory. One test
 * drops that setting to see the default path, the other writes a manifest and then compares both
 * files on disk after a failed and a successful terminal write.
 */
#include "tools/agent_store.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/environment.hpp"
#include "config/execution_context.hpp"
#include "support/files.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The result is unwrapped twice, because both the outer result and the inner value can be empty.
// Either case gives a marker text, so a comparison fails readably instead of dereferencing
// nothing.
std::string read_text(const fs::path& path) {
  auto text = support::read_file(path);
  if (!text || !*text) return "<missing>";
  return **text;
}

class AgentStoreTest : public ::testing::Test {
 protected:
  // The directory is named here but not created; a test that needs it on disk creates it.
  void SetUp() override { env_.set("TARVIK_AGENT_STORE", store().string()); }
  fs::path store() const { return dir_.path() / "store"; }

  support::TempDir dir_ = support::TempDir::create("agent-store").value();
  runtime::EnvOverride env_;
};

TEST_F(AgentStoreTest, StoreLiesTwoLevelsAboveTheWorkingDirectory) {
  env_.unset("TARVIK_AGENT_STORE");
  struct Case {
    const char* working_dir;
    const char* store;
  };
  // The first path loses repo and work. From /home a second step up is not possible, and the store
  // is then expected in /home itself.
  const Case cases[] = {
      {"/home/u/work/repo", "/home/u/.tarvik-agents"},
      {"/home/u", "/.tarvik-agents"},
      {"/home", "/home/.tarvik-agents"},
      {"/", "/.tarvik-agents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.working_dir);
    auto hosted = runtime::enter_hosted_execution_context(runtime::HostedExecutionContext{c.working_dir, {}, {}, {}});
    EXPECT_EQ(agent_store_dir(), fs::path(c.store));
  }
  runtime::EnvOverride empty;
  empty.set("TARVIK_AGENT_STORE", "");
  EXPECT_EQ(agent_store_dir(), fs::path());
}

TEST_F(AgentStoreTest, TerminalWriteNeedsTheTaskFile) {
  fs::create_directories(store());
  AgentOutput output;
  output.agent_id = "agent-1";
  output.status = "running";
  output.output_file = store() / "agent-1.md";
  output.manifest_file = store() / "agent-1.json";
  output.created_at = "1";
  ASSERT_TRUE(write_agent_manifest(output));
  const std::string launch = read_text(output.manifest_file);

  // The task file was not created yet, so the call must fail before it touches the manifest, which
  // still has to read as it did at launch.
  const auto missing = persist_agent_terminal_state(output, "completed", "x", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_text(output.manifest_file), launch);

  // An error of white space is kept in the manifest but gives no section.
  ASSERT_TRUE(support::write_file_atomic(output.output_file, "task\n"));
  ASSERT_TRUE(persist_agent_terminal_state(output, "failed", std::nullopt, std::string("  ")));
  EXPECT_EQ(read_text(output.output_file), "task\n\n## Result\n\n- status: failed\n");
  EXPECT_EQ(ordered_json::parse(read_text(output.manifest_file))["error"], "  ");
}

}  // namespace
}  // namespace tools
