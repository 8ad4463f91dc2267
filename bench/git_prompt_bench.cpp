// What an untrusted repository's git facts add to a turn.
//
// 1. A whole `tarvik prompt`: the built program answering one prompt
//    against the stand-in gateway in a repository of 300 files with a
//    change staged and some unstaged, the folder trusted (the floor: git as
//    the user runs it, no sandbox) and untrusted (its git facts gathered in
//    one sandbox), and, for scale, in a plain folder with no repository (no
//    git at all). Goal: untrusted <= 1.25 x trusted.
// 2. A server turn, whose folder is never trusted: an in-process server's
//    turn timed from POST /message to its completion on the session's event
//    stream, in a folder that is such a repository and in a plain one (the
//    floor). Goal: repository <= 1.25 x plain. Twice: against a stand-in
//    that answers at once, where the turn is little but the engine's own
//    work, and one that waits 50 ms before every frame of its answer, as a
//    model takes its time.
// 3. One trusted git command (`git diff` in that repository) as the engine
//    runs it (a session opened in the held folder, git started there by
//    its descriptor), against the same git started plainly in the folder
//    by its name (the floor). Goal: <= 1.05 x plain.
//
// 4. What a failed git's judging costs: a git that fails (a diff before
//    the first commit with a corrupt index, a log before the first commit,
//    a diff under a ceiling above which the repository lies), trusted and
//    untrusted, run and then judged as every reader judges it, against the
//    same git run alone in the same session (the floor). The judging asks
//    git at most three questions, so the figure is a few times the floor.
//
// Rounds alternate the variants so each sees the same load; each figure is
// the median of its rounds, printed as a ratio to its floor.
//
//   git_prompt_bench [ROUNDS] [judging]    (default 20; "judging": 4. alone)

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "server/server.hpp"
#include "store/server_store.hpp"
#include "support/files.hpp"
#include "support/beneath.hpp"
#include "support/folder_sandbox.hpp"
#include "support/git_command.hpp"
#include "support/process.hpp"
#include "bench_repo.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kFiles = 300;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "git_prompt_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The event stream of one session, read for the whole run by one reader, as
// a client keeps it open: a stream opened afresh for every turn leaves the
// server holding the ones the bench closed until it next writes to them,
// and a client at its share of streams loses the one that progressed least,
// its newest. The stream is opened again if the server ends it.
class SessionEvents {
 public:
  SessionEvents(int port, std::string id) : port_(port), id_(std::move(id)) {
    reader_ = std::thread([this] { read(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;
  ~SessionEvents() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
      if (active_) active_->stop();
    }
    reader_.join();
  }

  // One turn: POST /message, then the stream until the turn completes; the
  // milliseconds between.
  double turn_ms() {
    std::unique_lock lock(mutex_);
    const std::size_t before = completed_;
    lock.unlock();
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    const auto sent = Clock::now();
    auto posted = c.Post("/sessions/" + id_ + "/message", R"({"message":"hi"})", "application/json");
    if (!posted || posted->status != 202) fail("the server refused a turn");
    lock.lock();
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return completed_ > before; })) {
      fail("a server turn did not complete within 60 s; its stream ended with: " +
           tail_.substr(tail_.size() - std::min<std::size_t>(tail_.size(), 600)));
    }
    return std::chrono::duration<double, std::milli>(done_at_ - sent).count();
  }

 private:
  static constexpr std::string_view kCompleted = "\"phase\":\"completed\"";

  void read() {
    for (;;) {
      httplib::Client events("127.0.0.1", port_);
      events.set_read_timeout(60, 0);
      {
        const std::lock_guard lock(mutex_);
        if (stop_) return;
        active_ = &events;
      }
      std::string pending;
      events.Get("/sessions/" + id_ + "/events", [&](const char* data, std::size_t n) {
        const auto now = Clock::now();
        pending.append(data, n);
        const std::lock_guard lock(mutex_);
        open_ = true;
        for (auto at = pending.find(kCompleted); at != std::string::npos; at = pending.find(kCompleted)) {
          ++completed_;
          done_at_ = now;
          pending.erase(0, at + kCompleted.size());
        }
        // What may hold the start of a mark, and what was seen last.
        tail_ = (tail_ + std::string(data, n)).substr(tail_.size() + n > 4096 ? tail_.size() + n - 4096 : 0);
        if (pending.size() > kCompleted.size()) pending.erase(0, pending.size() - kCompleted.size());
        changed_.notify_all();
        return !stop_;
      });
      const std::lock_guard lock(mutex_);
      active_ = nullptr;
    }
  }

  int port_;
  std::string id_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool stop_ = false;
  std::size_t completed_ = 0;
  Clock::time_point done_at_;
  std::string tail_;
  httplib::Client* active_ = nullptr;
  std::thread reader_;
};

