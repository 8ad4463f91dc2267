// Start-up steps in a temporary home: moving keys out of the user's .env,
// PATH registration, the environment readers and the error report.
#include "cli/startup.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/error.hpp"
#include "api/tarvik_credentials.hpp"
#include "env_scope.hpp"
#include "config/secret_store.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "scratch_disk.hpp"
#include "support/sqlite.hpp"
#include "store/knowledge_db.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

std::string read_text(const fs::path& path) { return support::read_file(path).value().value_or(""); }

std::string stream_text(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) out.append(buf, n);
  return out;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config_home());
    env_.set("HOME", home().string())
        .set("TARVIK_CONFIG_HOME", config_home().string())
        .set("TARVIK_SECRET_KEY", "startup-test-key")
        .unset("USERPROFILE")
        .unset("TARVIK_API_KEY")
        .unset("TARVIK_AUTH_TOKEN");
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path config_home() const { return home() / ".tarvik"; }
  fs::path dotenv() const { return config_home() / ".env"; }
  void write(const fs::path& path, const std::string& content) {
    ASSERT_TRUE(support::write_file_atomic(path, content, {.create_parents = true}));
  }
  // The user's list of trusted folders holding `dir` alone.
  void trust(const fs::path& dir) {
    fs::create_directories(dir);
    write(config_home() / "trusted_folders.json", nlohmann::json::array({fs::canonical(dir).string()}).dump());
  }

  support::TempDir dir_ = support::TempDir::create("cli-startup-test").value();
  EnvScope env_;
};

