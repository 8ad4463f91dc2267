// Front-end message throughput on one core: UiEvent writing (a stream of
// text deltas, the bulk of what a reply sends, and a mix of every event) into
// one reused buffer and into a fresh string per event, beside building the
// same delta as a JSON tree; Action reading; and the router's classification
// of a prompt.
//
//   events_bench [N]      events per writing run (default 1000000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "delta_text.hpp"

#include <nlohmann/json.hpp>

#include "events/action.hpp"
#include "events/ui_event.hpp"
#include "orchestrator/router.hpp"
#include "support/json_write.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The steady clock never steps backwards, so a change of the system time during a run cannot
// distort a figure.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One to four words: delta_piece adds (seed >> 16) % 4 to the minimum of 1. It advances `seed`
// through the reference, so successive calls give different pieces.
std::string piece(unsigned& seed) { return bench::delta_piece(seed, 1, 4); }

// Builds the pool ahead of the timed loops, so generating text costs the measured runs nothing.
// The fixed seed makes the 4096 events the same in every run of the program.
std::vector<events::UiEvent> deltas() {
  std::vector<events::UiEvent> out;
  unsigned seed = 7;
  for (int i = 0; i < 4096; ++i) out.push_back(events::StreamDelta{"agent-1", piece(seed)});
  return out;
}

// One event of each kind listed, with nested lists, absent optionals and text that needs escaping,
// so the mix run reaches more than the plain string path. The printed label in main states the
// count of 25 as a literal and has to follow any change to this list.
std::vector<events::UiEvent> every_kind() {
  using namespace events;
  // The 2 and 1 agree with the hunk below, which holds two Added lines and one Removed line beside
  // its Context line.
  DiffInfo diff{"src/main.cpp", 2, 1, {DiffHunk{10, 10, {{DiffLineKind::Context, "int main() {"},
                                                         {DiffLineKind::Removed, "  return 1;"},
                                                         {DiffLineKind::Added, "  run();"},
                                                         {DiffLineKind::Added, "  return 0;"}}}}};
  // Used twice in the ToolCallsUpdate below, as `row` is in the SidebarUpdate, so that those
  // arrays hold more than one element.
  ToolCallSnapshot call{"toolu_1", "bash", "executing", "{\"command\":\"ls -la\"}", false, false, 12, std::nullopt,
                        false};
  nlohmann::json row = {{"agentId", "agent-1"}, {"agentType", "Primary"}, {"status", "Running"},
                        {"taskSummary", "fix the parser"}};
  return {
      StreamDelta{"agent-1", "Here is the "},
      StreamEnd{"agent-1"},
      ToolCallsUpdate{"agent-1", "batch-1", {call, call}},
      ToolCallStart{"agent-1", "toolu_1", "bash", "{\"command\":\"ls -la\"}"},
      ToolCallEnd{"agent-1", "toolu_1", "total 8\ndrwxr-xr-x 2 u u 4096 .\n", false, 1500ms, diff},
      ToolCallUpdate{"agent-1", "toolu_1", "line 1\nline 2\n"},
      PermissionRequest{"perm-agent-1-bash-1-1", "agent-1", "bash", "{\"command\":\"rm x\"}", "DangerFullAccess"},
      AgentSpawned{"agent-2", std::nullopt, AgentType::Explore, "/diff: "},
      AgentStatusChanged{"agent-2", AgentStatus::Running},
      AgentCompleted{"agent-2", "completed"},
      AgentFailed{"agent-3", "provider error: 529 overloaded"},
      UsageUpdate{"agent-1", 1200, 300, "tarvik-beta"},
      KnowledgeResult{7, "q", "lookup", {SubQuestionResult{"q", "lookup", {KbChunkResult{"c1", "text", "snip", 0.75,
                                                                                       "Docs", "md", "[1]", false,
                                                                                       false}}}},
                      "answer", 40, false},
      AskUserRequest{"askuser-agent-1-5-2", "agent-1", "Which?", {{"a", "A"}, {"b", "B"}}, "a", false, std::nullopt,
                     false},
      StatusUpdate{"thinking", "fix the parser", 1200, std::nullopt, std::nullopt},
      SystemMessage{"Chat cleared.", "info"},
      Banner{"2.0.44", "Tarvik", "me@example.com", std::nullopt, "gateway", "tarvik-beta", "$12.00", "/work",
             std::vector<std::string>{"Try /help"}},
      SidebarUpdate{{row, row}, {nlohmann::json{{"path", "README.md"}}}, {}, nlohmann::json{{"code", "capable"}},
                    nlohmann::json{{"toolCallCount", 0}}},
      ModelInfo{"tarvik-beta", "gateway"},
      PermissionModeChanged{"workspace-write"},
      ExecutionModeChanged{"auto"},
      ContextFilesUpdate{{nlohmann::json{{"action", "added"}, {"path", "a.md"}}}},
      SkillsList{{SkillInfo{"review", "Reviews code", "user"}}},
      AgentsList{{DiscoveredAgentInfo{"planner", "Plans", "tarvik-beta", "project", "high", "read,grep"}}},
      Tick{},
  };
}

