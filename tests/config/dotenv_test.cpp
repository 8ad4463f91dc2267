// The .env side of the oauth module: load_dotenv(_from) and the template.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "in_child.hpp"
#include "config/oauth.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

constexpr const char* kA = "TARVIK_DOTENV_TEST_A";
constexpr const char* kB = "TARVIK_DOTENV_TEST_B";

// Each test gets its own temporary directory, with TARVIK_CONFIG_HOME and HOME pointing into it,
// so that load_dotenv() without a path finds only what the test wrote there. The two test
// variables start out unset, because the loader leaves a variable alone when it already has a
// non-empty value.
class DotenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The third name really contains a blank. It is the variable that a line starting with "export
    // " sets, so it has to be cleared like the other two.
    env_.unset(kA).unset(kB).unset("export TARVIK_DOTENV_TEST_A");
    env_.set("TARVIK_CONFIG_HOME", home().string()).set("HOME", dir_.path().string()).unset("USERPROFILE");
  }
  // Only names the directory. Some tests rely on its absence at first: one loads before any file
  // exists, another checks the mode it is created with.
  fs::path home() const { return dir_.path() / "home"; }
  // EXPECT is used because ASSERT needs a function returning void. After a failed write the path
  // is still returned and the test goes on.
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_.path() / name;
    EXPECT_TRUE(support::write_file_atomic(p, content));
    return p;
  }

  // Declared before env_ and therefore destroyed after it: the directory outlasts the scope whose
  // variables point into it.
  support::TempDir dir_ = support::TempDir::create("dotenv-test").value();
  EnvScope env_;
};

// One line per case, loaded through a real file. Blanks are trimmed around the name and the value
// first, and then at most one matching pair of quotes is removed, which is why the blanks in " x "
// survive when quoted.
TEST_F(DotenvTest, Grammar) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> value;  // of TARVIK_DOTENV_TEST_A; none: left unset
  };
  const std::string A = kA;
  const Case cases[] = {
      {"plain", A + "=v", "v"},
      {"further = kept", A + "=b=c==", "b=c=="},
      {"blanks around name and value", "  " + A + "  =  two words  ", "two words"},
      {"nothing after =", A + "=", ""},
      {"double quotes", A + "=\"quoted value\"", "quoted value"},
      {"single quotes", A + "='quoted value'", "quoted value"},
      {"mixed quotes kept", A + "=\"mixed'", "\"mixed'"},
      {"empty quotes", A + "=\"\"", ""},
      {"lone double quote", A + "=\"", "\""},
      {"lone single quote", A + "='", "'"},
      {"inner quotes kept", A + "=\"in\"ner\"", "in\"ner"},
      {"only one pair removed", A + "=''x''", "'x'"},
      {"blanks inside quotes kept", A + "=\" x \"", " x "},
      {"hash is not a comment", A + "=v # note", "v # note"},
      {"no escapes or expansion", A + "=a\\nb$HOME", "a\\nb$HOME"},
      {"comment", "# " + A + "=v", std::nullopt},
      {"indented comment", "   #" + A + "=v", std::nullopt},
      {"no =", A, std::nullopt},
      {"empty name", "=v", std::nullopt},
      {"blank name", "  =v", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A value left by the row before would win over the file, and the count would be 0.
    support::unset_env(kA);
    auto n = load_dotenv_from(write(".env", c.line + "\n"));
    ASSERT_TRUE(n) << n.error().message;
    // The count is of variables set, so a name with nothing after the = counts as 1. Lines without
    // a usable name count as 0.
    EXPECT_EQ(*n, c.value ? 1u : 0u);
    // Compared as optionals, so an empty value and an unset variable are told apart.
    EXPECT_EQ(support::env_raw(kA), c.value);
  }
}

