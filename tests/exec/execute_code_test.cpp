/*
 * Runs short snippets through execute_code_with_overrides with real interpreters and checks what
 * comes back: text, exit code, timeout flag, redaction counts and the files left behind. The
 * fixture gives a test its own temporary directory and an environment without the tool's
 * variables; its helper run expects a result, and error expects a refusal. Tests either set those
 * variables or pass an overrides struct, which for the confined runs mostly comes from
 * server_code. Confined runs need bwrap, and the memory tests also need cgroups, so they skip
 * where these are absent. The last tests call the redaction and command lookup functions directly,
 * without the fixture.
 */
#include "exec/execute_code.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "poll.hpp"
#include "start_allowance.hpp"
#include "config/execution_context.hpp"
#include "exec/process_limit.hpp"
#include "exec/bash.hpp"
#include "exec/sandbox.hpp"
#include "support/files.hpp"
#include "support/json_write.hpp"
#include "support/output_capture.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::EnvScope;

// SetUp unsets each of these before a test. A variable the tool reads but this list lacks would
// reach the tests from the shell that started them and change their results.
constexpr const char* kVariables[] = {
    "TARVIK_EXECUTE_CODE_PYTHON_BIN",    "TARVIK_EXECUTE_CODE_NODE_BIN", "TARVIK_EXECUTE_CODE_SHELL_BIN",
    "TARVIK_EXECUTE_CODE_CWD",           "TARVIK_EXECUTE_CODE_CLEAR_ENV", "TARVIK_EXECUTE_CODE_ENV_ALLOWLIST",
    "TARVIK_EXECUTE_CODE_ENV_JSON",
};

// Without a limit of its own a snippet gets a minute: the tool's default of
// ten seconds is near what a bare interpreter start takes on a loaded machine.
ExecuteCodeInput snippet(std::string language, std::string code, std::optional<std::uint64_t> timeout = 60000) {
  // ExecuteCodeInput takes the code before the language, the reverse of this function's
  // parameters. Both are strings, so a swap would still compile and show up only as an unsupported
  // language.
  return ExecuteCodeInput{std::move(code), std::move(language), timeout};
}

// Base for the tests that run code. The temporary directory serves as the snippet's working
// directory, so files a snippet writes by relative name can be checked here from outside.
struct ExecuteCodeTest : ::testing::Test {
  void SetUp() override {
    auto d = support::TempDir::create("tarvik-exec-test");
    ASSERT_TRUE(d);
    dir.emplace(std::move(*d));
    // The loop has to come before the set below it: the working directory variable is in the list
    // too, and in the other order it would be removed again.
    for (const char* name : kVariables) env.unset(name);
    env.set("TARVIK_EXECUTE_CODE_CWD", cwd().string());
  }
  fs::path cwd() const { return dir->path(); }

  // A failure is recorded but does not stop the test, since gtest's ASSERT macros cannot return a
  // value. The caller then goes on with an empty output, so its own checks may fail as well. The
  // error text is read only when the check fails.
  ExecuteCodeProcessOutput run(ExecuteCodeInput in, const ExecuteCodeSandboxOverrides* overrides = nullptr) {
    auto out = execute_code_with_overrides(std::move(in), overrides);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : ExecuteCodeProcessOutput{};
  }
  // The counterpart of run for calls that must be refused. If the call succeeds, the placeholder
  // text makes the caller's comparison fail too, with a message that says why.
  std::string error(ExecuteCodeInput in, const ExecuteCodeSandboxOverrides* overrides = nullptr) {
    auto out = execute_code_with_overrides(std::move(in), overrides);
    EXPECT_FALSE(out);
    return out ? "<no error>" : out.error();
  }
  // The shared folder itself may stay or may never have been made; only its entries count. Each
  // call puts its file into a subfolder here, so a subfolder left behind empty is also noticed.
  bool scratch_is_empty() const {
    const fs::path scratch = cwd() / ".tarvik-execute-code";
    return !fs::exists(scratch) || fs::is_empty(scratch);
  }

  // Optional because creating the directory can fail, which SetUp has to report first. It is
  // declared before env, so env is destroyed first, while the directory still exists.
  std::optional<support::TempDir> dir;
  EnvScope env;
};

