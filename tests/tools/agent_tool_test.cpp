/*
 * Drives the launch of sub-agents from the request to the files they leave behind. A request goes
 * through run_agent to a supervisor, whose run callback, on its own thread, sends a copy of its
 * job, thread name and working directory into a channel and then acts as the test asks. The tests
 * read that channel to look at the job, and end the supervisor to join the thread before they read
 * the final manifest and task file. That order matters: the view is sent before the run's outcome
 * is written.
 */
#include "tools/agent_tool.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/environment.hpp"
#include "config/execution_context.hpp"
#include "poll.hpp"
#include "support/files.hpp"
#include "support/sync.hpp"
#include "tools/subagent_supervisor.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  auto text = support::read_file(path);
  if (!text || !*text) return "<missing>";
  return **text;
}

// What a run saw on its own thread.
struct Seen {
  // Held by value, so a test can still look at the job after the run and its supervisor have
  // ended.
  AgentJob job;
  std::string thread_name;
  // An empty path here means that the run could not find a working directory.
  fs::path working_dir;
};

// A supervisor whose runs report what they saw and then do `then`.
class AgentToolTest : public ::testing::Test {
 protected:
  using Then = std::function<tl::expected<void, std::string>(const AgentJob&, const StopFlag&)>;

  // The store path is set but not created, which lets tests take its absence as proof that a
  // launch wrote nothing.
  void SetUp() override { env_.set("TARVIK_AGENT_STORE", store().string()); }

  fs::path store() const { return dir_.path() / "store"; }

  // Builds a supervisor with a fixed date and system name, so that prompts do not depend on the
  // day or the machine. An empty `then` means that the run completes normally.
  std::unique_ptr<SubagentSupervisor> supervisor(Then then = {}, std::string today = "2031-07-04") {
    // The callback copies this shared pointer instead of capturing the fixture, so the channel
    // lives as long as the callback that sends into it.
    auto seen = seen_;
    SubagentOptions options;
    options.run = [seen, then](const AgentJob& job, const StopFlag& stop) -> tl::expected<void, std::string> {
      // Linux thread names take at most 16 bytes with their terminator, so 32 is enough, and a
      // name that was not cut would not be hidden by the buffer.
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      // Sent before `then` runs, so a test can inspect a run that is still blocked or about to
      // fail. Receiving the view therefore does not mean that the result is on disk.
      seen->send(Seen{job, name, runtime::current_working_dir().value_or(fs::path())});
      if (then) return then(job, stop);
      return persist_agent_terminal_state(job.output, "completed", "  done  ", std::nullopt);
    };
    options.today = [today] { return today; };
    options.os_name = "TestOS";
    options.os_version = "9.9";
    return std::make_unique<SubagentSupervisor>(std::move(options));
  }

  // The next run's view; fails the test when none comes within the poll's
  // limit.
  Seen next_seen() {
    // Takes one view out of the channel. A test with several launches calls this once after each,
    // which keeps views and launches paired.
    auto got = seen_->recv_for(testing_support::kPollLimit);
    if (got.status != support::RecvStatus::Received) {
      ADD_FAILURE() << "no sub-agent ran";
      return Seen{};
    }
    return std::move(*got.value);
  }

  static AgentInput input(std::string description, std::string prompt) {
    AgentInput in;
    in.description = std::move(description);
    in.prompt = std::move(prompt);
    return in;
  }

  // Tests hold their supervisor in a local variable, so it ends and joins its threads before these
  // members are destroyed, even when an assertion leaves the test early.
  support::TempDir dir_ = support::TempDir::create("agent-tool").value();
  runtime::EnvOverride env_;
  std::shared_ptr<support::Channel<Seen>> seen_ = std::make_shared<support::Channel<Seen>>(64);
};

TEST_F(AgentToolTest, BlankDescriptionOrPromptCreatesNothing) {
  struct Case {
    const char* name;
    std::string description;
    std::string prompt;
    std::string expected;
  };
  // The second row breaks both rules and expects the description's message, which fixes the order
  // of the checks. The third shows that tabs and newlines count as blank too.
  const Case cases[] = {
      {"description of spaces", "   ", "do it", "description must not be empty"},
      {"empty description, blank prompt", "", " ", "description must not be empty"},
      {"blank prompt", "Fix it", "\t\n ", "prompt must not be empty"},
  };
  auto owner = supervisor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run_agent(input(c.description, c.prompt), owner.get());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.expected);
    // Validation has to come before the store directory is made, so a refused request leaves no
    // trace on disk.
    EXPECT_FALSE(fs::exists(store()));
  }
  // Ending the supervisor first joins whatever might have started, so the size check cannot miss a
  // late run.
  owner.reset();
  EXPECT_EQ(seen_->size(), 0u);
}