// No shell syntax is understood: everything before the first = is the name, once trimmed. The
// variable set here is therefore called "export TARVIK_DOTENV_TEST_A", and the plain name stays
// unset.
TEST_F(DotenvTest, ExportIsPartOfTheName) {
  auto n = load_dotenv_from(write(".env", std::string("export ") + kA + "=1\n"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(support::env_raw("export TARVIK_DOTENV_TEST_A"), "1");
  EXPECT_EQ(support::env_raw(kA), std::nullopt);
}

TEST_F(DotenvTest, WindowsLineEndingsReadTheSame) {
  const std::string unix_text = std::string(kA) + "=1\n# c\n" + kB + "=\"two\"\n";
  std::string dos_text;
  // Every line feed becomes a carriage return and line feed. The second entry is the telling one:
  // the carriage return must be gone before the quotes are looked at, or "two" would not end in a
  // quote and would keep both.
  for (char ch : unix_text) dos_text += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  for (const auto& text : {unix_text, dos_text}) {
    // Without clearing, the second text would meet the values of the first and load 0 variables.
    support::unset_env(kA);
    support::unset_env(kB);
    EXPECT_EQ(load_dotenv_from(write(".env", text)).value(), 2u);
    EXPECT_EQ(support::env_raw(kA), "1");
    EXPECT_EQ(support::env_raw(kB), "two");
  }
}

// Parsing alone touches no environment, so no fixture is needed. Both entries for B come back, and
// choosing between them is left to the loading step. The text also mixes line endings and ends
// without a line feed, yet its last entry is still read.
TEST(DotenvParse, EntriesInFileOrderRepeatsKept) {
  const std::string text = "# c\nB=2\r\n  A = 'one'  \nno equals\n=x\nB=3";
  const std::vector<DotenvEntry> expected = {{"B", "2"}, {"A", "one"}, {"B", "3"}};
  EXPECT_EQ(parse_dotenv(text), expected);
}

// Only a non-empty value that is valid UTF-8 holds its place against the file. Two blanks are such
// a value, so the count is 0 for them.
TEST_F(DotenvTest, ExistingValuesWin) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
    std::size_t count;
  };
  const Case cases[] = {
      {"non-empty kept", "keep", "keep", 0},
      {"blanks count as a value here", "  ", "  ", 0},
      {"empty overwritten", "", "new", 1},
      {"not UTF-8 overwritten", "\xff", "new", 1},
      {"unset set", std::nullopt, "new", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) support::set_env(kA, *c.before);
    else support::unset_env(kA);
    EXPECT_EQ(load_dotenv_from(write(".env", std::string(kA) + "=new\n")).value(), c.count);
    EXPECT_EQ(support::env_raw(kA), c.after);
  }
}

// Nothing records which file set what: the values of the first load are simply existing values for
// the second. The user file has two entries, but A is already held, so its load returns 1.
TEST_F(DotenvTest, FirstFileWins) {
  const fs::path workspace = write("workspace.env", std::string(kA) + "=workspace\n");
  const fs::path user = write("user.env", std::string(kA) + "=user\n" + kB + "=user\n");
  EXPECT_EQ(load_dotenv_from(workspace).value(), 1u);
  EXPECT_EQ(load_dotenv_from(user).value(), 1u);
  EXPECT_EQ(support::env_raw(kA), "workspace");
  EXPECT_EQ(support::env_raw(kB), "user");
}

// The rule for existing values also applies between lines of one file. "B=" sets an empty value,
// which does not hold, so "B=later" replaces it.
TEST_F(DotenvTest, FirstLineForANameWinsUnlessItIsEmpty) {
  const std::string A = kA, B = kB;
  // The three are A=first, B= and B=later: the empty assignment and its replacement both count,
  // while A=second is skipped.
  EXPECT_EQ(load_dotenv_from(write(".env", A + "=first\n" + A + "=second\n" + B + "=\n" + B + "=later\n")).value(),
            3u);
  EXPECT_EQ(support::env_raw(kA), "first");
  EXPECT_EQ(support::env_raw(kB), "later");
}

