/*
 * Exercises how a control token is created, kept, replaced and compared, using real files in a
 * temporary directory. The fixture names a home folder that does not exist yet; a test either lets
 * ensure_control_token create it or first lays out a folder, a token file or a link in some state.
 * The outcome is then checked in memory, as the returned token, and on disk, as text and
 * permission bits. The generator and comparison tests need no files and stand outside the fixture.
 */
#include "control/token.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using control_socket::constant_time_eq;
using control_socket::control_token_path;
using control_socket::ensure_control_token;
using control_socket::generate_token;

// lstat looks at the entry itself, so a link reports its own bits and not its target's. The mask
// drops the file type: 0100600 & 07777 is 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A missing value becomes "", which can't equal a 64-digit token, so the comparisons below still
// fail as they must.
std::string read_text(const fs::path& path) { return support::read_file(path).value().value_or(""); }

// A failed ASSERT ends only this helper; the calling test runs on.
void write_text(const fs::path& path, const std::string& text, mode_t mode) {
  ASSERT_TRUE(support::write_file_atomic(path, text, {mode, true}));
}

bool is_token(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class ControlTokenTest : public ::testing::Test {
 protected:
  // Three levels deep and not created by the fixture, so a first call has to make the parents too.
  fs::path home() const { return dir_.path() / "a" / "b" / "home"; }
  support::TempDir dir_ = support::TempDir::create("control-token").value();
};

TEST(GenerateToken, IsSixtyFourLowercaseHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string token = generate_token();
    EXPECT_TRUE(is_token(token)) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(ConstantTimeEq, ComparesWholeByteStrings) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
  };
  // The zero-byte row passes a length of 3; built from the bare literals, both strings would stop
  // at "a" and compare equal.
  const Case cases[] = {
      {"both empty", "", "", true},
      {"same", "abc", "abc", true},
      {"differs at the end", "abc", "abd", false},
      {"differs at the start", "xbc", "abc", false},
      {"prefix", "ab", "abc", false},
      {"empty against text", "", "a", false},
      {"case matters", "ABC", "abc", false},
      {"embedded zero byte", std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(constant_time_eq(c.a, c.b), c.equal);
    // Swapping the arguments puts the shorter string on either side, "ab" with "abc" and "abc"
    // with "ab".
    EXPECT_EQ(constant_time_eq(c.b, c.a), c.equal);
  }
}

TEST_F(ControlTokenTest, NewHomeGetsAPrivateFolderAndAnOwnerOnlyToken) {
  auto token = ensure_control_token(home());
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_TRUE(is_token(*token));
  EXPECT_EQ(read_text(control_token_path(home())), *token);  // no line end
  EXPECT_EQ(mode_of(control_token_path(home())), 0600u);
  EXPECT_EQ(mode_of(home()), 0700u);
  // The next start reuses it.
  EXPECT_EQ(ensure_control_token(home()).value(), *token);
}

TEST_F(ControlTokenTest, KeptTokenIsTrimmedAndItsFileLeftAsItWas) {
  fs::create_directories(home());
  write_text(control_token_path(home()), "  my-secret \n", 0600);
  EXPECT_EQ(ensure_control_token(home()).value(), "my-secret");
  // Trimming applies to the returned value only; the bytes on disk keep their blanks and line end.
  EXPECT_EQ(read_text(control_token_path(home())), "  my-secret \n");
  EXPECT_EQ(mode_of(control_token_path(home())), 0600u);
}

TEST_F(ControlTokenTest, UnusableTokenFilesAreReplacedByANewPrivateToken) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"blank", " \n\t "},
      {"empty", ""},
      {"not UTF-8", "\xff\xfe token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(home());
    // Starting at 0644 gives the mode check below its meaning: 0600 can't be left over from the
    // old file.
    write_text(control_token_path(home()), c.content, 0644);
    auto token = ensure_control_token(home());
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_TRUE(is_token(*token));
    EXPECT_EQ(read_text(control_token_path(home())), *token);
    EXPECT_EQ(mode_of(control_token_path(home())), 0600u);
  }
}

TEST_F(ControlTokenTest, TokenFileOthersCouldReadIsNarrowedToItsOwner) {
  fs::create_directories(home());
  write_text(control_token_path(home()), "kept", 0644);
  EXPECT_EQ(ensure_control_token(home()).value(), "kept");
  EXPECT_EQ(mode_of(control_token_path(home())), 0600u);
}

TEST_F(ControlTokenTest, LinkAtTheTokenPathIsNeverFollowed) {
  fs::create_directories(home());
  const fs::path elsewhere = dir_.path() / "planted";
  write_text(elsewhere, "planted-token", 0644);
  fs::create_symlink(elsewhere, control_token_path(home()));
  auto token = ensure_control_token(home());
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_NE(*token, "planted-token");
  EXPECT_FALSE(fs::is_symlink(control_token_path(home())));
  EXPECT_EQ(read_text(elsewhere), "planted-token");
  EXPECT_EQ(mode_of(elsewhere), 0644u);
}

TEST_F(ControlTokenTest, HomeOthersMayWriteIsTightened) {
  fs::create_directories(home());
  // An explicit chmod, since the mode of a newly created folder depends on the umask. Only the
  // write bits of group and others go, 0777 to 0755; an existing home is not cut down to the 0700
  // of a new one.
  ASSERT_EQ(::chmod(home().c_str(), 0777), 0);
  ASSERT_TRUE(ensure_control_token(home()));
  EXPECT_EQ(mode_of(home()), 0755u);
}

TEST_F(ControlTokenTest, HomeThatIsAFileFails) {
  fs::create_directories(home().parent_path());
  write_text(home(), "not a folder", 0600);
  auto token = ensure_control_token(home());
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().message.find(home().string()), std::string::npos) << token.error().message;
}

}  // namespace