TEST_F(ExecuteCodeTest, RunsEachLanguage) {
  struct Case {
    const char* language;
    const char* code;
    const char* label;
  };
  // The label is the language's normal name, not the word given: node reports javascript and bash
  // reports shell. The second case shows that spaces and capitals around a name do not matter.
  const Case cases[] = {
      {"python", "print('hi from', 'python')", "python"},
      {" Python ", "print('hi from', 'python')", "python"},
      {"node", "console.log('hi from', 'node')", "javascript"},
      {"bash", "echo hi from bash", "shell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const auto out = run(snippet(c.language, c.code));
    EXPECT_EQ(out.language, c.label);
    // Every snippet prints "hi from " and then its own word, so the first eight characters are the
    // same for all of them.
    EXPECT_EQ(out.stdout_text.substr(0, 8), "hi from ");
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_FALSE(out.timed_out);
  }
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(ExecuteCodeTest, ResultJsonKeysInOrder) {
  ExecuteCodeProcessOutput out{"shell", "a", "b", 3, 12, false, 1, 0};
  // ordered_json keeps the keys in the order they were inserted, where the plain json type would
  // sort them by name; the exact text below depends on it.
  nlohmann::ordered_json json = out;
  EXPECT_EQ(support::to_compact(json),
            R"({"language":"shell","stdout":"a","stderr":"b","exitCode":3,"durationMs":12,"timedOut":false,)"
            R"("stdoutRedactions":1,"stderrRedactions":0})");
}

TEST_F(ExecuteCodeTest, RefusedInputs) {
  struct Case {
    const char* name;
    ExecuteCodeInput input;
    std::string error;
  };
  // The messages quote the language after trimming and lowercasing, so " Ruby " appears as ruby.
  // An empty language leaves two spaces in a row after the colon.
  const Case cases[] = {
      {"blank code", snippet("python", " \n \n"), "code must not be empty"},
      {"unknown language", snippet(" Ruby ", "puts 1"),
       "unsupported ExecuteCode language: ruby (expected python, javascript, or shell)"},
      {"empty language", snippet("", "x"), "unsupported ExecuteCode language:  (expected python, javascript, or shell)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(c.input), c.error);
  }
}

TEST_F(ExecuteCodeTest, ExitCodes) {
  auto out = run(snippet("sh", "echo bad >&2; exit 3"));
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stderr_text, "bad\n");

  // The shell kills itself, so there is no exit status to pass on. Such a death is reported as 1
  // and must not be taken for a timeout, which would also end the code by a signal.
  out = run(snippet("sh", "kill -9 $$"));
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_FALSE(out.timed_out);
}

TEST_F(ExecuteCodeTest, TimeoutGives124AndTheMessage) {
  // With a limit of 0 ms the shell may or may not get to print "started" before it is stopped.
  // That is why only the end of stderr is compared here.
  auto out = run(snippet("sh", "echo started >&2; sleep 5", 0));
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.exit_code, 124);
  EXPECT_TRUE(out.stderr_text.ends_with("Command exceeded timeout of 0 ms")) << out.stderr_text;

  // Text captured before the limit stays in front of the message; the limit
  // leaves the shell time to print it.
  const std::uint64_t limit = testing_support::limit_with_room_to_start([&] { run(snippet("sh", "true")); });
  const auto start = Clock::now();
  // The background sleep inherits the shell's output. If only the shell were stopped, a reader
  // waiting for the end of that output could wait for the full 999 seconds, so the time check
  // below also covers the children.
  out = run(snippet("sh", "echo started >&2; sleep 999 & sleep 100", limit));
  // Far below the sleep, with room for a loaded machine.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            static_cast<std::int64_t>(limit) + 20000);
  EXPECT_EQ(out.stderr_text, fmt::format("started\nCommand exceeded timeout of {} ms", limit));
  EXPECT_EQ(out.exit_code, 124);
  EXPECT_TRUE(scratch_is_empty());
}

// A cancel reads as a cancel, as the shell tool's does, also where the
// code ignores the TERM and only the kill at the grace's end, which takes
// the watcher with it, ends it: not as a watcher that ended unexpectedly.
TEST_F(ExecuteCodeTest, ACancelledRunReadsAsCancelled) {
  std::atomic<bool> cancelled{false};
  // The cancel scope is made inside the task, on the thread that makes the call. The flag is
  // atomic because this thread sets it while the other one reads it.
  auto call = std::async(std::launch::async, [&] {
    runtime::CommandCancelScope scope([&] { return cancelled.load(); });
    return execute_code_with_overrides(snippet("sh", "trap '' TERM; echo started >&2; echo > ready; sleep 100"),
                                       nullptr);
  });
  // The snippet creates this file last, after the trap is set and "started" is printed. Once it
  // exists, the TERM is surely ignored and the expected stderr text is already written.
  const bool ready = testing_support::poll_until([&] { return fs::exists(cwd() / "ready"); });
  // Set before readiness is asserted. An early return would otherwise block in the future's
  // destructor, which waits for the task, until the snippet's sleep of 100 seconds or the call's
  // own limit ends.
  cancelled.store(true);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(ready) << "the code never started";
  const auto out = call.get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->stderr_text, "started\nCommand cancelled");
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(ExecuteCodeTest, SecretsFromTheEnvironmentAreRedacted) {
  // Three kinds of value: a long secret, a secret of seven characters, which is left as it is
  // because it is short, and a long value under a name that does not mark it as secret.
  env.set("TARVIK_EXECUTE_CODE_ENV_JSON", R"({"DB_PASSWORD":"hunter2hunter2","SHORT_TOKEN":"seven77","PLAIN":"visible-value"})");
  const auto out = run(snippet("python",
                               "import os, sys\n"
                               "print(os.environ['DB_PASSWORD'], os.environ['DB_PASSWORD'])\n"
                               "print(os.environ['SHORT_TOKEN'], os.environ['PLAIN'])\n"
                               "print(os.environ['DB_PASSWORD'], file=sys.stderr)\n"));
  EXPECT_EQ(out.stdout_text, "[REDACTED:DB_PASSWORD] [REDACTED:DB_PASSWORD]\nseven77 visible-value\n");
  // The password is printed twice on stdout but counts once: the number is of variables replaced,
  // not of places in the text. Each stream has its own count.
  EXPECT_EQ(out.stdout_redactions, 1u);
  EXPECT_EQ(out.stderr_text, "[REDACTED:DB_PASSWORD]\n");
  EXPECT_EQ(out.stderr_redactions, 1u);
}

TEST_F(ExecuteCodeTest, ScratchFileIsPrivateNumberedAndRemoved) {
  // Read before the run, because the value the counter holds now is the number the next file gets.
  // With process 4200 and a counter at 7 the file is snippet-4200-7.py.
  const std::uint64_t number = execute_code_file_counter.load();
  const auto out = run(snippet("python",
                               "import os\n"
                               "print(__file__)\n"
                               "print(oct(os.stat(os.path.dirname(__file__)).st_mode & 0o777))\n"
                               "print(oct(os.stat(__file__).st_mode & 0o777))\n"));
  const auto lines = out.stdout_text;
  const std::string file = lines.substr(0, lines.find('\n'));
  EXPECT_EQ(fs::path(file).filename(), "snippet-" + std::to_string(::getpid()) + "-" + std::to_string(number) + ".py");
  // Two steps up, because the call's own folder lies between the file and the shared scratch
  // folder. That folder has mode 0700 and the file 0600, as the snippet itself prints.
  EXPECT_EQ(fs::path(file).parent_path().parent_path(), cwd() / ".tarvik-execute-code");
  EXPECT_EQ(lines.substr(lines.find('\n') + 1), "0o700\n0o600\n");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(ExecuteCodeTest, WithoutAWorkspaceDirectoryTheSystemTempIsUsed) {
  // With no directory set, the code runs in the workspace of the execution context, while its file
  // goes below TMPDIR. The snippet prints both: $0 is the path of its script and pwd the directory
  // it runs in.
  env.unset("TARVIK_EXECUTE_CODE_CWD");
  env.set("TMPDIR", cwd().string());
  auto guard = runtime::enter_hosted_execution_context({cwd() / "ws", cwd(), {}, std::nullopt});
  fs::create_directories(cwd() / "ws");
  const auto out = run(snippet("sh", "echo \"$0\"; pwd"));
  const fs::path file = out.stdout_text.substr(0, out.stdout_text.find('\n'));
  // Here the call's folder sits directly in the temp directory, without the shared parent used in
  // a workspace. Its name carries the prefix instead, and the folder itself must be gone after the
  // call.
  EXPECT_EQ(file.parent_path().parent_path(), cwd());
  EXPECT_EQ(file.parent_path().filename().string().rfind("tarvik-execute-code-", 0), 0u);
  EXPECT_EQ(out.stdout_text.substr(out.stdout_text.find('\n') + 1), (cwd() / "ws").string() + "\n");
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(ExecuteCodeTest, FileRemovedWhenTheInterpreterCannotStart) {
  // A file made through ofstream has no execute permission, so starting it fails with error 13.
  // The path does name a file, so the setting itself is accepted and the failure comes only at the
  // start.
  const fs::path fake = cwd() / "not-executable";
  std::ofstream(fake) << "x";
  env.set("TARVIK_EXECUTE_CODE_SHELL_BIN", fake.string());
  EXPECT_EQ(error(snippet("sh", "echo hi")), "Permission denied (os error 13)");
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(ExecuteCodeTest, SettingErrors) {
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    std::string error;
  };
  // Values are trimmed before they are quoted, so " 2 " is reported as 2. In {"A":1} the number is
  // the sixth character, hence column 6 in the JSON message.
  const Case cases[] = {
      {"clear env not a switch", "TARVIK_EXECUTE_CODE_CLEAR_ENV", " 2 ",
       "TARVIK_EXECUTE_CODE_CLEAR_ENV must be one of: 1, 0, true, false, yes, no, on, off (got 2)"},
      {"env json not an object of strings", "TARVIK_EXECUTE_CODE_ENV_JSON", R"({"A":1})",
       "TARVIK_EXECUTE_CODE_ENV_JSON must be a JSON object of string values: invalid type: integer `1`, expected a "
       "string at line 1 column 6"},
      {"blank cwd", "TARVIK_EXECUTE_CODE_CWD", "  ", "TARVIK_EXECUTE_CODE_CWD must not be empty"},
      {"missing cwd", "TARVIK_EXECUTE_CODE_CWD", " /nonexistent/dir ",
       "TARVIK_EXECUTE_CODE_CWD must point to an existing directory: /nonexistent/dir"},
      {"interpreter is a directory", "TARVIK_EXECUTE_CODE_SHELL_BIN", "/tmp",
       "TARVIK_EXECUTE_CODE_SHELL_BIN does not point to a file: /tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A scope for each case, so that a bad value is gone before the next case sets its own.
    // Otherwise an earlier setting could be the one reported, and the later cases would compare
    // against the wrong message.
    EnvScope scope;
    scope.set(c.variable, c.value);
    EXPECT_EQ(error(snippet("sh", "echo hi")), c.error);
  }
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(ExecuteCodeTest, BlankInterpreterVariableFallsBackToCandidates) {
  // A blank interpreter setting counts as not set, unlike a blank working directory, which is an
  // error in the cases above.
  env.set("TARVIK_EXECUTE_CODE_SHELL_BIN", "   ");
  EXPECT_EQ(run(snippet("sh", "echo ok")).stdout_text, "ok\n");
}

TEST_F(ExecuteCodeTest, ClearedEnvironmentWithAllowList) {
  env.set("TARVIK_EXECUTE_CODE_CLEAR_ENV", " Yes ");
  // Commas, semicolons and spaces all separate names, so this is a list of four. The name that is
  // not set is left out of the result rather than passed on empty. PATH and HOME come from the
  // environment the tests are started in, so both must be set there.
  env.set("TARVIK_EXECUTE_CODE_ENV_ALLOWLIST", "PATH, LANG;HOME NOT_SET_ANYWHERE");
  env.set("TARVIK_EXECUTE_CODE_ENV_JSON", R"({"EXTRA":"1"})");
  env.set("LANG", "C.UTF-8");
  env.set("SHOULD_NOT_LEAK", "x");
  // The sorted list shows the whole environment of the code: the allowed names, EXTRA from the
  // JSON setting, and PWD and TMPDIR, which the call adds itself. SHOULD_NOT_LEAK must be absent.
  const auto out = run(snippet("node",
                               "const e = process.env;\n"
                               "for (const k of Object.keys(e).sort()) console.log(k);\n"
                               "console.log(e.PWD === e.TMPDIR && e.PWD === process.cwd());\n"
                               "console.log(e.HOME === e.PWD);\n"));
  // HOME is allow-listed, so the engine's own value replaces the cwd.
  EXPECT_EQ(out.stdout_text, "EXTRA\nHOME\nLANG\nPATH\nPWD\nTMPDIR\ntrue\nfalse\n");
}

TEST_F(ExecuteCodeTest, ProtectedPathsRefuseBeforeAnythingIsWritten) {
  ExecuteCodeSandboxOverrides o;
  o.cwd = cwd();
  // The snippet writes the same path in lower case with forward slashes, so the comparison has to
  // ignore both differences. The empty entry needs care because an empty string is found in any
  // text.
  o.protected_paths = {"", "C:\\Users\\Secret"};
  EXPECT_EQ(error(snippet("python", "open('c:/users/secret/x.txt')"), &o),
            "ExecuteCode may not access protected path `C:\\Users\\Secret` in hosted sessions");
  // Stricter than scratch_is_empty: the shared folder must not even have been made, which shows
  // that the refusal came before the first write.
  EXPECT_FALSE(fs::exists(cwd() / ".tarvik-execute-code"));
  // The empty entry never matches.
  EXPECT_EQ(run(snippet("python", "print('fine')"), &o).stdout_text, "fine\n");
}

// A hosted tenant's code: the server's configuration home beside the
// tenant's workspace, and the call's scratch folder. The path to the home is
// built at run time, so no reading of the code's text can see it coming.
TEST_F(ExecuteCodeTest, ConfinedCodeReachesOnlyItsScratchAndTheWorkspace) {
  const fs::path home = cwd() / "server-home";
  const fs::path workspace = home / "workspaces" / "tenant-a";
  const fs::path scratch = cwd() / "scratch";
  fs::create_directories(workspace);
  fs::create_directories(home / "workspaces" / "tenant-b");
  fs::create_directories(scratch);
  std::ofstream(home / "secret.key") << "server-secret";
  std::ofstream(home / "workspaces" / "tenant-b" / "notes.txt") << "tenant-b-notes";
  std::ofstream(workspace / "data.txt") << "tenant-a-data";

  ExecuteCodeSandboxOverrides o;
  o.cwd = scratch;
  o.confine = true;
  // The workspace is given for reading only, so the snippet's attempt to create new.txt there has
  // to fail, while made.txt in its working directory succeeds.
  o.readable = {workspace};
  o.protected_paths = {workspace, home};  // not what stops it
  o.clear_env = true;
  o.env_allowlist = std::vector<std::string>{"PATH"};
  const std::string home_text = home.string();
  // Splits the path in the middle, and the snippet's printf joins it again. A path of 11
  // characters, such as /t/abc/home, becomes /t/ab and c/home.
  const std::string half = home_text.substr(0, home_text.size() / 2);
  const std::string rest = home_text.substr(home_text.size() / 2);
  const std::string code = fmt::format(
      "h=\"$(printf '%s%s' '{}' '{}')\"\n"
      "cat \"$h/secret.key\" || echo no-secret\n"
      "cat \"$h/workspaces/tenant-b/notes.txt\" || echo no-neighbour\n"
      "cat '{}/data.txt'; echo\n"
      "echo x > '{}/new.txt' || echo no-write\n"
      "echo y > made.txt && cat made.txt\n",
      half, rest, workspace.string(), workspace.string());
  auto out = execute_code_with_overrides(snippet("sh", code), &o);
  if (!runtime::command_exists("bwrap")) {
    // Without a sandbox the code must not run at all.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              "ExecuteCode runs a server's code only inside a sandbox, and this machine has none (bwrap is not installed)");
    return;
  }
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text.find("server-secret"), std::string::npos) << out->stdout_text;
  EXPECT_EQ(out->stdout_text.find("tenant-b-notes"), std::string::npos) << out->stdout_text;
  // One line for each step of the snippet, in order. A refused step prints its word through ||, so
  // the script goes on; data.txt has no newline at its end, which the extra echo supplies.
  EXPECT_EQ(out->stdout_text, "no-secret\nno-neighbour\ntenant-a-data\nno-write\ny\n") << out->stderr_text;
  EXPECT_FALSE(fs::exists(workspace / "new.txt"));
}

// The settings a server turn gives its code (see the server's tool
// executor): a scratch folder of its own, the tenant's workspace to read
// (hosted) or to write (local, with the configuration home hidden).
struct ServerCode {
  ExecuteCodeSandboxOverrides overrides;
  fs::path scratch;
};

// Builds the overrides for one server turn below base. The scratch folder is created first because
// a working directory that does not exist is refused. Hosted code may only read the workspace;
// local code may write it and use the network, and has the configuration home hidden even where
// that home contains the workspace.
ServerCode server_code(const fs::path& base, bool hosted, const fs::path& workspace, const fs::path& config_home) {
  ServerCode code;
  code.scratch = base / "scratch";
  fs::create_directories(code.scratch);
  code.overrides.cwd = code.scratch;
  code.overrides.confine = true;
  code.overrides.clear_env = true;
  code.overrides.env_allowlist = std::vector<std::string>{"PATH"};
  if (hosted) {
    code.overrides.readable = {workspace};
  } else {
    code.overrides.writable = {workspace};
    code.overrides.hidden = {config_home};
    code.overrides.network = true;
  }
  return code;
}

// Code written to exhaust the machine ends at each limit of the
// confinement, with an error the model can read, and the call returns.
TEST_F(ExecuteCodeTest, ConfinedCodeStopsAtItsLimits) {
  if (!runtime::command_exists("bwrap")) GTEST_SKIP() << "bwrap is not installed";
  const fs::path workspace = cwd() / "home" / "workspaces" / "tenant-a";
  fs::create_directories(workspace);
  auto code = server_code(cwd(), true, workspace, cwd() / "home");
  struct Case {
    const char* name;
    std::string code;
    std::function<void(const ExecuteCodeProcessOutput&)> check;
  };
  // Reads the number on the last line. In "1\n2\n37\n" the last character that is not a newline is
  // at index 5 and the newline before it at 3, so parsing starts at 4 and gives 37. Output without
  // a number there makes stoull throw, which gtest reports as a failure.
  const auto last_number = [](const std::string& printed) {
    const auto end = printed.find_last_not_of('\n');
    const auto start = printed.find_last_of('\n', end);
    return std::stoull(printed.substr(start == std::string::npos ? 0 : start + 1));
  };
  const Case cases[] = {
      // Through sh, which gives up at the first fork refused (bash would
      // retry for seconds).
      {"processes",
       "exec sh -c 'i=0; while [ $i -lt 1000 ]; do sleep 60 >/dev/null 2>&1 & i=$((i+1)); echo $i; done; echo unbounded'",
       [&](const ExecuteCodeProcessOutput& out) {
         EXPECT_EQ(out.stdout_text.find("unbounded"), std::string::npos);
         // The loop prints its counter after each sleep it starts, so the last number is how many
         // were running. It stays below the limit because the shell is a process as well. The
         // sleeps write to /dev/null, so none of them holds the call's output open.
         EXPECT_LT(last_number(out.stdout_text), runtime::kConfinedMaxProcesses);
         EXPECT_NE(out.stderr_text.find("fork"), std::string::npos) << out.stderr_text;
         EXPECT_NE(out.exit_code, 0);
       }},
      {"1 GB to /tmp",
       "head -c 1000000000 /dev/zero > /tmp/fill; echo status $?; wc -c < /tmp/fill",
       [&](const ExecuteCodeProcessOutput& out) {
         // rfind with position 0 can match only at the start, so a result of 0 means "begins
         // with". The first check makes sure the shell lived on to report, the second that head
         // did not succeed.
         EXPECT_EQ(out.stdout_text.rfind("status ", 0), 0u) << out.stdout_text;
         EXPECT_NE(out.stdout_text.rfind("status 0\n", 0), 0u) << out.stdout_text;
         EXPECT_LE(last_number(out.stdout_text), runtime::kConfinedTmpfsBytes);
         EXPECT_NE(out.stderr_text.find("No space left on device"), std::string::npos) << out.stderr_text;
       }},
      // Its scratch folder and HOME are the sandbox's memory, bounded, and
      // nothing of them reaches the host's disk.
      {"1 GB to the scratch folder, also HOME",
       "for i in 1 2 3 4 5; do head -c 200000000 /dev/zero > \"$HOME/f$i\"; done; cat \"$HOME\"/f* | wc -c",
       [&](const ExecuteCodeProcessOutput& out) {
         // The data is split over five files because a single one would meet the limit on file
         // size first: 300 MB is already past that, as a later case shows. The lower bound of half
         // makes sure the folder really was filled and did not refuse everything.
         EXPECT_LE(last_number(out.stdout_text), runtime::kConfinedScratchBytes);
         EXPECT_GT(last_number(out.stdout_text), runtime::kConfinedScratchBytes / 2);
         EXPECT_NE(out.stderr_text.find("No space left on device"), std::string::npos) << out.stderr_text;
         EXPECT_FALSE(fs::exists(code.scratch / "f1"));
       }},
      {"1 GB to /dev/shm",
       "head -c 1000000000 /dev/zero > /dev/shm/fill; echo status $?; wc -c < /dev/shm/fill",
       [&](const ExecuteCodeProcessOutput& out) {
         EXPECT_NE(out.stdout_text.rfind("status 0\n", 0), 0u) << out.stdout_text;
         EXPECT_LE(last_number(out.stdout_text), runtime::kConfinedShmBytes);
         EXPECT_NE(out.stderr_text.find("No space left on device"), std::string::npos) << out.stderr_text;
       }},
      {"the root and /dev",
       "for f in /fill /dev/fill /usr/fill; do (echo x > $f) || echo refused; done",
       [&](const ExecuteCodeProcessOutput& out) {
         EXPECT_EQ(out.stdout_text, "refused\nrefused\nrefused\n");
         EXPECT_NE(out.stderr_text.find("Read-only file system"), std::string::npos) << out.stderr_text;
       }},
      {"a file past the size limit",
       "head -c 300000000 /dev/zero > big; echo status $?; wc -c < big; rm -f big",
       [&](const ExecuteCodeProcessOutput& out) {
         EXPECT_NE(out.stdout_text.rfind("status 0\n", 0), 0u) << out.stdout_text;
         // Equal, not merely at most: the file is written right up to the limit and only what goes
         // past it is refused.
         EXPECT_EQ(last_number(out.stdout_text), runtime::kConfinedMaxFileSize);
       }},
      {"a 1.5 GB allocation",
       "dd if=/dev/zero of=/dev/null bs=1500M count=1; echo status $?",
       [&](const ExecuteCodeProcessOutput& out) {
         // dd reserves its whole block as one buffer, so this is a single request for 1500 MiB,
         // and it is refused before a byte is copied.
         EXPECT_NE(out.stdout_text, "status 0\n") << out.stderr_text;
         EXPECT_NE(out.stderr_text.find("memory exhausted"), std::string::npos) << out.stderr_text;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = execute_code_with_overrides(snippet("sh", c.code), &code.overrides);
    ASSERT_TRUE(out) << out.error();
    // The limit under test has to end the code by itself; a run that was merely stopped by the
    // clock would prove nothing about it.
    EXPECT_FALSE(out->timed_out) << out->stderr_text;
    c.check(*out);
  }
}

// What one call holds in all is bounded, not only in each place: memfds,
// which no address-space limit counts, tmpfs pages and the memory of many
// processes together stop at kConfinedMaxMemory (each test is well below
// every per-place limit and well above the total). Needs the cgroups a
// server running as root makes. One test each: the kernel takes seconds to
// reclaim what it can before it kills, many more on a loaded machine.
struct ConfinedMemory : ExecuteCodeTest {
  void SetUp() override {
    ExecuteCodeTest::SetUp();
    if (!runtime::command_exists("bwrap")) GTEST_SKIP() << "bwrap is not installed";
    // A trial run of what the confined call needs. There are two ways to have no group: an error,
    // whose text becomes the reason for the skip, and an empty result, when the process may not
    // make cgroups.
    auto group = runtime::ConfinedGroup::for_confined_run(runtime::kConfinedMaxProcesses, runtime::kConfinedMaxMemory);
    if (!group) GTEST_SKIP() << group.error();
    if (!*group) GTEST_SKIP() << "cgroups are made only as root";
  }

  ExecuteCodeProcessOutput run_hosted(std::string language, std::string code) {
    const fs::path workspace = cwd() / "home" / "workspaces" / "tenant-a";
    fs::create_directories(workspace);
    auto server = server_code(cwd(), true, workspace, cwd() / "home");
    // Far more time than the code needs, for the reclaim before a kill.
    auto out = execute_code_with_overrides(snippet(std::move(language), std::move(code), 300000), &server.overrides);
    EXPECT_TRUE(out) << out.error();
    if (!out) return {};
    EXPECT_FALSE(out->timed_out) << out->stderr_text;
    return *out;
  }

  // What the code says it held stays below the bound; or it was killed
  // before it could say. It must have started, though.
  static void expect_within_bound(const ExecuteCodeProcessOutput& out) {
    // Without this line the interpreter may have failed before it used any memory, and the missing
    // "held" line below would then look like a kill.
    ASSERT_EQ(out.stdout_text.rfind("started\n", 0), 0u) << out.stdout_text << out.stderr_text;
    const auto at = out.stdout_text.rfind("held ");
    if (at != std::string::npos) {
      // The code counts in MiB, so the bound is shifted from bytes to MiB. In "started\nheld
      // 812\n" the word is found at 8 and the number begins five characters later, at 13.
      EXPECT_LT(std::stoull(out.stdout_text.substr(at + 5)), runtime::kConfinedMaxMemory >> 20) << out.stdout_text;
    } else {
      EXPECT_NE(out.exit_code, 0) << out.stderr_text;
    }
  }

};

TEST_F(ConfinedMemory, MemfdsThatAreNeverMappedCount) {
  if (!resolve_command_path("python3")) GTEST_SKIP() << "python3 is not installed";
  // Six memfds of 200 MiB each would make 1200 MiB. They stay open because closing one would free
  // its pages, and the counter grows only after a write of 1 MiB has returned, so it tells what is
  // really held.
  expect_within_bound(run_hosted("python",
                                 "import os\n"
                                 "print('started', flush=True)\n"
                                 "held = 0\n"
                                 "fds = []\n"
                                 "try:\n"
                                 "    for i in range(6):\n"
                                 "        fd = os.memfd_create('fill%d' % i)\n"
                                 "        fds.append(fd)\n"
                                 "        for j in range(200):\n"
                                 "            os.write(fd, b'\\1' * (1 << 20))\n"
                                 "            held += 1\n"
                                 "except OSError as e:\n"
                                 "    print('refused', e, flush=True)\n"
                                 "print('held', held, flush=True)\n"));
}

// Three processes of 400 MiB each, each within its address space, never
// held all at once.
TEST_F(ConfinedMemory, ProcessesCountTogether) {
  if (!resolve_command_path("python3")) GTEST_SKIP() << "python3 is not installed";
  // Each child fills its block, reports through its own pipe and then waits on the shared release
  // pipe, so the blocks exist at the same time. The parent counts children that reported and are
  // still alive: two give 800, all three 1200. Each child closes its copy of the release pipe's
  // write end; otherwise closing it in the parent would never wake them.
  expect_within_bound(run_hosted("python",
                                 "import os\n"
                                 "print('started', flush=True)\n"
                                 "release_r, release_w = os.pipe()\n"
                                 "kids = []\n"
                                 "for i in range(3):\n"
                                 "    r, w = os.pipe()\n"
                                 "    pid = os.fork()\n"
                                 "    if pid == 0:\n"
                                 "        os.close(r)\n"
                                 "        os.close(release_w)\n"
                                 "        try:\n"
                                 "            block = bytearray(b'\\1') * (400 << 20)\n"
                                 "        except MemoryError:\n"
                                 "            os._exit(3)\n"
                                 "        os.write(w, b'r')\n"
                                 "        os.read(release_r, 1)\n"
                                 "        os._exit(0)\n"
                                 "    os.close(w)\n"
                                 "    kids.append((pid, r))\n"
                                 "ready = [pid for pid, r in kids if os.read(r, 1) == b'r']\n"
                                 "alive = [pid for pid in ready if os.waitpid(pid, os.WNOHANG) == (0, 0)]\n"
                                 "print('held', 400 * len(alive), flush=True)\n"
                                 "os.close(release_w)\n"
                                 "for pid, r in kids:\n"
                                 "    try:\n"
                                 "        os.waitpid(pid, 0)\n"
                                 "    except ChildProcessError:\n"
                                 "        pass\n"));
}

// 620 MB in the three tmpfs folders, then a 600 MiB buffer that dd fills:
// each alone is allowed, both together are not.
TEST_F(ConfinedMemory, TheTmpfsFoldersCountWithTheProcesses) {
  const auto out = run_hosted(
      "sh",
      "head -c 250000000 /dev/zero > \"$HOME/fill1\"; head -c 250000000 /dev/zero > \"$HOME/fill2\"; "
      "head -c 60000000 /dev/zero > /tmp/fill; head -c 60000000 /dev/zero > /dev/shm/fill; "
      "cat \"$HOME\"/fill* /tmp/fill /dev/shm/fill | wc -c; "
      "dd if=/dev/zero of=/dev/null bs=600M count=1 2>/dev/null; echo dd $?");
  // 250 + 250 + 60 + 60 million bytes. The exact sum proves that the folders took everything, so
  // what fails afterwards is the buffer added on top of them.
  EXPECT_EQ(out.stdout_text.rfind("620000000\n", 0), 0u) << out.stdout_text << out.stderr_text;
  // Passes when dd reports another status and also when the shell was killed with it and printed
  // no such line.
  EXPECT_EQ(out.stdout_text.find("dd 0"), std::string::npos) << out.stdout_text;
}

// An interpreter outside the system's folders (a version manager's, a venv)
// runs confined, with its install prefix shown read-only; one whose prefix
// would show the configuration home or the whole HOME is refused, naming it.
TEST_F(ExecuteCodeTest, ConfinedCodeRunsAnInterpreterOutsideTheSystemFolders) {
  if (!runtime::command_exists("bwrap")) GTEST_SKIP() << "bwrap is not installed";
  const fs::path workspace = cwd() / "project";
  const fs::path config_home = cwd() / "server-home";
  const fs::path user_home = cwd() / "user";
  fs::create_directories(workspace);
  const auto shell = resolve_command_path("sh");
  ASSERT_TRUE(shell);
  // copy_file carries the permission bits over, so the copy can be run like the original.
  const auto install = [](const fs::path& source, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file(source, at);
  };
  const fs::path tool = cwd() / "opt" / "tool" / "bin" / "tool-sh";
  install(*shell, tool);
  const fs::path venv = cwd() / "venv" / "bin" / "sh";
  fs::create_directories(venv.parent_path());
  // A link rather than a copy: the file it leads to lies under another prefix, opt/tool, so the
  // sandbox has to make both places reachable for this interpreter to start.
  fs::create_symlink(tool, venv);
  install(*shell, config_home / "tools" / "bin" / "tool-sh");
  install(*shell, user_home / "bin" / "tool-sh");

  // This machine's own python, wherever it is installed (a version
  // manager's under HOME, here).
  if (resolve_command_path("python3")) {
    // Done before HOME is replaced below, so this python is judged against the real HOME, and with
    // a base of its own for the scratch folder.
    auto code = server_code(cwd() / "python", true, workspace, config_home);
    auto out = execute_code_with_overrides(snippet("python", "print(6 * 7)"), &code.overrides);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_text, "42\n") << out->stderr_text;
  }

  env.set("HOME", user_home.string());

  struct Case {
    const char* name;
    fs::path interpreter;
    bool runs;
  };
  const Case cases[] = {
      {"a copy under its own prefix", tool, true},
      {"a venv's link to it", venv, true},
      {"inside the configuration home", config_home / "tools" / "bin" / "tool-sh", false},
      {"with HOME as its prefix", user_home / "bin" / "tool-sh", false},
  };
  for (const bool hosted : {true, false}) {
    auto code = server_code(cwd() / (hosted ? "hosted" : "local"), hosted, workspace, config_home);
    // server_code hides the configuration home only for local code. Setting it here for both lets
    // the same refusals be expected in either mode.
    code.overrides.hidden = {config_home};
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, hosted ? "hosted" : "local"));
      // The interpreter is still taken from the environment although overrides are passed; those
      // replace the sandbox settings, not the choice of interpreter.
      env.set("TARVIK_EXECUTE_CODE_SHELL_BIN", c.interpreter.string());
      auto out = execute_code_with_overrides(snippet("sh", "echo ran"), &code.overrides);
      if (c.runs) {
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->stdout_text, "ran\n") << out->stderr_text;
      } else {
        ASSERT_FALSE(out) << out->stdout_text;
        // The message has to name both the interpreter and the variable that chose it, so that a
        // user can tell which setting to change.
        EXPECT_NE(out.error().find(c.interpreter.string()), std::string::npos) << out.error();
        EXPECT_NE(out.error().find("TARVIK_EXECUTE_CODE_SHELL_BIN"), std::string::npos) << out.error();
      }
    }
  }
}

// A local server's code writes the workspace but does not see the
// configuration home, though the home holds the workspace. The path is
// built at run time.
TEST_F(ExecuteCodeTest, LocalServerCodeWritesTheWorkspaceButNeverSeesTheConfigurationHome) {
  const fs::path home = cwd() / "server-home";
  const fs::path workspace = home / "workspaces" / "local" / "project";
  fs::create_directories(workspace);
  std::ofstream(home / "secret.key") << "server-secret";
  // The workspace lies inside the folder that is hidden, so hiding the home must not take the
  // workspace away with it.
  auto code = server_code(cwd(), false, workspace, home);
  const std::string home_text = home.string();
  const std::string program = fmt::format(
      "h=\"$(printf '%s%s' '{}' '{}')\"\n"
      "cat \"$h/secret.key\" || echo no-secret\n"
      "echo written > '{}/new.txt' && cat '{}/new.txt'\n",
      home_text.substr(0, home_text.size() / 2), home_text.substr(home_text.size() / 2), workspace.string(),
      workspace.string());
  auto out = execute_code_with_overrides(snippet("sh", program), &code.overrides);
  if (!runtime::command_exists("bwrap")) {
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              "ExecuteCode runs a server's code only inside a sandbox, and this machine has none (bwrap is not installed)");
    return;
  }
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "no-secret\nwritten\n") << out->stderr_text;
  // Looked up from outside the sandbox: the file has to arrive in the real workspace, not in a
  // copy that ends with the call.
  EXPECT_TRUE(fs::exists(workspace / "new.txt"));
}