TEST_F(AgentToolTest, AnswersTheLaunchManifestAtOnceAndTheThreadAppendsTheResult) {
  // The run waits on this channel before it finishes, so the launch state of both files can be
  // compared without racing the terminal write.
  auto release = std::make_shared<support::Channel<int>>(1);
  auto owner = supervisor([release](const AgentJob& job, const StopFlag&) -> tl::expected<void, std::string> {
    release->recv();
    return persist_agent_terminal_state(job.output, "completed", "  All done.\n", std::nullopt);
  });
  AgentInput in = input("Fix: login issue (urgent)", "Find the bug.\nFix it.");
  // Both the spaces and the alias are resolved at launch: the manifest and the task file are
  // expected to say Explore.
  in.subagent_type = " Explorer ";
  const auto out = run_agent(in, owner.get());
  ASSERT_TRUE(out) << out.error().message;
  const Seen seen = next_seen();

  const AgentOutput& launched = seen.job.output;
  const fs::path manifest = launched.manifest_file;
  const fs::path task = launched.output_file;
  EXPECT_EQ(manifest, store() / (launched.agent_id + ".json"));
  EXPECT_EQ(task, store() / (launched.agent_id + ".md"));
  EXPECT_TRUE(launched.agent_id.starts_with("agent-"));

  // The answer is the manifest as written at launch, before the run ended.
  EXPECT_EQ(*out, read_text(manifest));
  const auto json = ordered_json::parse(*out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The vector compares order as well as content, which is why the answer is parsed as
  // ordered_json. At launch there is neither a completedAt nor an error member.
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "name", "description", "subagentType", "model", "status",
                                            "outputFile", "manifestFile", "createdAt", "startedAt"}));
  EXPECT_EQ(json["name"], "fix-login-issue-urgent");
  EXPECT_EQ(json["subagentType"], "Explore");
  EXPECT_EQ(json["model"], "ardent-summit-4-6");
  EXPECT_EQ(json["status"], "running");
  EXPECT_EQ(json["startedAt"], json["createdAt"]);
  EXPECT_EQ(out->find('\n'), 1u);  // two-space indent, one member per line
  EXPECT_NE(out->back(), '\n');

  // The whole text is built here because the final check needs it again: the result section must
  // be appended to it, not replace it. The description stays as given, while the name is its slug.
  const std::string launch_task = "# Agent Task\n\n- id: " + launched.agent_id +
                                  "\n- name: fix-login-issue-urgent\n- description: Fix: login issue (urgent)\n"
                                  "- subagent_type: Explore\n- created_at: " +
                                  launched.created_at + "\n\n## Prompt\n\nFind the bug.\nFix it.\n";
  EXPECT_EQ(read_text(task), launch_task);
  // The job gets the prompt unchanged; the final newline in the task file belongs to the file's
  // layout.
  EXPECT_EQ(seen.job.prompt, "Find the bug.\nFix it.");
  EXPECT_EQ(seen.job.allowed_tools,
            (std::set<std::string>{"read_file", "glob_search", "grep_search", "WebFetch", "WebSearch", "ToolSearch",
                                   "Skill", "StructuredOutput"}));

  // This run ignores the stop flag and waits for the channel, so the send must come before the
  // reset, or the join would wait without end.
  release->send(1);
  owner.reset();  // joins the run
  // The response was passed as "  All done.\n"; it is stored trimmed and closed with a single
  // newline.
  EXPECT_EQ(read_text(task), launch_task + "\n## Result\n\n- status: completed\n\n### Final response\n\nAll done.\n");
  const auto finished = ordered_json::parse(read_text(manifest));
  EXPECT_EQ(finished["status"], "completed");
  EXPECT_TRUE(finished.contains("completedAt"));
  EXPECT_FALSE(finished.contains("error"));
  // The terminal write must carry the launch time over and not stamp a new one.
  EXPECT_EQ(finished["startedAt"], json["startedAt"]);
}