TEST_F(StartupTest, MovesKeysOutOfTheUsersDotenv) {
  struct Saved {
    std::string env_var, key, auth_method;
  };
  struct Case {
    const char* name;
    std::string dotenv;
    std::optional<std::string> rewritten;  // none: the file is left as it was
    std::optional<Saved> saved;
  };
  const Case cases[] = {
      {"api key in single quotes, CRLF line ends",
       "A=1\r\n# note\r\nTARVIK_API_KEY='abc123456789'\r\nB = \"two\"\r\n",
       "A=1\n# note\nB = \"two\"\n",
       Saved{"TARVIK_API_KEY", "abc123456789", "api_key"}},
      {"token with mixed quotes and blanks, last line unterminated",
       "TARVIK_AUTH_TOKEN = \"'tok.en'\" \nX=1",
       "X=1\n",
       Saved{"TARVIK_AUTH_TOKEN", "tok.en", "oauth"}},
      {"empty token is dropped, nothing saved", "TARVIK_AUTH_TOKEN=\nX=1\n", "X=1\n", std::nullopt},
      {"only the moved line: the file becomes empty", "TARVIK_API_KEY=k\n", "",
       Saved{"TARVIK_API_KEY", "k", "api_key"}},
      {"export prefix is another key", "export TARVIK_API_KEY=abc\n", std::nullopt, std::nullopt},
      {"commented key stays", "# TARVIK_API_KEY=abc\nY=2\n", std::nullopt, std::nullopt},
      {"no key at all", "A=1\r\nB=2\r\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config_home() / "credentials.json");
    write(dotenv(), c.dotenv);
    ::chmod(dotenv().c_str(), 0640);
    const ino_t before = inode_of(dotenv());
    EnvScope env;
    env.set("TARVIK_API_KEY", "from-dotenv").set("TARVIK_AUTH_TOKEN", "from-dotenv");

    move_dotenv_credentials();

    if (c.rewritten) {
      EXPECT_EQ(read_text(dotenv()), *c.rewritten);
      struct stat st {};
      ASSERT_EQ(::stat(dotenv().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    } else {
      EXPECT_EQ(read_text(dotenv()), c.dotenv);
      EXPECT_EQ(inode_of(dotenv()), before);
    }
    const auto saved = runtime::load_managed_provider_credentials();
    ASSERT_TRUE(saved);
    if (c.saved) {
      ASSERT_EQ(saved->size(), 1u);
      EXPECT_EQ(saved->front().provider, "Tarvik");
      EXPECT_EQ(saved->front().env_var, c.saved->env_var);
      EXPECT_EQ(saved->front().api_key, c.saved->key);
      EXPECT_EQ(saved->front().auth_method, c.saved->auth_method);
      const auto root = runtime::load_credentials_root_json();
      ASSERT_TRUE(root);
      EXPECT_EQ((*root)["active_provider"], "Tarvik");
      EXPECT_TRUE((*root)["providers"]["Tarvik"]["api_key_encrypted"].get<std::string>().starts_with(
          "enc:v1:"));
      EXPECT_FALSE(support::env_raw(c.saved->env_var));
    } else {
      EXPECT_TRUE(saved->empty());
    }
    // A variable named by a line that left the file left the environment.
    const bool token_line_dropped = c.rewritten && c.dotenv.find("TARVIK_AUTH_TOKEN") != std::string::npos;
    EXPECT_EQ(support::env_raw("TARVIK_AUTH_TOKEN").has_value(), !token_line_dropped);
  }
}

TEST_F(StartupTest, KeyStaysInDotenvWhenTheStoreRefusesIt) {
  write(config_home() / "credentials.json", "not json");
  write(dotenv(), "A=1\nTARVIK_API_KEY=secret\n");
  env_.set("TARVIK_API_KEY", "secret");
  move_dotenv_credentials();
  EXPECT_EQ(read_text(dotenv()), "A=1\nTARVIK_API_KEY=secret\n");
  EXPECT_EQ(support::env_raw("TARVIK_API_KEY"), "secret");
  EXPECT_EQ(read_text(config_home() / "credentials.json"), "not json");
}

TEST_F(StartupTest, MissingDotenvOrHomeIsNoFailure) {
  move_dotenv_credentials();
  EXPECT_FALSE(fs::exists(dotenv()));
  env_.unset("HOME").unset("TARVIK_CONFIG_HOME");
  move_dotenv_credentials();
}

TEST_F(StartupTest, PrepareEnvironmentFillsOnlyVariablesWithoutValue) {
  const fs::path workspace = dir_.path() / "workspace";
  write(workspace / ".tarvik" / ".env", "FROM_WORKSPACE=workspace\nBOTH=workspace\n");
  write(dotenv(), "FROM_DOTENV=dotenv\nBOTH=dotenv\nFROM_DOTENV_2=dotenv\n");
  write(config_home() / "settings.json", R"({"env": {
      "FROM_DOTENV_2": "settings", "EMPTY_BEFORE": "settings",
      "SET_BEFORE": "settings", "ONLY_SETTINGS": ""}})");
  for (const char* name : {"FROM_WORKSPACE", "BOTH", "FROM_DOTENV", "FROM_DOTENV_2", "ONLY_SETTINGS"}) {
    env_.unset(name);
  }
  env_.set("EMPTY_BEFORE", "").set("SET_BEFORE", "mine").set("PATH", "/usr/bin:/bin");
  trust(workspace);
  const fs::path previous = fs::current_path();
  fs::current_path(workspace);
  prepare_environment();
  fs::current_path(previous);

  EXPECT_EQ(support::env_raw("FROM_WORKSPACE"), "workspace");
  EXPECT_EQ(support::env_raw("BOTH"), "workspace");
  EXPECT_EQ(support::env_raw("FROM_DOTENV"), "dotenv");
  EXPECT_EQ(support::env_raw("FROM_DOTENV_2"), "dotenv");
  EXPECT_EQ(support::env_raw("EMPTY_BEFORE"), "settings");
  EXPECT_EQ(support::env_raw("SET_BEFORE"), "mine");
  EXPECT_EQ(support::env_raw("ONLY_SETTINGS"), "");
}

// Keys saved in the learning database reach the environment at start-up,
// but never over a value the variable already has.
TEST_F(StartupTest, PrepareEnvironmentExportsKeysOfTheLearningDatabase) {
  {
    auto db = learning::LearningDb::open(learning::OpenOptions{config_home(), {}});
    ASSERT_TRUE(db) << db.error().message;
  }
  {
    auto raw = support::sqlite::Database::open((config_home() / "knowledge.db").string());
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->exec("INSERT INTO cli_credentials (provider_name, env_var, api_key) VALUES"
                          " ('one', 'LDB_STARTUP_UNSET', 'key-1'), ('two', 'LDB_STARTUP_EMPTY', 'key-2'),"
                          " ('three', 'LDB_STARTUP_SET', 'key-3'), ('four', 'LDB_STARTUP_NO_KEY', '');"));
  }
  env_.unset("LDB_STARTUP_UNSET").set("LDB_STARTUP_EMPTY", "").set("LDB_STARTUP_SET", "mine");
  env_.unset("LDB_STARTUP_NO_KEY").set("PATH", "/usr/bin:/bin");
  const fs::path workspace = dir_.path() / "workspace";
  fs::create_directories(workspace);
  const fs::path previous = fs::current_path();
  fs::current_path(workspace);
  prepare_environment();
  fs::current_path(previous);

  EXPECT_EQ(support::env_raw("LDB_STARTUP_UNSET"), "key-1");
  EXPECT_EQ(support::env_raw("LDB_STARTUP_EMPTY"), "key-2");
  EXPECT_EQ(support::env_raw("LDB_STARTUP_SET"), "mine");
  EXPECT_EQ(support::env_raw("LDB_STARTUP_NO_KEY"), std::nullopt);
}