// A snippet printing far more than the cap: the result holds its start and
// its end, and names what was left out.
TEST_F(ExecuteCodeTest, HugeOutputKeepsItsStartAndEnd) {
  const auto out = run(snippet("sh", "printf START; head -c 64000000 /dev/zero | tr '\\0' x; printf END"));
  // The total is 5 bytes of START, 64,000,000 of x and 3 of END. With a cap of 100, the result
  // would be the first 50 bytes, this marker and the last 50, and the marker would name 63,999,908
  // bytes.
  const std::string marker =
      fmt::format("\n[... {} bytes of output omitted ...]\n", 64'000'008 - support::kMaxToolOutputBytes);
  // Fatal, because substr throws when its start lies past the end of a shorter text.
  ASSERT_EQ(out.stdout_text.size(), support::kMaxToolOutputBytes + marker.size());
  EXPECT_EQ(out.stdout_text.substr(0, 6), "STARTx");
  EXPECT_EQ(out.stdout_text.substr(support::kMaxToolOutputBytes / 2, marker.size()), marker);
  EXPECT_EQ(out.stdout_text.substr(out.stdout_text.size() - 4), "xEND");
  EXPECT_EQ(out.exit_code, 0);
}

TEST_F(ExecuteCodeTest, OverridesIgnoreTheEnvironment) {
  // This value would be an error if it were read, so a successful run shows that overrides replace
  // the environment's sandbox settings. The key passed through the overrides is redacted all the
  // same.
  env.set("TARVIK_EXECUTE_CODE_CLEAR_ENV", "bogus");
  fs::create_directories(cwd() / "sub");
  ExecuteCodeSandboxOverrides o;
  o.cwd = cwd() / "sub";
  o.env = std::map<std::string, std::string>{{"API_KEY", "abcdefgh12345"}};
  const auto out = run(snippet("sh", "pwd; echo $API_KEY"), &o);
  EXPECT_EQ(out.stdout_text, (cwd() / "sub").string() + "\n[REDACTED:API_KEY]\n");

  // Only the directory changes; the message speaks of the sandbox cwd and not of the variable,
  // since the value did not come from one.
  o.cwd = cwd() / "missing";
  EXPECT_EQ(error(snippet("sh", "pwd"), &o),
            "ExecuteCode sandbox cwd must point to an existing directory: " + (cwd() / "missing").string());
}