// Start-up used to take minutes for a .env of a few ten thousand lines.
TEST_F(DotenvTest, HundredThousandLinesLoadQuickly) {
  constexpr std::size_t kLines = 100'000;
  std::string text;
  for (std::size_t i = 0; i < kLines; ++i) text += "TARVIK_DOTENV_BULK_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  const fs::path file = write("bulk.env", text);
  // In a child: the test process keeps its small environment.
  const auto got = testing_support::run_in_child(
      [&] {
        // The clock runs inside the child, so starting the process and handing back the answer are
        // not part of the time.
        const auto start = std::chrono::steady_clock::now();
        const auto n = load_dotenv_from(file);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::ostringstream out;
        // The answer is one text with fields parted by blanks. The "-" keeps the middle field
        // present when the variable is unset; otherwise the reader below would take the time for
        // the value.
        out << (n ? *n : 0) << " " << support::env_raw("TARVIK_DOTENV_BULK_99999").value_or("-") << " " << ms.count();
        return out.str();
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(got) << "no answer within a minute";
  std::istringstream in(*got);
  std::size_t count = 0;
  std::string last;
  long ms = 0;
  in >> count >> last >> ms;
  EXPECT_EQ(count, kLines);
  EXPECT_EQ(last, "v99999");
  // Ten seconds for 100,000 lines is 0.1 ms a line, which leaves room for slow machines.
  EXPECT_LT(ms, 10000);
}

// Opening a pipe for reading normally blocks until a writer appears, and none ever does here. The
// child and its ten-second limit turn such a hang into a failed test instead of a stuck run.
TEST_F(DotenvTest, NamedPipeIsRefusedWithoutWaiting) {
  const fs::path pipe = dir_.path() / "pipe.env";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto got = testing_support::run_in_child(
      [&] {
        auto r = load_dotenv_from(pipe);
        return r ? std::string("loaded") : r.error().message;
      },
      std::chrono::seconds(10));
  // A child that gave no answer compares unequal too, so this one check covers both the wait and
  // the message.
  EXPECT_EQ(got, "read " + pipe.string() + ": not a regular file");
}

TEST_F(DotenvTest, ReadErrors) {
  // A missing file is no error, it just loads nothing. A path that exists but cannot be read as a
  // file is one, as the directory below shows.
  EXPECT_EQ(load_dotenv_from(dir_.path() / "missing.env").value(), 0u);

  fs::create_directories(dir_.path() / "dir.env");
  auto r = load_dotenv_from(dir_.path() / "dir.env");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialErrorKind::Io);

  // The whole file is checked before any line is applied.
  r = load_dotenv_from(write("bad.env", std::string(kA) + "=1\n" + kB + "=\xff\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialErrorKind::InvalidData);
  // The line for A is valid and comes before the bad byte, so it would be set if lines were
  // applied as they were read.
  EXPECT_EQ(support::env_raw(kA), std::nullopt);
}

TEST_F(DotenvTest, UserFileLivesInTheConfigHome) {
  EXPECT_EQ(load_dotenv().value(), 0u);  // no file yet
  fs::create_directories(home());
  ASSERT_TRUE(support::write_file_atomic(home() / ".env", std::string(kA) + "=from-home\n"));
  EXPECT_EQ(load_dotenv().value(), 1u);
  EXPECT_EQ(support::env_raw(kA), "from-home");

  // The fixture already unset USERPROFILE, so nothing is left to derive a home from. Loading
  // reports this as an error, unlike a missing file, and the template reports it with the same
  // message.
  env_.unset("TARVIK_CONFIG_HOME").unset("HOME");
  auto r = load_dotenv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialErrorKind::NotFound);
  EXPECT_EQ(r.error().message, "neither HOME nor USERPROFILE is set");
  auto t = create_dotenv_template();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "neither HOME nor USERPROFILE is set");
}

// Returns the lines without their line feeds. Text after the last line feed is not returned but
// fails the check: "a\n" gives one line and start ends at 2, the size, while "a\nb" gives the same
// line and start stops short of 3.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "last line has no line feed";
  return lines;
}