// 4.: a failed git judged, against the failed git alone.
void judging_bench(const fs::path& root, int rounds) {
  struct State {
    const char* name;
    fs::path folder;
    std::vector<std::string> args;
    support::GitFailure::Kind kind;
    const char* ceiling = nullptr;
  };
  const fs::path corrupt = root / "judging" / "corrupt-index";
  const fs::path unborn = root / "judging" / "unborn";
  const fs::path ceiling = root / "judging" / "ceiling";
  for (const fs::path& repo : {corrupt, unborn}) {
    fs::create_directories(repo);
    if (!bench_repo::git(repo, {"init", "-q", "-b", "main"})) fail("git init failed");
    std::ofstream(repo / "a.txt") << "one\n";
    if (!bench_repo::git(repo, {"add", "a.txt"})) fail("git add failed");
  }
  std::ofstream(corrupt / ".git" / "index", std::ios::trunc) << "not an index\n";
  if (!bench_repo::make_changed_repo(ceiling, 10)) fail("git failed to make the repository");
  fs::create_directories(ceiling / "sub");
  using Kind = support::GitFailure::Kind;
  const State states[] = {
      {"diff, no commit yet, corrupt index", corrupt, {"diff"}, Kind::Failed},
      {"log, no commit yet", unborn, {"log", "-1"}, Kind::Unborn},
      {"diff beyond a ceiling", ceiling / "sub", {"diff"}, Kind::NoRepository, "ceiling"},
  };
  std::printf("a failed git judged, against the failed git alone, %d rounds (medians)\n", rounds);
  for (const auto& state : states) {
    if (state.ceiling) {
      setenv("GIT_CEILING_DIRECTORIES", ceiling.c_str(), 1);
    } else {
      unsetenv("GIT_CEILING_DIRECTORIES");
    }
    for (const bool trusted : {true, false}) {
      auto door = support::Beneath::open(state.folder);
      if (!door) fail(door.error().message);
      support::hold_folder_on_thread(std::make_shared<const support::Beneath>(std::move(*door)));
      auto session = support::GitSession::for_command(state.folder, state.args, trusted);
      if (!session) fail(session.error().reason);
      std::vector<double> alone_ms, judged_ms;
      bool misjudged = false;
      for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        auto ran = session->run(state.args);
        alone_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!ran || ran->exit_code == 0) fail(std::string("git did not fail: ") + state.name);
        start = Clock::now();
        ran = session->run(state.args);
        if (!ran) fail(ran.error().message);
        const auto failure = session->read_failure(state.args, *ran, std::nullopt);
        judged_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        misjudged = misjudged || failure.kind != state.kind;
      }
      support::hold_folder_on_thread(nullptr);
      const double a = median(alone_ms);
      const double j = median(judged_ms);
      std::printf("  %-36s %-9s  alone %7.2f ms (floor)  judged %7.2f ms  %5.2f x%s\n", state.name,
                  trusted ? "trusted" : "untrusted", a, j, j / a, misjudged ? "  MISJUDGED" : "");
    }
  }
  unsetenv("GIT_CEILING_DIRECTORIES");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const bool judging_only = argc > 2 && std::string(argv[2]) == "judging";
  if (!support::find_program_on_path("bwrap")) fail("bwrap is not installed");
  auto dir = support::TempDir::create("git-prompt-bench");
  if (!dir) fail(dir.error().message);
  const fs::path root = fs::canonical(dir->path());
  judging_bench(root, rounds);
  if (judging_only) return 0;
  const fs::path home = root / "home";
  const fs::path trusted = root / "trusted";
  const fs::path untrusted = root / "untrusted";
  const fs::path plain = root / "plain";
  fs::create_directories(home / ".tarvik");
  fs::create_directories(plain);
  for (const fs::path& repo : {trusted, untrusted}) {
    if (!bench_repo::make_changed_repo(repo, kFiles)) fail("git failed to make the repository");
  }
  std::ofstream(home / ".tarvik" / "trusted_folders.json") << json::array({trusted.string()}).dump();

  const json answer = {{"kind", "turn"},
                       {"content", json::array({{{"type", "text"}, {"text", json::array({"Done."})}}})},
                       {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
  json replies = json::array();
  for (int i = 0; i < 3 * rounds; ++i) replies.push_back(answer);
  auto script = gateway::parse_script(json{{"replies", replies}}.dump());
  if (!script) fail(script.error().message);
  gateway::Gateway gw;
  if (auto port = gw.start(std::move(*script)); !port) fail(port.error().message);

  const auto prompt_ms = [&](const fs::path& cwd) {
    support::Command command;
    command.argv = {TARVIK_EXE, "prompt", "hi"};
    command.cwd = cwd;
    command.env.replace = true;
    command.env.set = {{"HOME", home.string()},
                       {"TARVIK_CONFIG_HOME", (home / ".tarvik").string()},
                       {"TARVIK_BASE_URL", gw.base_url()},
                       {"TARVIK_API_KEY", "bench"},
                       {"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    const auto start = Clock::now();
    auto ran = support::run_process(command, {.deadline = std::chrono::seconds(60)});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ran || ran->exit_code != 0) fail("tarvik prompt failed in " + cwd.string() + ": " + (ran ? ran->err : ""));
    return ms;
  };

  std::vector<double> trusted_ms, untrusted_ms, plain_ms;
  for (int round = 0; round < rounds; ++round) {
    trusted_ms.push_back(prompt_ms(trusted));
    untrusted_ms.push_back(prompt_ms(untrusted));
    plain_ms.push_back(prompt_ms(plain));
  }
  const double t = median(trusted_ms);
  const double u = median(untrusted_ms);
  const double p = median(plain_ms);
  std::printf("tarvik prompt, repository of %d files with changes, %d rounds (medians)\n", kFiles, rounds);
  std::printf("  trusted repository    %8.2f ms   1.00 (floor)\n", t);
  std::printf("  untrusted repository  %8.2f ms  %5.2f x trusted (goal <= 1.25)\n", u, u / t);
  std::printf("  plain folder, no git  %8.2f ms  %5.2f x trusted\n", p, p / t);

  // 3. One trusted git command as the engine runs it, against the same git
  // started plainly.
  {
    auto door = support::Beneath::open(trusted);
    if (!door) fail(door.error().message);
    const auto held = std::make_shared<const support::Beneath>(std::move(*door));
    // The floor is git as the user starts it, by the folder's name, which
    // the process starter refuses inside a held folder: the folder is held
    // only around the engine's git.
    support::Command plain_git;
    plain_git.argv = {"git", "diff"};
    plain_git.cwd = trusted;
    std::vector<double> plain_git_ms, engine_ms;
    for (int round = 0; round < 10 * rounds; ++round) {
      auto start = Clock::now();
      support::hold_folder_on_thread(nullptr);
      auto ran = support::run_process(plain_git);
      plain_git_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!ran || ran->exit_code != 0) fail("git diff failed");
      support::hold_folder_on_thread(held);
      start = Clock::now();
      auto session = support::GitSession::open(trusted, {}, true);
      if (!session) fail(session.error().reason);
      auto engine = session->run({"diff"});
      engine_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!engine || engine->exit_code != 0 || engine->out != ran->out) fail("the engine's git diff differs");
    }
    support::hold_folder_on_thread(nullptr);
    const double g = median(plain_git_ms);
    const double w = median(engine_ms);
    std::printf("trusted git diff in the held folder, %d rounds (medians)\n", 10 * rounds);
    std::printf("  plain git, by name    %8.2f ms   1.00 (floor)\n", g);
    std::printf("  trusted git (engine)  %8.2f ms  %5.2f x plain (goal <= 1.05)\n", w, w / g);
  }

  // 2. Server turns, in the tenant's folder `repo` (a repository like the
  // ones above) and `plain`.
  const fs::path server_home = root / "server-home";
  const fs::path tenant = server_home / "workspaces" / "owner";
  fs::create_directories(tenant / "plain");
  if (!bench_repo::make_changed_repo(tenant / "repo", kFiles)) fail("git failed to make the repository");
  json turn_replies = json::array();
  for (int i = 0; i < 2 * rounds; ++i) turn_replies.push_back(answer);
  json slow_answer = answer;
  slow_answer["delay_ms"] = 50;
  for (int i = 0; i < 2 * rounds; ++i) turn_replies.push_back(slow_answer);
  auto turn_script = gateway::parse_script(json{{"replies", turn_replies}}.dump());
  if (!turn_script) fail(turn_script.error().message);
  gateway::Gateway turn_gw;
  if (auto port = turn_gw.start(std::move(*turn_script)); !port) fail(port.error().message);
  setenv("TARVIK_CONFIG_HOME", server_home.c_str(), 1);
  setenv("TARVIK_SECRET_KEY", "git-prompt-bench", 1);
  server::ServeOptions options;
  options.config_home = server_home;
  options.port = 0;
  options.log = std::tmpfile();
  auto started = server::Server::start(options);
  if (!started) fail("the server failed to start: " + started.error().message);
  auto& srv = **started;
  server_store::ProviderCredentialWrite write;
  write.api_key = "bench";
  write.base_url = turn_gw.base_url();
  if (!srv.state().store().upsert_provider_credential("owner", "tarvik", write)) fail("no credential stored");
  httplib::Client c("127.0.0.1", srv.port());
  const auto session_in = [&](const std::string& cwd) {
    auto created = c.Post("/sessions", json{{"cwd", cwd}}.dump(), "application/json");
    if (!created || created->status != 201) fail("no session made for " + cwd);
    return json::parse(created->body)["session_id"].get<std::string>();
  };
  SessionEvents in_repo(srv.port(), session_in("/repo"));
  SessionEvents in_plain(srv.port(), session_in("/plain"));
  for (const char* gateway_pace : {"answering at once", "waiting 50 ms a frame"}) {
    std::vector<double> repo_ms, plain_ms_turns;
    for (int round = 0; round < rounds; ++round) {
      repo_ms.push_back(in_repo.turn_ms());
      plain_ms_turns.push_back(in_plain.turn_ms());
    }
    const double sp = median(plain_ms_turns);
    const double sr = median(repo_ms);
    std::printf("server turn, POST to completion, the stand-in %s, %d rounds (medians)\n", gateway_pace, rounds);
    std::printf("  plain folder          %8.2f ms   1.00 (floor)\n", sp);
    std::printf("  repository            %8.2f ms  %5.2f x plain (goal <= 1.25)\n", sr, sr / sp);
  }
  return 0;
}
