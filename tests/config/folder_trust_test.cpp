/*
 * Checks how discover_trust rates a workspace folder and words its reason. A block in the
 * workspace's own .tarvik/trust.json beats the user's trusted_folders.json, which trusts the
 * folders it lists and those beneath them. The home directory is trusted by itself, and a folder
 * that nothing speaks for is untrusted. The fixture points the config and home variables into a
 * temporary directory, so each test writes the very files that the lookup reads.
 */
#include "config/folder_trust.hpp"

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

constexpr const char* kUntrusted = "No trust marker found. Run /init or add to trusted_folders.json";

// The directory is made in SetUp, not in a member initializer, so that a failure stops the test
// with a message; this is why dir_ is optional. config() and home() are only paths until something
// is written beneath them.
class FolderTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("tarvik-trust-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    // USERPROFILE stands in for a missing HOME, so it is cleared to keep the real one out of the
    // tests.
    env_.set("TARVIK_CONFIG_HOME", config().string()).set("HOME", home().string()).unset("USERPROFILE");
  }
  fs::path root() const { return dir_->path(); }
  fs::path config() const { return root() / "config"; }
  fs::path home() const { return root() / "home"; }
  // A failed ASSERT leaves only this helper. The calling test carries on and will likely fail
  // again at its own check.
  static void write(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(support::write_file_atomic(path, text));
  }
  void trusted_folders(std::string_view json) { write(config() / "trusted_folders.json", json); }
  static void marker(const fs::path& dir, std::string_view json) { write(dir / ".tarvik" / "trust.json", json); }
  // The decision must return the folder as it was passed in. Paths with and without a trailing
  // slash compare unequal, so a tidied path would fail here.
  static void expect(const TrustDecision& d, TrustState state, const std::string& reason, const fs::path& dir) {
    EXPECT_EQ(d.state, state);
    EXPECT_EQ(d.reason, reason);
    EXPECT_EQ(d.path, dir);
  }

  EnvScope env_;
  std::optional<support::TempDir> dir_;
};

TEST_F(FolderTrustTest, LocalMarker) {
  struct Case {
    const char* name;
    const char* json;
    TrustState state;
    const char* reason;
  };
  const Case cases[] = {
      // A workspace cannot vouch for itself.
      {"trusted", R"({"trusted": true})", TrustState::Untrusted, kUntrusted},
      {"blocked", R"({"blocked": true, "x": 1})", TrustState::Blocked, "Explicitly blocked in .tarvik/trust.json"},
      {"trusted does not undo blocked", R"({"blocked": true, "trusted": true})", TrustState::Blocked,
       "Explicitly blocked in .tarvik/trust.json"},
      {"text \"true\" is not true", R"({"trusted": "true"})", TrustState::Untrusted, kUntrusted},
      {"false decides nothing", R"({"trusted": false, "blocked": false})", TrustState::Untrusted, kUntrusted},
      {"not an object", R"([{"trusted": true}])", TrustState::Untrusted, kUntrusted},
      {"not JSON", "{trusted: true}", TrustState::Untrusted, kUntrusted},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a folder of its own, so no marker from an earlier row can affect it.
    const fs::path ws = root() / ("ws" + std::to_string(n++));
    marker(ws, c.json);
    expect(discover_trust(ws), c.state, c.reason, ws);
  }
}

// Only the user's list trusts a workspace, whatever its own marker says.
TEST_F(FolderTrustTest, OwnMarkerDoesNotTrustButTheUsersListDoes) {
  const fs::path ws = root() / "ws";
  marker(ws, R"({"trusted": true})");
  const auto untrusted = discover_trust(ws);
  EXPECT_EQ(untrusted.state, TrustState::Untrusted);
  const std::string notice = untrusted_workspace_notice(untrusted);
  // The notice has to name both the folder and the list file the user would edit, with the config
  // home resolved to its real place.
  EXPECT_NE(notice.find(ws.string() + " is not trusted"), std::string::npos) << notice;
  EXPECT_NE(notice.find((config() / "trusted_folders.json").string()), std::string::npos) << notice;
  // The path goes into the JSON text unescaped, which works only while it has no quote or
  // backslash.
  trusted_folders("[\"" + ws.string() + "\"]");
  EXPECT_EQ(discover_trust(ws).state, TrustState::Trusted);
}

TEST_F(FolderTrustTest, LocalBlockBeatsGlobalList) {
  const fs::path ws = root() / "ws";
  trusted_folders("[\"" + ws.string() + "\"]");
  // Shows that the list alone is enough, so the change to blocked below is due to the marker. It
  // also shows that a second call reads the files again.
  EXPECT_EQ(discover_trust(ws).state, TrustState::Trusted);
  marker(ws, R"({"blocked": true})");
  expect(discover_trust(ws), TrustState::Blocked, "Explicitly blocked in .tarvik/trust.json", ws);
}