TEST_F(AgentToolTest, TypesSelectTheirToolLists) {
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::string type;
    std::size_t tools;
  };
  // Case, outer spaces, inner spaces, underscores and a trailing Tool do not matter when a known
  // type is matched. An unknown type keeps its own trimmed name but gets the same number of tools
  // as the general one.
  const Case cases[] = {
      {"absent", std::nullopt, "general-purpose", 21},
      {"blank", "  ", "general-purpose", 21},
      {"spaces around Explorer", " Explorer ", "Explore", 8},
      {"upper case", "PLAN", "Plan", 10},
      {"trailing Tool dropped", "VerificationTool", "Verification", 12},
      {"words and underscores", "plan_agent", "Plan", 10},
      {"verify", "verify", "Verification", 12},
      {"statusline", "statusline", "statusline-setup", 7},
      {"guide", "Tarvik Guide Agent", "tarvik-guide", 9},
      {"unknown stays itself", " my-reviewer ", "my-reviewer", 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto type = agent_type_for(c.given);
    EXPECT_EQ(type.name, c.type);
    EXPECT_EQ(type.allowed_tools.size(), c.tools);
    // With Agent in none of these lists, a sub-agent is not offered the tool that would launch
    // further sub-agents.
    EXPECT_FALSE(type.allowed_tools.contains("Agent"));
  }
  // The general list is the catalogue's 24 tools less Agent and these two, which gives the 21
  // expected above.
  const auto general = agent_type_for(std::nullopt).allowed_tools;
  for (const char* left_out : {"emit_artifact", "UserApp"}) EXPECT_FALSE(general.contains(left_out)) << left_out;
}

TEST_F(AgentToolTest, NamesBecomeSlugs) {
  struct Case {
    const char* given;
    std::string slug;
  };
  // Runs of other characters become one dash, and dashes at the ends are dropped. The two bytes of
  // the UTF-8 letter are not kept, so "berblick" remains. Its literal is split because b and e are
  // hex digits and would otherwise join the escape. The last row has 36 characters and is cut to
  // 32: 26 letters and six digits.
  const Case cases[] = {
      {"My Agent!!", "my-agent"},
      {"  \xC3\x9C" "berblick  ", "berblick"},
      {"?!.", ""},
      {"a--b__c", "a-b-c"},
      {"Digits 2 and CAPS", "digits-2-and-caps"},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(slugify_agent_name(c.given), c.slug);
  }
}

TEST_F(AgentToolTest, NameModelAndPromptLineAreSettledAtLaunch) {
  struct Case {
    const char* name;
    std::optional<std::string> agent_name;
    std::optional<std::string> model;
    std::optional<std::string> type;
    std::string description;
    std::string expected_name;
    std::string expected_model;
  };
  // A name that leaves no slug gives way to the description, so "!!!" with "Review PR" becomes
  // review-pr. If the description leaves none either, the name is empty and the launch still
  // succeeds. A model is trimmed, and a blank one counts as absent.
  const Case cases[] = {
      {"given name and model", "Build Bot", "  tarvik-beta ", std::nullopt, "d", "build-bot", "tarvik-beta"},
      {"punctuation name falls back", "!!!", std::nullopt, std::nullopt, "Review PR", "review-pr",
       "ardent-summit-4-6"},
      {"blank model", std::nullopt, "   ", "my-reviewer", "x", "x", "ardent-summit-4-6"},
      {"nothing to slug", std::nullopt, std::nullopt, std::nullopt, "??", "", "ardent-summit-4-6"},
  };
  auto owner = supervisor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentInput in = input(c.description, "p");
    in.name = c.agent_name;
    in.model = c.model;
    in.subagent_type = c.type;
    ASSERT_TRUE(run_agent(in, owner.get()));
    const Seen seen = next_seen();
    EXPECT_EQ(seen.job.output.name, c.expected_name);
    EXPECT_EQ(seen.job.output.model, c.expected_model);
    const std::string type = seen.job.output.subagent_type.value_or("");
    // The instruction must be the last part of the system prompt and must quote the resolved type,
    // so an absent type appears there as general-purpose, not as a gap.
    EXPECT_EQ(seen.job.system_prompt.back(),
              "You are a background sub-agent of type `" + type +
                  "`. Work only on the delegated task, use only the tools available to you, do not ask the user "
                  "questions, and finish with a concise result.");
  }
}