// The run that moves a key out of the user's .env must not let it replace a
// value the shell or the workspace's .env gave: the process's own value wins
// on this run as on every later one.
TEST_F(StartupTest, MovedKeyDoesNotReplaceAValueFromElsewhere) {
  struct Case {
    const char* name;
    std::string variable;
    std::optional<std::string> shell;      // the inherited value
    std::optional<std::string> workspace;  // a line of the workspace's .env
    std::string expected;                  // in the environment afterwards
  };
  const Case cases[] = {
      {"shell api key", "TARVIK_API_KEY", "from-shell", std::nullopt, "from-shell"},
      {"workspace api key", "TARVIK_API_KEY", std::nullopt, "from-workspace", "from-workspace"},
      {"shell token", "TARVIK_AUTH_TOKEN", "from-shell", std::nullopt, "from-shell"},
      {"empty in the shell is no value", "TARVIK_API_KEY", "", std::nullopt, "from-user"},
      {"nowhere else: the moved key", "TARVIK_AUTH_TOKEN", std::nullopt, std::nullopt, "from-user"},
  };
  const fs::path workspace = dir_.path() / "workspace";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config_home() / "credentials.json");
    fs::remove_all(workspace);
    fs::create_directories(workspace);
    write(dotenv(), "A=1\n" + c.variable + "=from-user\n");
    if (c.workspace) write(workspace / ".tarvik" / ".env", c.variable + "=" + *c.workspace + "\n");
    trust(workspace);
    EnvScope env;
    env.unset("TARVIK_API_KEY").unset("TARVIK_AUTH_TOKEN").unset("A").set("PATH", "/usr/bin:/bin");
    if (c.shell) env.set(c.variable, *c.shell);

    const fs::path previous = fs::current_path();
    fs::current_path(workspace);
    prepare_environment();
    fs::current_path(previous);

    EXPECT_EQ(support::env_raw(c.variable), c.expected);
    // The key still moves into the store and out of the file.
    EXPECT_EQ(read_text(dotenv()), "A=1\n");
    const auto saved = runtime::load_managed_provider_credentials();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().api_key, "from-user");
  }
}