// The marker is read beneath the workspace: one linking out of it names a
// file of someone else's and says nothing; one linking inside still blocks.
TEST_F(FolderTrustTest, AMarkerLinkingOutSaysNothing) {
  write(root() / "outside" / "blocked.json", R"({"blocked": true})");
  const fs::path out = root() / "ws-out";
  fs::create_directories(out / ".tarvik");
  // A relative link is resolved from the folder that holds it. From ws-out/.tarvik the two steps
  // up lead to root(), where outside/blocked.json does exist and would block if it were read.
  fs::create_symlink(fs::path("..") / ".." / "outside" / "blocked.json", out / ".tarvik" / "trust.json");
  expect(discover_trust(out), TrustState::Untrusted, kUntrusted, out);

  const fs::path in = root() / "ws-in";
  write(in / "docs" / "blocked.json", R"({"blocked": true})");
  fs::create_directories(in / ".tarvik");
  // From ws-in/.tarvik one step up is the workspace itself, so the target stays inside it.
  fs::create_symlink(fs::path("..") / "docs" / "blocked.json", in / ".tarvik" / "trust.json");
  expect(discover_trust(in), TrustState::Blocked, "Explicitly blocked in .tarvik/trust.json", in);
}

TEST_F(FolderTrustTest, GlobalList) {
  trusted_folders(R"(["/home/u/projects", "/srv/app/", "/exact"])");
  struct Case {
    const char* dir;
    TrustState state;
    std::string reason;
  };
  // A folder spelt exactly like an entry is "Listed"; otherwise it may be a child, and the reason
  // quotes the entry as written. A slash at the end of either side is enough to turn the first
  // into the second. Matching stops at whole folder names, so projects-old is not beneath
  // projects, and trust does not reach up to the parent.
  const Case cases[] = {
      {"/exact", TrustState::Trusted, "Listed in global trusted_folders.json"},
      {"/home/u/projects", TrustState::Trusted, "Listed in global trusted_folders.json"},
      {"/home/u/projects/site", TrustState::Trusted, "Child of trusted folder: /home/u/projects"},
      {"/home/u/projects/", TrustState::Trusted, "Child of trusted folder: /home/u/projects"},
      {"/srv/app/web/x", TrustState::Trusted, "Child of trusted folder: /srv/app/"},
      {"/srv/app", TrustState::Trusted, "Child of trusted folder: /srv/app/"},
      {"/home/u/projects-old", TrustState::Untrusted, kUntrusted},
      {"/home/u", TrustState::Untrusted, kUntrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    expect(discover_trust(c.dir), c.state, c.reason, c.dir);
  }
}

// The list counts as a whole or not at all: in ["/w", 1] the first entry would cover /w/site, but
// the number voids it. The empty entry must not act as a prefix of every path.
TEST_F(FolderTrustTest, GlobalListOfAnotherShapeIsIgnored) {
  const char* files[] = {
      R"({"folders": ["/w"]})",  // an object, not an array
      R"(["/w", 1])",            // not all texts
      R"(["/w")",                // not JSON
      R"([""])",                 // an empty entry names no folder
  };
  for (const char* json : files) {
    SCOPED_TRACE(json);
    trusted_folders(json);
    expect(discover_trust("/w/site"), TrustState::Untrusted, kUntrusted, "/w/site");
  }
}

TEST_F(FolderTrustTest, GlobalListLocation) {
  // With the override set, the list sits directly in it.
  write(config() / ".tarvik" / "trusted_folders.json", R"(["/w"])");
  // The file just written does name /w, but it lies one folder too deep for a config home given by
  // the variable.
  EXPECT_EQ(discover_trust("/w").state, TrustState::Untrusted);

  // Without it, the list is in ~/.tarvik.
  env_.unset("TARVIK_CONFIG_HOME");
  write(home() / ".tarvik" / "trusted_folders.json", R"(["/w"])");
  EXPECT_EQ(discover_trust("/w").state, TrustState::Trusted);
  // The same list is found again through USERPROFILE once HOME is gone.
  env_.unset("HOME").set("USERPROFILE", home().string());
  EXPECT_EQ(discover_trust("/w").state, TrustState::Trusted);
  EXPECT_EQ(home_config_dir(), home() / ".tarvik");
}

TEST_F(FolderTrustTest, HomeDirectory) {
  expect(discover_trust(home()), TrustState::Trusted, "Home directory", home());
  // The trailing slash does not keep the folder from being recognised as home, and it is still
  // there in the returned path.
  const fs::path with_slash = home().string() + "/";
  expect(discover_trust(with_slash), TrustState::Trusted, "Home directory", with_slash);
  // Trust in the home directory does not pass to the folders beneath it, unlike trust in a listed
  // folder.
  expect(discover_trust(home() / "sub"), TrustState::Untrusted, kUntrusted, home() / "sub");
}

TEST_F(FolderTrustTest, NothingKnownMeansUntrusted) {
  // With all three unset there is neither a list nor a home. The path from home() is then a folder
  // like any other, and a missing home must not match the root either.
  env_.unset("TARVIK_CONFIG_HOME").unset("HOME").unset("USERPROFILE");
  EXPECT_EQ(home_config_dir(), std::nullopt);
  expect(discover_trust(home()), TrustState::Untrusted, kUntrusted, home());
  expect(discover_trust("/"), TrustState::Untrusted, kUntrusted, "/");
}

}  // namespace
}  // namespace runtime