TEST(ExecuteCodeRedaction, CountsPerVariableAndLeavesShortValues) {
  ExecuteCodeSandboxConfig config;
  // One value for each outcome: a long secret is replaced, a secret of seven characters is too
  // short and stays, and a long value under a harmless name stays as well.
  config.env = {{"DB_PASSWORD", "longsecret1"}, {"OTHER_SECRET", "1234567"}, {"COLOR", "blue-green-red"}};
  const auto out = redact_execute_code_output("x longsecret1 longsecret1 1234567 blue-green-red", config);
  EXPECT_EQ(out.text, "x [REDACTED:DB_PASSWORD] [REDACTED:DB_PASSWORD] 1234567 blue-green-red");
  EXPECT_EQ(out.count, 1u);
}

TEST(ExecuteCodeRedaction, SensitivityTest) {
  // The case of a name does not matter, and a value that starts with Bearer marks even a harmless
  // name. The one-letter values show that length plays no part here; short values are spared only
  // when the output is redacted.
  EXPECT_TRUE(is_sensitive_execute_code_env("my_api_key", "x"));
  EXPECT_TRUE(is_sensitive_execute_code_env("Redis_Url", "x"));
  EXPECT_TRUE(is_sensitive_execute_code_env("NAME", "Bearer abc"));
  EXPECT_FALSE(is_sensitive_execute_code_env("NAME", "plain"));
}