// A sub-agent's prompt states the real date, not a date fixed at build time.
TEST_F(AgentToolTest, SystemPromptStatesTodaysDateAndTheSystem) {
  auto owner = supervisor({}, "2031-07-04");
  ASSERT_TRUE(run_agent(input("d", "p"), owner.get()));
  std::string prompt;
  // The loop binds to a member of the temporary view, which keeps the whole view alive until the
  // loop ends. Behind an accessor that returns a reference, that would not hold before C++23.
  for (const auto& part : next_seen().job.system_prompt) prompt += part + "\n\n";
  EXPECT_NE(prompt.find("2031-07-04"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("2026-03-31"), std::string::npos);
  // Both values come from the supervisor's options, so finding them shows that the prompt does not
  // take them from the host.
  EXPECT_NE(prompt.find("TestOS"), std::string::npos);
  EXPECT_NE(prompt.find("9.9"), std::string::npos);
}

TEST_F(AgentToolTest, FailuresOfTheRunAreRecordedAsFailed) {
  struct Case {
    const char* name;
    Then then;
    std::string error;
  };
  // A returned error is recorded word for word. An exception must not escape the thread, and its
  // own text is replaced by a fixed one, so "boom" does not reach the manifest.
  const Case cases[] = {
      {"error text", [](const AgentJob&, const StopFlag&) -> tl::expected<void, std::string> {
         return tl::make_unexpected(std::string("conversation loop exceeded the maximum number of iterations"));
       },
       "conversation loop exceeded the maximum number of iterations"},
      {"exception", [](const AgentJob&, const StopFlag&) -> tl::expected<void, std::string> {
         throw std::runtime_error("boom");
       },
       "sub-agent thread panicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = supervisor(c.then);
    ASSERT_TRUE(run_agent(input("d", "p"), owner.get()));
    const Seen seen = next_seen();
    // The view arrives before the failure is returned or thrown. Joining here makes sure that the
    // terminal write is done before the files are read.
    owner.reset();
    const auto manifest = ordered_json::parse(read_text(seen.job.output.manifest_file));
    EXPECT_EQ(manifest["status"], "failed");
    EXPECT_EQ(manifest["error"], c.error);
    EXPECT_TRUE(read_text(seen.job.output.output_file)
                    .ends_with("\n## Result\n\n- status: failed\n\n### Error\n\n" + c.error + "\n"));
  }
}

TEST_F(AgentToolTest, ProcessIsolationWithoutTheEnginesExecutableAnswersTheSpawnFailure) {
  struct Case {
    std::string isolation;
    bool thread;
  };
  // The match is exact: "process" and "subprocess" ask for a process, while a capital letter or a
  // leading space is enough to fall back to a thread. Unknown words do the same and are not
  // refused.
  const Case cases[] = {{"process", false}, {"subprocess", false}, {"Process", true}, {" process", true},
                        {"thread", true},   {"anything", true}};
  auto owner = supervisor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.isolation);
    AgentInput in = input("d", "p");
    in.isolation = c.isolation;
    const auto out = run_agent(in, owner.get());
    if (c.thread) {
      EXPECT_TRUE(out) << out.error().message;
      // Takes the view out, so that the count at the end covers just the process rows, which must
      // not have run on a thread.
      next_seen();
      continue;
    }
    ASSERT_FALSE(out);
    const std::string error =
        "failed to spawn sub-agent: current_exe failed: the path of the running executable is not known";
    EXPECT_EQ(out.error().message, error);
    // The store records the failure for whoever reads it.
    for (const auto& entry : fs::directory_iterator(store())) {
      if (entry.path().extension() != ".json") continue;
      const auto manifest = ordered_json::parse(read_text(entry.path()));
      if (manifest["status"] != "failed") continue;
      EXPECT_EQ(manifest["error"], error);
      // Removed so that the next row is checked against its own manifest and not against this one.
      fs::remove(entry.path());
    }
  }
  owner.reset();
  EXPECT_EQ(seen_->size(), 0u);
}