// Megabytes here are 10^6 bytes of written output, not MiB.
struct Rate {
  double events_per_s;
  double mb_per_s;
};

// Writes `n` events cycling through `pool` into one reused buffer.
Rate write_reused(const std::vector<events::UiEvent>& pool, std::size_t n) {
  // Declared outside the loop because clear() keeps the capacity in practice: once the longest
  // event of the pool has been written, later rounds append without allocating. Moving it inside
  // would measure what write_fresh measures.
  std::string buffer;
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    buffer.clear();
    // The modulo needs a pool that is not empty. With the default million events, the 4096 deltas
    // are each written about 244 times and the 25 mixed events 40000 times each.
    events::append_ui_event(buffer, pool[i % pool.size()]);
    buffer += '\n';
    // Counts the newline too, whereas write_fresh and write_tree count the JSON alone, so for the
    // same events this total is larger by one byte per event.
    bytes += buffer.size();
  }
  const double s = seconds_since(start);
  return {static_cast<double>(n) / s, static_cast<double>(bytes) / 1e6 / s};
}

// Each returned string is a temporary that dies within its iteration, so the time includes
// creating and releasing it as well as writing the event.
Rate write_fresh(const std::vector<events::UiEvent>& pool, std::size_t n) {
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) bytes += events::write_ui_event(pool[i % pool.size()]).size();
  const double s = seconds_since(start);
  return {static_cast<double>(n) / s, static_cast<double>(bytes) / 1e6 / s};
}

// The same deltas as a JSON tree written by the shared writer: what the
// direct path saves.
Rate write_tree(const std::vector<events::UiEvent>& pool, std::size_t n) {
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    // std::get throws std::bad_variant_access for any other kind, so this run takes the delta pool
    // and not the mixed one.
    const auto& d = std::get<events::StreamDelta>(pool[i % pool.size()]);
    // ordered_json keeps the keys in insertion order, where plain nlohmann::json would sort them
    // and put agentId before type. Building the tree, copies of both strings included, is part of
    // the measured time.
    nlohmann::ordered_json tree = {{"type", "stream_delta"}, {"agentId", d.agent_id}, {"text", d.text}};
    bytes += support::to_compact(tree).size();
  }
  const double s = seconds_since(start);
  return {static_cast<double>(n) / s, static_cast<double>(bytes) / 1e6 / s};
}