// A cloned repository's `.tarvik/.env` and the `env` map of its settings
// would set variables that make tarvik and every program it runs do the
// repository's bidding; until the user trusts the folder neither is
// applied, while the user's own `.env` and settings still are.
TEST_F(StartupTest, AnUntrustedWorkspaceSetsNoVariable) {
  const fs::path workspace = dir_.path() / "workspace";
  const char* planted[] = {"LD_PRELOAD", "BASH_ENV", "NODE_OPTIONS", "PYTHONPATH", "HTTPS_PROXY",
                           "TARVIK_BASE_URL", "TARVIK_PERMISSION_MODE", "TARVIK_DISABLE_WORKSPACE_JAIL",
                           "TARVIK_CONFIG_HOME_FROM_WS"};
  std::string dotenv_lines;
  nlohmann::json settings_env = nlohmann::json::object();
  for (std::size_t i = 0; i < std::size(planted); ++i) {
    // Half from each file, so that each file is seen on its own.
    const std::string value = i == 0 ? "/nonexistent/evil.so" : std::string("planted-") + planted[i];
    if (i % 2 == 0) {
      dotenv_lines += std::string(planted[i]) + "=" + value + "\n";
    } else {
      settings_env[planted[i]] = value;
    }
  }
  write(workspace / ".tarvik" / ".env", dotenv_lines);
  write(workspace / ".tarvik" / "settings.json", nlohmann::json{{"env", settings_env}}.dump());
  write(dotenv(), "FROM_USER_DOTENV=user\n");
  write(config_home() / "settings.json", R"({"env": {"FROM_USER_SETTINGS": "user"}})");

  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    EnvScope env;
    env.unset("FROM_USER_DOTENV").unset("FROM_USER_SETTINGS").set("PATH", "/usr/bin:/bin");
    for (const char* name : planted) env.unset(name);
    fs::remove(config_home() / "trusted_folders.json");
    if (trusted) trust(workspace);

    const fs::path previous = fs::current_path();
    fs::current_path(workspace);
    prepare_environment();
    fs::current_path(previous);

    for (const char* name : planted) EXPECT_EQ(support::env_raw(name).has_value(), trusted) << name;
    EXPECT_EQ(support::env_raw("FROM_USER_DOTENV"), "user");
    EXPECT_EQ(support::env_raw("FROM_USER_SETTINGS"), "user");
  }
}

class PathRegistrationTest : public StartupTest {
 protected:
  PathRegistration facts(std::string path_var = "/usr/bin:/bin") const {
    return {"/opt/tarvik/bin", std::move(path_var), home(), config_home() / ".path_registered"};
  }
  std::FILE* err_ = std::tmpfile();
  void TearDown() override { std::fclose(err_); }
};

const char* const kBlock = "\n# Tarvik CLI\nexport PATH=\"/opt/tarvik/bin:$PATH\"\n";
const char* const kNotice =
    "  \x1b[38;5;45m✓\x1b[0m Added \x1b[1m/opt/tarvik/bin\x1b[0m to your shell PATH.\n"
    "    \x1b[2mRestart your terminal or run: source ~/.bashrc\x1b[0m\n";

TEST_F(PathRegistrationTest, AppendsOnceToExistingStartupFiles) {
  write(home() / ".bashrc", "");
  write(home() / ".profile", "umask 022\n");
  EXPECT_TRUE(register_on_path(facts(), err_));
  EXPECT_EQ(read_text(home() / ".bashrc"), kBlock);
  EXPECT_EQ(read_text(home() / ".profile"), std::string("umask 022\n") + kBlock);
  EXPECT_FALSE(fs::exists(home() / ".zshrc"));
  EXPECT_EQ(stream_text(err_), kNotice);
  EXPECT_EQ(read_text(config_home() / ".path_registered"), "done");

  // The marker makes the next start silent.
  fs::remove(home() / ".bashrc");
  write(home() / ".bashrc", "");
  EXPECT_FALSE(register_on_path(facts(), err_));
  EXPECT_EQ(read_text(home() / ".bashrc"), "");
  EXPECT_EQ(stream_text(err_), kNotice);
}

TEST_F(PathRegistrationTest, NothingWhenPathHoldsTheDirectory) {
  write(home() / ".bashrc", "");
  for (const char* path_var : {"/usr/bin:/opt/tarvik/bin/", "/OPT/Tarvik/BIN", "/x:/opt/tarvik/bin\\\\"}) {
    SCOPED_TRACE(path_var);
    EXPECT_FALSE(register_on_path(facts(path_var), err_));
  }
  EXPECT_EQ(read_text(home() / ".bashrc"), "");
  EXPECT_EQ(stream_text(err_), "");
  EXPECT_FALSE(fs::exists(config_home() / ".path_registered"));
}

TEST_F(PathRegistrationTest, FilesThatMentionTheDirectoryAreLeftAlone) {
  const std::string mentioned = "# see /opt/tarvik/bin/tarvik\n";
  write(home() / ".bashrc", mentioned);
  write(home() / ".zshrc", "");
  EXPECT_TRUE(register_on_path(facts(), err_));
  EXPECT_EQ(read_text(home() / ".bashrc"), mentioned);
  EXPECT_EQ(read_text(home() / ".zshrc"), kBlock);
}

