// turn_bench [SESSIONS] [DELAY_MS] [SHORT_TURNS]
//   An in-process server against the stand-in gateway.
//   1. Latency: 20 single turns, each timed from sending POST /message to the
//      first assistant_delta on the session's event stream; beside it, the
//      same reply streamed straight from the gateway by the provider client
//      (the floor every front end pays), and the engine a turn builds (system
//      prompt, configuration, tools) built alone. Printed as ratios: to the
//      provider client alone, and to twice the provider client plus the
//      engine's set-up (the goal is at most 1).
//      The engine's set-up is timed twice, alternately in one loop: as it is,
//      and with the system prompt's git facts taken as they were before
//      (every git command its own process, each after listing the
//      repository's configuration when the workspace is not trusted,
//      whether or not a repository is there), printed as a ratio.
//   2. Short turns: SHORT_TURNS sessions (default 400) each post one message
//      at once against a gateway that answers at once; turns a second from
//      the first POST to the last completion (goal: 200 or more on 8 cores).
//      Run twice: with the workspaces outside any repository, then inside
//      one (the configuration home made a repository), each with the
//      engine's set-up timed both ways beside it.
//   3. Load: SESSIONS sessions (default 100) post a message at once against
//      a gateway that waits DELAY_MS (default 20) before every stream frame;
//      reports whether all completed, the wall time, and the resident memory
//      the running turns added, per session.
//   4. Failover after a tool: turns whose model runs a command that takes
//      200 ms and appends a line to a file, and whose next call is refused
//      twice with a 401 (which failover retries at once), against a model
//      that answers by what it is asked, as a real one would: a
//      conversation that ends with the user's words gets the command, one
//      that ends with its result the closing text. Timed against the same
//      turns with no refusal (the floor), alternately; printed as a ratio
//      (goal <= 1.1: the command is paid once, where running the turn again
//      from its start would pay it three times) with the lines the file
//      gained (one per turn). Skipped without bwrap, which a local server's
//      shell needs.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "config/config.hpp"
#include "config/folder_trust.hpp"
#include "discovery/rules.hpp"
#include "engine/prompt.hpp"
#include "gateway/gateway.hpp"
#include "gateway/replies.hpp"
#include "host/engine.hpp"
#include "server/server.hpp"
#include "server/turn.hpp"
#include "store/server_store.hpp"
#include "support/files.hpp"
#include "support/git_command.hpp"
#include "support/folder_sandbox.hpp"
#include "support/process.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// CPU time used so far by this process (every thread: server, gateway and
// posters) and by its children that have ended (the processes a turn
// starts), in milliseconds.
std::pair<double, double> cpu_ms() {
  const auto ms = [](const rusage& usage) {
    return 1000.0 * static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  };
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {ms(self), ms(children)};
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

json text_reply(int delay_ms) {
  json reply{{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", {"Hello ", "from ", "the ", "gateway."}}}}}};
  if (delay_ms > 0) reply["delay_ms"] = delay_ms;
  return reply;
}

std::string new_session(httplib::Client& c) {
  auto created = c.Post("/sessions", R"({"cwd":"/"})", "application/json");
  return json::parse(created->body)["session_id"];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int completed_sessions(httplib::Client& c) {
  auto listed = c.Get("/sessions");
  if (!listed) return 0;
  // Kept whole while its members are walked.
  const json all = json::parse(listed->body);
  int completed = 0;
  for (const auto& s : all["sessions"]) completed += s["status"] == "completed";
  return completed;
}

// Output of one git fact as the engine took it before: its own process,
// after its own listing of the configuration where the workspace is not
// trusted.
std::optional<std::string> git_fact_as_before(const std::filesystem::path& workspace,
                                              const std::vector<std::string>& args, bool trusted) {
  auto command = support::git_command(workspace, args, trusted);
  if (!command) return std::nullopt;
  support::RunOptions options;
  options.out_limit = runtime::kGitSnapshotMaxBytes + 4;
  options.deadline = runtime::kGitCommandDeadline;
  auto result = support::run_process(*command, options);
  if (!result || result->exit_code != 0) return std::nullopt;
  return std::move(result->out);
}

// The system prompt with its git facts taken as before: status, then both
// diffs where status answered, whether or not a repository is there.
tl::expected<std::vector<std::string>, runtime::PromptBuildError> prompt_as_before(
    const std::filesystem::path& workspace) {
  const bool trusted = runtime::discover_trust(workspace).state == runtime::TrustState::Trusted;
  auto context = runtime::ProjectContext::discover(workspace, "2026-01-01");
  if (!context) return tl::make_unexpected(runtime::PromptBuildError{runtime::PromptBuildError::Kind::Io, ""});
  context->git_status =
      git_fact_as_before(workspace, {"--no-optional-locks", "status", "--short", "--branch"}, trusted);
  if (context->git_status) {
    auto staged = git_fact_as_before(workspace, {"diff", "--cached"}, trusted);
    auto unstaged = git_fact_as_before(workspace, {"diff"}, trusted);
    if (staged && unstaged && !(staged->empty() && unstaged->empty())) context->git_diff = *staged + *unstaged;
  }
  auto config = runtime::ConfigLoader{workspace, runtime::default_config_home()}.load(runtime::WorkspaceTrust::Untrusted);
  if (!config) return tl::make_unexpected(runtime::PromptBuildError{runtime::PromptBuildError::Kind::Config, ""});
  return runtime::SystemPromptBuilder{}
      .with_os("linux", "API server")
      .with_project_context(std::move(*context))
      .with_runtime_config(std::move(*config))
      .with_rules(runtime::load_rules(workspace))
      .build();
}

// What a server turn builds before its first model call, built alone: the
// system prompt of the tenant's workspace, the user's configuration and the
// engine with the hosted tool set. A fresh workspace each time, as every
// turn of a new session sees. `as_before` takes the prompt's git facts as
// the engine took them before.
double engine_setup_ms(const std::filesystem::path& config_home, const api::ProviderClient& provider, int run,
                       bool as_before) {
  const auto workspace =
      config_home / "setup-bench" / (std::to_string(run) + (as_before ? "-before" : "-now"));
  std::filesystem::create_directories(workspace);
  const auto t0 = Clock::now();
  auto prompt = as_before ? prompt_as_before(workspace)
                          : runtime::load_system_prompt(workspace, "2026-01-01", "linux", "API server",
                                                        runtime::PromptWorkspace{runtime::WorkspaceTrust::Untrusted, true});
  auto config = runtime::ConfigLoader{workspace, config_home}.load(runtime::WorkspaceTrust::Untrusted);
  if (!prompt || !config) return -1;
  host::EngineOptions options;
  options.cwd = workspace;
  options.model = "tarvik-beta";
  options.allowed_tools = server::hosted_safe_allowed_tools(false);
  options.permission_mode = runtime::PermissionMode::DangerFullAccess;
  options.protocol_mode = true;
  options.system_prompt = std::move(*prompt);
  options.config = std::move(*config);
  options.provider = provider;
  options.subagents = std::shared_ptr<tools::SubagentSupervisor>();
  auto engine = host::build_engine(options);
  if (!engine) return -1;
  return ms_since(t0);
}

}  // namespace

// 4. Failover after a tool (see the top). False when a turn did not
// complete or the file did not gain one line a turn.
bool failover_phase(server::Server& srv, httplib::Client& c, const std::filesystem::path& home) {
  if (!support::find_program_on_path("bwrap")) {
    std::printf("failover after a tool: skipped, bwrap is not installed (a local server's shell needs it)\n");
    return true;
  }
  constexpr int kTurns = 10;
  std::atomic<int> refusals{0};
  httplib::Server model;
  model.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    const json request = json::parse(req.body, nullptr, false);
    const bool answered = gateway::last_tool_result_text(request).has_value();
    if (answered && refusals.fetch_sub(1) > 0) {
      gateway::ErrorReply refused;
      refused.status = 401;
      refused.error_type = "authentication_error";
      res.status = 401;
      res.set_content(gateway::error_body(refused), "application/json");
      return;
    }
    gateway::Turn turn;
    if (answered) {
      gateway::TextPart said;
      said.pieces.push_back("Appended.");
      turn.content.emplace_back(std::move(said));
    } else {
      gateway::ToolCall call;
      call.id = "toolu_1";
      call.name = "bash";
      call.input_pieces.push_back(json{{"command", "sleep 0.2; echo X >> log.txt"}}.dump());
      turn.content.emplace_back(std::move(call));
    }
    std::string frames;
    for (const auto& frame : gateway::stream_frames(turn, {"msg_1", "tarvik-beta"})) frames += frame;
    res.set_content(frames, "text/event-stream");
  });
  const int port = model.bind_to_any_port("127.0.0.1");
  // Bound already: a request made before it listens waits in the backlog.
  std::thread serving([&] { model.listen_after_bind(); });
  server_store::ProviderCredentialWrite write;
  write.api_key = "bench";
  write.base_url = "http://127.0.0.1:" + std::to_string(port);
  (void)srv.state().store().upsert_provider_credential("owner", "tarvik", write);

  const std::filesystem::path file = home / "workspaces" / "owner" / "log.txt";
  std::filesystem::create_directories(file.parent_path());
  (void)support::write_file_atomic(file, "");
  const auto turn_ms = [&](int refused) -> double {
    refusals = refused;
    const std::string id = new_session(c);
    const auto t0 = Clock::now();
    c.Post("/sessions/" + id + "/message", R"({"message":"append"})", "application/json");
    while (ms_since(t0) < 60000) {
      auto got = c.Get("/sessions/" + id);
      if (got && got->status == 200) {
        const std::string status = json::parse(got->body)["status"];
        if (status == "completed") return ms_since(t0);
        if (status != "running") return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  };
  std::vector<double> floor_ms, failover_ms;
  bool all_done = true;
  for (int i = 0; i < kTurns; ++i) {
    const double plain = turn_ms(0);
    const double refused = turn_ms(2);
    all_done = all_done && plain >= 0 && refused >= 0;
    floor_ms.push_back(plain);
    failover_ms.push_back(refused);
  }
  model.stop();
  serving.join();
  std::error_code ec;
  const auto lines = static_cast<long long>(std::filesystem::file_size(file, ec) / 2);
  const double floor_p50 = percentile(floor_ms, 0.5);
  const double failover_p50 = percentile(failover_ms, 0.5);
  std::printf("failover after a tool (%d turns each, a 200 ms command, 2 refusals after it): p50 %.2f ms, %.2f ms "
              "with no refusal (the floor): %.2fx the floor (goal <= 1.1); the file gained %lld lines in %d turns "
              "(goal: %d)%s\n",
              kTurns, failover_p50, floor_p50, floor_p50 > 0 ? failover_p50 / floor_p50 : 0.0, lines, 2 * kTurns,
              2 * kTurns, all_done ? "" : "; a turn did not complete");
  return all_done && lines == 2 * kTurns;
}

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 100;
  const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 20;
  const int short_turns = argc > 3 ? std::atoi(argv[3]) : 400;
  constexpr int kLatencyRuns = 20;

  json replies = json::array();
  for (int i = 0; i < 2 * kLatencyRuns + 2 * short_turns; ++i) replies.push_back(text_reply(0));
  for (int i = 0; i < sessions; ++i) replies.push_back(text_reply(delay_ms));
  auto script = gateway::parse_script(json{{"replies", replies}}.dump());
  gateway::Gateway gw;
  if (!script || !gw.start(std::move(*script))) {
    std::fprintf(stderr, "gateway failed to start\n");
    return 1;
  }
  auto home = support::make_private_temp_dir("turn-bench");
  setenv("TARVIK_CONFIG_HOME", home->c_str(), 1);
  setenv("TARVIK_SECRET_KEY", "turn-bench", 1);
  server::ServeOptions options;
  options.config_home = *home;
  options.port = 0;
  options.log = std::tmpfile();
  options.turn_workers = static_cast<std::size_t>(std::max(sessions, 1));
  auto started = server::Server::start(options);
  if (!started) {
    std::fprintf(stderr, "server failed: %s\n", started.error().message.c_str());
    return 1;
  }
  auto& srv = **started;
  server_store::ProviderCredentialWrite write;
  write.api_key = "bench";
  write.base_url = gw.base_url();
  (void)srv.state().store().upsert_provider_credential("owner", "tarvik", write);
  httplib::Client c("127.0.0.1", srv.port());
  c.set_read_timeout(60, 0);

  // 1. Latency.
  std::vector<double> server_ms, direct_ms;
  for (int i = 0; i < kLatencyRuns; ++i) {
    const std::string id = new_session(c);
    Clock::time_point sent;
    double first = -1;
    std::thread reader([&] {
      httplib::Client events("127.0.0.1", srv.port());
      events.set_read_timeout(30, 0);
      std::string seen;
      events.Get("/sessions/" + id + "/events", [&](const char* data, std::size_t n) {
        seen.append(data, n);
        if (first < 0 && seen.find("event: assistant_delta") != std::string::npos) first = ms_since(sent);
        return seen.find("\"phase\":\"completed\"") == std::string::npos;
      });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the stream is open
    sent = Clock::now();
    c.Post("/sessions/" + id + "/message", R"({"message":"hi"})", "application/json");
    reader.join();
    server_ms.push_back(first);

    api::ProviderCredentials credentials;
    credentials.api_key = "bench";
    credentials.base_url = gw.base_url();
    auto client = api::ProviderClient::from_model_with_credentials("tarvik-beta", credentials);
    api::MessageRequest request;
    request.model = "tarvik-beta";
    request.max_tokens = 64;
    request.messages.push_back(api::InputMessage{"user", {api::InputText{"hi"}}});
    request.stream = true;
    const auto t0 = Clock::now();
    auto stream = client->stream_message(request);
    for (;;) {
      auto next = stream->next_event();
      if (!next || !*next) break;
      if (std::holds_alternative<api::ContentBlockDeltaEvent>(**next)) {
        direct_ms.push_back(ms_since(t0));
        while (true) {
          auto rest = stream->next_event();
          if (!rest || !*rest) break;
        }
        break;
      }
    }
  }
  // The engine's set-up, as it is and with the git facts taken as before,
  // alternately so that both see the same load of the machine.
  api::ProviderCredentials setup_credentials;
  setup_credentials.api_key = "bench";
  setup_credentials.base_url = gw.base_url();
  auto setup_provider = api::ProviderClient::from_model_with_credentials("tarvik-beta", setup_credentials);
  int setup_round = 0;
  const auto measure_setup = [&](const char* where) {
    std::vector<double> now_ms, before_ms;
    for (int i = 0; i < kLatencyRuns && setup_provider; ++i, ++setup_round) {
      now_ms.push_back(engine_setup_ms(*home, *setup_provider, setup_round, false));
      before_ms.push_back(engine_setup_ms(*home, *setup_provider, setup_round, true));
    }
    const double now_p50 = percentile(now_ms, 0.5);
    const double before_p50 = percentile(before_ms, 0.5);
    std::printf("engine set-up %s: p50 %.2f ms now, %.2f ms with the git facts taken as before: %.2fx faster\n",
                where, now_p50, before_p50, now_p50 > 0 ? before_p50 / now_p50 : 0.0);
    return now_p50;
  };
  const double setup_p50 = measure_setup("outside a repository");
  const double server_p50 = percentile(server_ms, 0.5);
  const double direct_p50 = percentile(direct_ms, 0.5);
  std::printf("first delta after POST (server, %d turns): p50 %.2f ms  p90 %.2f ms\n", kLatencyRuns, server_p50,
              percentile(server_ms, 0.9));
  std::printf("first delta, provider client straight to the gateway:  p50 %.2f ms  p90 %.2f ms\n", direct_p50,
              percentile(direct_ms, 0.9));
  if (direct_p50 > 0) {
    std::printf("first delta ratio: %.2fx the provider client alone (floor 1); %.2f of the goal, 2x (provider "
                "client + engine set-up) = %.2f ms (goal <= 1)\n",
                server_p50 / direct_p50, server_p50 / (2 * (direct_p50 + setup_p50)), 2 * (direct_p50 + setup_p50));
  }

  // 2. Short turns.
  const auto short_turn_phase = [&](const char* where) {
    std::vector<std::string> short_ids;
    for (int i = 0; i < short_turns; ++i) short_ids.push_back(new_session(c));
    const int before = completed_sessions(c);
    const auto cpu_before = cpu_ms();
    const auto t0 = Clock::now();
    std::vector<std::thread> posters;
    std::atomic<int> accepted{0};
    constexpr int kPosters = 8;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        httplib::Client poster("127.0.0.1", srv.port());
        poster.set_read_timeout(60, 0);
        for (std::size_t i = static_cast<std::size_t>(p); i < short_ids.size(); i += kPosters) {
          auto r = poster.Post("/sessions/" + short_ids[i] + "/message", R"({"message":"hi"})", "application/json");
          if (r && r->status == 202) ++accepted;
        }
      });
    }
    for (auto& t : posters) t.join();
    int done = 0;
    // A turn that never ends (it should not) is not allowed to hide the rate
    // of those that did: the rate runs to the last completion seen.
    double wall = 0;
    while (ms_since(t0) < 60000) {
      const int now_done = completed_sessions(c) - before;
      if (now_done > done) wall = ms_since(t0);
      done = std::max(done, now_done);
      if (done >= short_turns) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (wall <= 0) wall = ms_since(t0);
    std::printf("short turns %s: %d posted, %d accepted, %d completed in %.0f ms: %.1f turns/s (goal >= 200: %.2f "
                "of it)\n",
                where, short_turns, accepted.load(), done, wall, 1000.0 * done / wall, 1000.0 * done / wall / 200.0);
    // The rate the machine's cores would give were they this bench's alone:
    // the others' builds share them.
    const auto cpu_after = cpu_ms();
    const double own = (cpu_after.first - cpu_before.first) / std::max(done, 1);
    const double children = (cpu_after.second - cpu_before.second) / std::max(done, 1);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("  CPU per turn %s: %.2f ms in this process (server, gateway, posters), %.2f ms in the processes it "
                "started; %u cores to themselves would give %.0f turns/s (goal >= 200: %.2f of it)\n",
                where, own, children, cores, 1000.0 * cores / (own + children),
                1000.0 * cores / (own + children) / 200.0);
    return 1000.0 * done / wall;
  };
  const double outside_rate = short_turn_phase("outside a repository");
  // The configuration home, and so every tenant workspace in it, made a
  // repository; the last phase runs outside one again, as before.
  {
    support::Command init;
    init.argv = {"git", "init", "-q", home->string()};
    auto made = support::run_process(init);
    if (!made || made->exit_code != 0) {
      std::fprintf(stderr, "git init failed\n");
      return 1;
    }
  }
  measure_setup("inside a repository");
  const double inside_rate = short_turn_phase("inside a repository");
  std::printf("short turns inside a repository: %.2f of the rate outside one\n",
              outside_rate > 0 ? inside_rate / outside_rate : 0.0);
  std::filesystem::remove_all(*home / ".git");

  // 3. Load.
  std::vector<std::string> ids;
  for (int i = 0; i < sessions; ++i) ids.push_back(new_session(c));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // earlier channels are gone
  const long base_kb = rss_kb();
  long peak_kb = base_kb;
  const auto t0 = Clock::now();
  int accepted = 0;
  for (const auto& id : ids) {
    auto r = c.Post("/sessions/" + id + "/message", R"({"message":"hi"})", "application/json");
    if (r && r->status == 202) ++accepted;
  }
  int completed = 0;
  while (ms_since(t0) < 120000) {
    peak_kb = std::max(peak_kb, rss_kb());
    completed = 0;
    auto listed = c.Get("/sessions");
    const json all = json::parse(listed->body);
    for (const auto& s : all["sessions"]) completed += s["status"] == "completed";
    if (completed >= sessions + kLatencyRuns + 2 * short_turns) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::map<std::string, int> by_status;
    auto listed = c.Get("/sessions");
    const json all = json::parse(listed->body);
    for (const auto& s : all["sessions"]) ++by_status[s["status"].get<std::string>()];
    for (const auto& [status, n] : by_status) std::printf("  status %s: %d\n", status.c_str(), n);
  }
  std::printf("%d sessions at once (gateway delay %d ms per frame): %d accepted, %d completed in %.0f ms\n", sessions,
              delay_ms, accepted, completed - kLatencyRuns - 2 * short_turns, ms_since(t0));
  std::printf("resident memory: %ld KiB before, %ld KiB peak: %.1f KiB per running session\n", base_kb, peak_kb,
              static_cast<double>(peak_kb - base_kb) / sessions);
  const bool failover_ok = failover_phase(srv, c, *home);
  srv.stop();
  std::error_code ec;
  std::filesystem::remove_all(*home, ec);
  return completed - kLatencyRuns - 2 * short_turns == sessions && failover_ok ? 0 : 1;
}