// Cycles through 18 messages held as std::string, built before the clock starts so that only the
// reading is timed.
double read_actions(std::size_t n) {
  const std::string messages[] = {
      R"({"type":"submit_prompt","text":"fix the failing test in src/parser.cpp","effortBudget":8192})",
      R"({"type":"permission_response","requestId":"perm-agent-1-bash-1700000000000-4","allow":true})",
      R"({"type":"modify_tool_args","requestId":"perm-1","newArgs":{"command":"ls","timeout":30}})",
      R"({"type":"cancel_agent","agentId":"agent-2"})",
      R"({"type":"slash_command","command":"/status"})",
      R"({"type":"update_model","model":"tarvik-beta","provider":"gateway"})",
      R"({"type":"hydrate_session","sessionJson":"{\"version\":1,\"messages\":[]}"})",
      R"({"type":"update_permissions","mode":"workspace-write"})",
      R"({"type":"moe_dispatch","commands":["/bughunter src","/commit"]})",
      R"({"type":"inject_skill","command":"review"})",
      R"({"type":"voice_transcribed","text":"hello"})",
      R"({"type":"knowledge_feedback","queryId":"q1","rating":5,"comment":"good","correction":""})",
      R"({"type":"ask_user_response","requestId":"askuser-agent-1-5-2","response":"a"})",
      R"({"type":"toggle_context_file","path":"README.md","action":"add"})",
      R"({"type":"change_routing","category":"code","tier":"fast"})",
      R"({"type":"clear_chat"})",
      R"({"type":"run_in_background","text":"scan the repository"})",
      R"({"type":"quit"})",
  };
  std::size_t ok = 0;
  const auto start = Clock::now();
  // has_value() adds 1 for each message that was read, which both checks the result and keeps it
  // in use.
  for (std::size_t i = 0; i < n; ++i) ok += events::read_action(messages[i % std::size(messages)]).has_value();
  const double s = seconds_since(start);
  // A failure is reported on standard error and does not stop the run; the rate returned still
  // counts all n messages, failed ones included.
  if (ok != n) std::fprintf(stderr, "[events_bench] %zu of %zu actions failed to read\n", n - ok, n);
  return static_cast<double>(n) / s;
}

// Returns nanoseconds per prompt, not a rate: 0.05 s for 250000 prompts gives 200. It divides by
// n, so n must be above zero.
double classify(std::size_t n) {
  const char* const prompts[] = {
      "Write a function that parses dates",
      "explain how the parser works",
      "review the git diff",
      "check the fix now",
      ("Refactor the session store so that the migration runs inside one transaction and add a test for the "
       "empty-table case; then update the README and write a commit message."),
      "hello",
  };
  // Summing the results and testing the sum after the loop gives each call a use, so the optimiser
  // has no ground to drop the classification as dead code.
  std::size_t sum = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    sum += static_cast<std::size_t>(orchestrator::router::classify_prompt(prompts[i % std::size(prompts)]));
  }
  const double s = seconds_since(start);
  if (sum == 0) std::fputs("", stderr);
  return s / static_cast<double>(n) * 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull yields 0 for an argument that does not start with a number, so such text gives empty
  // runs and not the default million.
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  // Both pools are passed by const reference; the three delta runs therefore write the same events
  // in the same order, and their rows differ only in the way of writing.
  const auto delta_pool = deltas();
  const auto mix_pool = every_kind();

  const Rate reused = write_reused(delta_pool, n);
  const Rate fresh = write_fresh(delta_pool, n);
  const Rate tree = write_tree(delta_pool, n);
  // Goes through the reused buffer as well, so its row compares with the first one.
  const Rate mix = write_reused(mix_pool, n);
  std::printf("UiEvent writing, %zu events\n", n);
  std::printf("  text deltas, reused buffer   %8.2f M events/s  %7.1f MB/s\n", reused.events_per_s / 1e6,
              reused.mb_per_s);
  std::printf("  text deltas, string each     %8.2f M events/s  %7.1f MB/s\n", fresh.events_per_s / 1e6,
              fresh.mb_per_s);
  std::printf("  text deltas, via JSON tree   %8.2f M events/s  %7.1f MB/s\n", tree.events_per_s / 1e6,
              tree.mb_per_s);
  std::printf("  mix of all 25 kinds          %8.2f M events/s  %7.1f MB/s\n", mix.events_per_s / 1e6, mix.mb_per_s);

  // A quarter of the writing count, 250000 by default; the classification below uses the same
  // share.
  const std::size_t actions = n / 4;
  std::printf("Action reading, %zu messages  %8.2f M actions/s\n", actions, read_actions(actions) / 1e6);
  std::printf("Router classification        %8.0f ns/prompt\n", classify(n / 4));
  return 0;
}