TEST_F(AgentToolTest, WithoutASupervisorNothingStarts) {
  const auto out = run_agent(input("d", "p"), nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "failed to spawn sub-agent: this engine does not run sub-agents");
  // The missing supervisor is noticed before anything is written. The failed process launch above
  // differs: it leaves a failed manifest behind.
  EXPECT_FALSE(fs::exists(store()));
}

// A sub-agent started in a hosted turn works in that turn's workspace, not
// in the process's working directory.
TEST_F(AgentToolTest, ASubagentCarriesTheHostedContextOfItsTurn) {
  const fs::path tenant = dir_.path() / "tenant" / "ws";
  fs::create_directories(tenant);
  auto owner = supervisor();
  {
    // The scope closes right after the launch, perhaps before the new thread has looked at its
    // directory. The context therefore has to be captured at launch and entered again on that
    // thread.
    auto hosted = runtime::enter_hosted_execution_context(runtime::HostedExecutionContext{tenant, {}, {}, {}});
    ASSERT_TRUE(run_agent(input("d", "p"), owner.get()));
  }
  EXPECT_EQ(next_seen().working_dir, tenant);

  // The same supervisor is used without a hosted context, which shows that the earlier one
  // belonged to its launch and did not stay with the supervisor.
  ASSERT_TRUE(run_agent(input("d", "p"), owner.get()));
  EXPECT_EQ(next_seen().working_dir, runtime::process_working_dir().value());
}

// Linux refuses a thread name longer than 15 bytes instead of shortening it, so without the cut
// the thread would not get the name at all. A name of exactly 15 bytes must pass whole.
TEST(PlatformThreadName, CutTo15Bytes) {
  EXPECT_EQ(platform_thread_name("tarvik-agent-agent-1767225600000000000"), "tarvik-agent-ag");
  EXPECT_EQ(platform_thread_name("short"), "short");
  EXPECT_EQ(platform_thread_name("exactly-15-byte"), "exactly-15-byte");
}

TEST_F(AgentToolTest, TheThreadIsNamedWithinThePlatformLimit) {
  auto owner = supervisor();
  ASSERT_TRUE(run_agent(input("d", "p"), owner.get()));
  EXPECT_EQ(next_seen().thread_name, "tarvik-agent-ag");
}

// The supervisor's end stops a running sub-agent and waits for its thread:
// nothing the run uses is freed under it, and the store records why it ended.
TEST_F(AgentToolTest, ShutdownStopsAndJoinsARunningSubagent) {
  // The run reads this through a reference. If the supervisor ended without waiting, the release
  // further down would free it in the middle of the sum.
  auto in_use = std::make_unique<std::vector<int>>(1000, 7);
  std::atomic<bool> returned{false};
  // Capturing by reference works here because the supervisor is declared after what it refers to:
  // on an early return it is destroyed first and joins the thread.
  auto owner = supervisor([&](const AgentJob&, const StopFlag& stop) -> tl::expected<void, std::string> {
    while (!stop.load()) std::this_thread::sleep_for(5ms);
    // Work still under way when the stop arrives.
    std::this_thread::sleep_for(100ms);
    int sum = 0;
    for (int v : *in_use) sum += v;
    // The sum of 1000 sevens is 7000, so the flag becomes true only if the data was still intact
    // after the stop and the delay.
    returned.store(sum == 7000);
    return tl::make_unexpected(std::string(kSubagentStoppedText));
  });
  ASSERT_TRUE(run_agent(input("d", "p"), owner.get()));
  // Waiting for the view makes sure that the run has begun, so the reset meets a running sub-agent
  // and not one still to start.
  const Seen seen = next_seen();
  owner.reset();
  EXPECT_TRUE(returned.load());
  in_use.reset();

  const auto manifest = ordered_json::parse(read_text(seen.job.output.manifest_file));
  EXPECT_EQ(manifest["status"], "failed");
  EXPECT_EQ(manifest["error"], "sub-agent stopped: the engine shut down");
}

TEST_F(AgentToolTest, NoSubagentStartsOnceShutDown) {
  auto owner = supervisor();
  // Called directly so that the supervisor object still exists: the launch has to be refused by
  // its state, and the refusal carries the stop text behind the usual spawn prefix.
  owner->shutdown();
  const auto out = run_agent(input("d", "p"), owner.get());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "failed to spawn sub-agent: sub-agent stopped: the engine shut down");
}

}  // namespace
}  // namespace tools