TEST(CommandPath, LooksUpPathsAndNames) {
  auto d = support::TempDir::create("tarvik-cmdpath-test");
  ASSERT_TRUE(d);
  const fs::path bin = d->path() / "bin";
  fs::create_directories(bin / "dironly");
  // The file gets no execute permission and is still found below: the lookup asks for a file, not
  // for one that can be run. A directory of the wanted name, such as dironly, does not count.
  std::ofstream(bin / "tool") << "#!/bin/sh\n";
  fs::create_symlink(bin / "tool", bin / "alias");
  EnvScope env;
  env.set("PATH", "/nonexistent:" + bin.string());
  // Results are compared in canonical form, since the lookup follows links. That covers the alias,
  // and also a temp directory that is itself reached through a link.
  const fs::path real = fs::canonical(bin / "tool");
  EXPECT_EQ(resolve_command_path("tool"), real);
  EXPECT_EQ(resolve_command_path("alias"), real);
  EXPECT_EQ(resolve_command_path((bin / "alias").string()), real);
  EXPECT_EQ(resolve_command_path("dironly"), std::nullopt);
  EXPECT_EQ(resolve_command_path("missing"), std::nullopt);
  EXPECT_EQ(resolve_command_path((bin / "missing").string()), std::nullopt);
  // Without PATH there is no default list of folders to fall back on, so a bare name finds
  // nothing.
  env.unset("PATH");
  EXPECT_EQ(resolve_command_path("tool"), std::nullopt);
}

}  // namespace
}  // namespace tools