TEST_F(DotenvTest, TemplateIsWrittenOnce) {
  // The directory must not exist yet, or the mode checked below would be that of an older one and
  // not the one the call gives it.
  ASSERT_FALSE(fs::exists(home()));
  auto made = create_dotenv_template();
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_EQ(*made, home() / ".env");
  // The home it makes is where secrets are kept: private from the start.
  struct stat home_stat {};
  ASSERT_EQ(::stat(home().c_str(), &home_stat), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so those have to be clear
  // as well.
  EXPECT_EQ(home_stat.st_mode & 07777, 0700u);
  const std::string text = support::read_file(home() / ".env").value().value();
  const auto lines = split_lines(text);
  // This has to stop the test on failure, since the tables below index lines up to number 85.
  ASSERT_EQ(lines.size(), 85u);

  // The character takes several bytes in UTF-8, so it is appended as a string, 67 times.
  const std::string rule = "# " + [] {
    std::string s;
    for (int i = 0; i < 67; ++i) s += "\u2550";
    return s;
  }();
  // Keys are line numbers counted from 1, hence the number - 1 in the lookups. Only chosen lines
  // are pinned.
  const std::map<std::size_t, std::string> golden = {
      {1, rule},
      {2, "#  Tarvik CLI \u2014 Environment Configuration"},
      {3, rule},
      {7, "#  You can also use `tarvik login` for interactive setup."},
      {10, rule},
      {12, "# \u2500\u2500 Provider API Keys "},
      {15, "# Tarvik (default provider)"},
      {16, "# TARVIK_API_KEY="},
      {17, "# TARVIK_AUTH_TOKEN="},
      {38, "# STABILITY_API_KEY="},
      {46, "# TARVIK_GOOGLE_CLIENT_ID="},
      {58, "# LOCAL_LLM_API_KEY="},
      {75, "# TARVIK_MODEL=ardent-stanza-4-6"},
      {76, "# TARVIK_DEFAULT_MODEL=ardent-stanza-4-6"},
      {81, "# TARVIK_CONFIG_HOME=~/.tarvik"},
      {85, "# TARVIK_WEB_SEARCH_BASE_URL="},
  };
  for (const auto& [number, expected] : golden) {
    SCOPED_TRACE(number);
    // The section heading is listed without its padding, so only its start is compared here; its
    // full width is checked from the next table.
    if (expected.starts_with("# \u2500\u2500")) {
      EXPECT_TRUE(lines[number - 1].starts_with(expected));
    } else {
      EXPECT_EQ(lines[number - 1], expected);
    }
  }
  // Section headings are padded to 68 characters, the last two to 67.
  const std::map<std::size_t, std::size_t> headings = {{12, 68}, {40, 68}, {48, 68}, {61, 68}, {72, 67}, {78, 67}};
  for (const auto& [number, width] : headings) {
    SCOPED_TRACE(lines[number - 1]);
    EXPECT_TRUE(lines[number - 1].starts_with("# \u2500\u2500 "));
    EXPECT_TRUE(lines[number - 1].ends_with("\u2500\u2500"));
    // Counted in characters, because the box-drawing padding takes three bytes each and size()
    // would be far larger.
    EXPECT_EQ(support::utf8_char_count(lines[number - 1]), width);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_TRUE(lines[i].empty() || lines[i].starts_with("#"));
  }
  // Loading it sets nothing.
  const auto before = support::env_snapshot();
  EXPECT_EQ(load_dotenv().value(), 0u);
  // Comparing whole snapshots also catches a variable that was set but not counted.
  EXPECT_EQ(support::env_snapshot(), before);

  // Never written again while a .env exists, whatever it is.
  ASSERT_TRUE(support::write_file_atomic(home() / ".env", ""));
  // Success without a path means that nothing was written. An empty file is enough to prevent
  // writing, and so is the directory made below.
  EXPECT_EQ(create_dotenv_template().value(), std::nullopt);
  EXPECT_EQ(support::read_file(home() / ".env").value(), "");
  fs::remove(home() / ".env");
  fs::create_directory(home() / ".env");
  EXPECT_EQ(create_dotenv_template().value(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(home() / ".env"));
}

}  // namespace
}  // namespace runtime