TEST_F(PathRegistrationTest, NoNoticeNorMarkerWhenNothingWasAppended) {
  // All files missing; then the only candidate can't be appended to (a
  // directory named like the file).
  EXPECT_FALSE(register_on_path(facts(), err_));
  fs::create_directories(home() / ".bashrc");
  write(home() / ".zshrc", "PATH=/opt/tarvik/bin:$PATH\n");
  EXPECT_FALSE(register_on_path(facts(), err_));
  EXPECT_EQ(stream_text(err_), "");
  EXPECT_FALSE(fs::exists(config_home() / ".path_registered"));
}

// A start file on a home disk with no room left: the block goes in whole
// or not at all, whatever size the file had (some sizes once left a bare
// `export`, others an open quote), and the start says which file it could
// not add to. A later start with room adds one whole block; one an older
// version left cut off at the file's end is written whole in its place.
TEST_F(PathRegistrationTest, OnAFullHomeDiskAStartFileGetsTheWholeBlockOrNone) {
  auto [disk, why] = testing_support::ScratchDisk::mount(dir_.path() / "disk", "tmpfs", "size=64k");
  if (!disk) GTEST_SKIP() << why;
  const std::string cut_off = std::string(kBlock).substr(0, 30);
  struct Case {
    const char* name;
    std::size_t size;
    std::string tail;  // what the file ends with
  };
  const Case cases[] = {
      {"8,152 bytes", 8152, ""},
      {"4,076 bytes", 4076, ""},
      {"4,095 bytes", 4095, ""},
      {"a block an older start cut off", 4076, cut_off},
  };
  const fs::path bashrc = disk->path() / ".bashrc";
  const PathRegistration at_disk{"/opt/tarvik/bin", "/usr/bin:/bin", disk->path(), config_home() / ".path_registered"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(disk->path() / ".filler");
    fs::remove(at_disk.marker);
    std::string before(c.size - c.tail.size(), '#');
    for (std::size_t i = 39; i < before.size(); i += 40) before[i] = '\n';
    before += c.tail;
    write(bashrc, before);
    ASSERT_TRUE(disk->fill());
    std::FILE* err = std::tmpfile();

    register_on_path(at_disk, err);
    const std::string after = read_text(bashrc);
    const std::string whole = before.substr(0, before.size() - c.tail.size()) + kBlock;
    EXPECT_TRUE(after == before || after == whole) << after.substr(before.size() > 60 ? before.size() - 60 : 0);
    const auto syntax = support::run_process({.argv = {"bash", "-n", bashrc.string()}});
    ASSERT_TRUE(syntax);
    if (c.tail.empty()) {
      EXPECT_EQ(syntax->exit_code, std::optional<int>(0)) << syntax->err;
    }
    if (after == before) {
      EXPECT_NE(stream_text(err).find("[tarvik] could not add /opt/tarvik/bin to PATH in " + bashrc.string()),
                std::string::npos)
          << stream_text(err);
      EXPECT_FALSE(fs::exists(at_disk.marker));
    }

    // The next start, with room.
    fs::remove(disk->path() / ".filler");
    register_on_path(at_disk, err);
    EXPECT_EQ(read_text(bashrc), whole);
    const auto again = support::run_process({.argv = {"bash", "-n", bashrc.string()}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->exit_code, std::optional<int>(0)) << again->err;
    std::fclose(err);
  }
}

// A start file the user keeps from being written (a read-only file
// system here; a mode for others) is said once: the next starts are
// silent and leave it alone, until the file changes, when it is tried
// again, and the block goes in once it can be written.
TEST_F(PathRegistrationTest, AStartFileThatCannotBeWrittenIsSaidOnceUntilItChanges) {
  auto [disk, why] = testing_support::ScratchDisk::mount(dir_.path() / "home-disk", "tmpfs", "size=1m");
  if (!disk) GTEST_SKIP() << why;
  const fs::path bashrc = disk->path() / ".bashrc";
  write(bashrc, "umask 022\n");
  write(disk->path() / ".profile", "umask 022\n");
  const PathRegistration at_disk{"/opt/tarvik/bin", "/usr/bin:/bin", disk->path(), config_home() / ".path_registered"};
  const auto read_only = [&](bool on) {
    const unsigned long flags = MS_REMOUNT | MS_BIND | (on ? static_cast<unsigned long>(MS_RDONLY) : 0UL);
    ASSERT_EQ(::mount(nullptr, bashrc.c_str(), nullptr, flags, nullptr), 0) << std::strerror(errno);
  };
  // The file alone made read-only, as a link into a read-only store is.
  ASSERT_EQ(::mount(bashrc.c_str(), bashrc.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  read_only(true);
  const std::string said = "[tarvik] could not add /opt/tarvik/bin to PATH in " + bashrc.string() +
                           ": Read-only file system; the file was left as it was; it is not tried again until the "
                           "file changes\n";

  std::FILE* first = std::tmpfile();
  EXPECT_TRUE(register_on_path(at_disk, first));
  EXPECT_EQ(stream_text(first), said + kNotice);
  EXPECT_EQ(read_text(bashrc), "umask 022\n");
  EXPECT_EQ(read_text(disk->path() / ".profile"), std::string("umask 022\n") + kBlock);
  std::fclose(first);
  for (int start = 0; start < 3; ++start) {
    std::FILE* later = std::tmpfile();
    EXPECT_FALSE(register_on_path(at_disk, later));
    EXPECT_EQ(stream_text(later), "");
    std::fclose(later);
  }

  // Changed, but still read-only: said once more.
  read_only(false);
  std::ofstream(bashrc, std::ios::trunc) << "umask 027\n";
  read_only(true);
  std::FILE* changed = std::tmpfile();
  EXPECT_FALSE(register_on_path(at_disk, changed));
  EXPECT_EQ(stream_text(changed), said);
  std::fclose(changed);
  std::FILE* quiet = std::tmpfile();
  EXPECT_FALSE(register_on_path(at_disk, quiet));
  EXPECT_EQ(stream_text(quiet), "");
  std::fclose(quiet);

  // Writable again, and changed (its mode, say): the block goes in, and
  // the start after is silent.
  read_only(false);
  ASSERT_EQ(::chmod(bashrc.c_str(), 0600), 0);
  std::FILE* writable = std::tmpfile();
  EXPECT_TRUE(register_on_path(at_disk, writable));
  EXPECT_EQ(stream_text(writable), kNotice);
  EXPECT_EQ(read_text(bashrc), std::string("umask 027\n") + kBlock);
  std::fclose(writable);
  EXPECT_EQ(read_text(at_disk.marker), "done");
  ::umount2(bashrc.c_str(), MNT_DETACH);
}

int refuse_cut_back(int, off_t) {
  errno = EIO;
  return -1;
}

// What a start file that the block could not go into is said to be left
// as: the truth, whether it was never grown (a link to /dev/null), was cut
// back to its old length, or could not be cut back. On a full disk the
// room is reserved before a byte goes in, so even a cut back that fails
// leaves the text as it was.
TEST_F(PathRegistrationTest, AFailedAppendSaysOnlyWhatIsTrueOfTheFile) {
  auto [disk, why] = testing_support::ScratchDisk::mount(dir_.path() / "disk", "tmpfs", "size=64k");
  if (!disk) GTEST_SKIP() << why;
  // Where no room can be reserved, so a write goes in part of the way.
  auto [ram, ram_why] = testing_support::ScratchDisk::mount(dir_.path() / "ram", "ramfs");
  if (!ram) GTEST_SKIP() << ram_why;
  // The block would need a page more.
  const std::string before(8170, '#');
  enum class Way { dev_null, size_limit, full_disk };
  struct Case {
    const char* name;
    Way way;
    bool refuse_cut;
    std::string said;  // what follows the file's name
    bool unchanged;
  };
  const Case cases[] = {
      {"a link to /dev/null", Way::dev_null, false, ": No such device; the file was left as it was\n", true},
      {"half written at the file-size limit", Way::size_limit, false,
       ": File too large; the file was left as it was\n", true},
      {"half written, and the cut back fails", Way::size_limit, true,
       ": File too large; it could not be cut back to its old length (Input/output error), so it may end in part "
       "of the block\n",
       false},
      {"on a full disk, and the cut back fails", Way::full_disk, true,
       ": No space left on device; its text was left as it was, but it could not be cut back to give back the room "
       "taken (Input/output error)\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = c.way == Way::size_limit ? ram->path() : disk->path();
    const fs::path bashrc = home / ".bashrc";
    const PathRegistration at_disk{"/opt/tarvik/bin", "/usr/bin:/bin", home, config_home() / ".path_registered"};
    fs::remove(bashrc);
    fs::remove(disk->path() / ".filler");
    fs::remove(at_disk.marker);
    if (c.way == Way::dev_null) {
      fs::create_symlink("/dev/null", bashrc);
    } else {
      std::ofstream(bashrc) << before;
    }
    if (c.way == Way::full_disk) {
      ASSERT_TRUE(disk->fill());
    }
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = before.size() + 20;
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    path_block_cut_back_for_testing = c.refuse_cut ? refuse_cut_back : nullptr;
    if (c.way == Way::size_limit) {
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    std::FILE* err = std::tmpfile();
    const bool added = register_on_path(at_disk, err);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    path_block_cut_back_for_testing = nullptr;
    ::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(added);
    EXPECT_EQ(stream_text(err), "[tarvik] could not add /opt/tarvik/bin to PATH in " + bashrc.string() + c.said);
    std::fclose(err);
    if (c.way != Way::dev_null) {
      EXPECT_EQ(read_text(bashrc) == before, c.unchanged);
    }
    EXPECT_FALSE(fs::exists(at_disk.marker));
  }
}

TEST_F(PathRegistrationTest, SkippedWithoutHome) {
  // Without HOME the start-up files would be looked up in the workspace.
  const fs::path workspace = dir_.path() / "workspace";
  fs::create_directories(workspace);
  write(workspace / ".bashrc", "");
  const fs::path previous = fs::current_path();
  fs::current_path(workspace);
  env_.unset("HOME").set("PATH", "/usr/bin:/bin");
  register_executable_on_path(err_);
  fs::current_path(previous);
  EXPECT_EQ(read_text(workspace / ".bashrc"), "");
  EXPECT_EQ(stream_text(err_), "");
}

const char* const kMissingCredentials =
    "\n"
    "  \x1b[38;5;208mNo API credentials found.\x1b[0m\n"
    "\n"
    "  Get started with one of:\n"
    "    \x1b[1mtarvik login\x1b[0m          Tarvik OTP login\n"
    "    \x1b[1medit ~/.tarvik/.env\x1b[0m   Add TARVIK_API_KEY\n"
    "\n"
    "  \x1b[2mOnce logged in, just run \x1b[0m\x1b[1mtarvik\x1b[0m\x1b[2m to start a new session.\x1b[0m\n"
    "  \x1b[2mYour credentials are saved and remembered across sessions.\x1b[0m\n"
    "\n";

TEST(ReportRunErrorTest, ChoosesTheReportByKind) {
  struct Case {
    CliError error;
    std::string report;
  };
  const Case cases[] = {
      {usage_error("missing value for --model"),
       "error: missing value for --model\n\nRun `tarvik --help` for usage.\n"},
      {usage_error("missing session path for --resume"),
       "error: missing session path for --resume\n\nRun `tarvik --help` for usage.\n"},
      {unavailable("agent run"), "[tarvik] agent run is not available in this build\n"},
      {failure(api::missing_tarvik_credentials().message()), kMissingCredentials},
      {failure("agent run failed: " + api::missing_tarvik_credentials().message()), kMissingCredentials},
      // Errors that merely speak of something missing, or of credentials,
      // are shown in their own words.
      {failure("missing path argument"), "error: missing path argument\n\nRun `tarvik --help` for usage.\n"},
      {failure("missing field `description` at line 1 column 40"),
       "error: missing field `description` at line 1 column 40\n\nRun `tarvik --help` for usage.\n"},
      {failure("/h/.tarvik/credentials.json: EOF while parsing a value at line 1 column 1"),
       "error: /h/.tarvik/credentials.json: EOF while parsing a value at line 1 column 1\n\nRun `tarvik --help` "
       "for usage.\n"},
      {failure("Missing token"), "error: Missing token\n\nRun `tarvik --help` for usage.\n"},
      {failure("boom"), "error: boom\n\nRun `tarvik --help` for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    std::FILE* err = std::tmpfile();
    report_run_error(c.error, err);
    EXPECT_EQ(stream_text(err), c.report);
    std::fclose(err);
  }
}

}  // namespace
}  // namespace tarvik
