#include "server/turn_folder.hpp"

#include <climits>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/environment.hpp"
#include "server/file_room.hpp"
#include "server/limits.hpp"
#include "server/workspace_sizes.hpp"
#include "store/server_store.hpp"
#include "support/files.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;
using server_store::DiskSpace;
using server_store::DiskUse;

std::string chain(std::size_t depth, const std::string& name = "d") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += (i ? "/" : "") + name;
  return out;
}

// The names a cwd reads as, or the refusal's text.
struct Shape {
  const char* name;
  std::string cwd;
  std::optional<std::vector<std::string>> names;  // none: refused
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> kShapes = {
      {"empty", "", std::vector<std::string>{}},
      {"root", "/", std::vector<std::string>{}},
      {"separators only", "//\\\\/", std::vector<std::string>{}},
      {"blanks around the root", " \t/\n ", std::vector<std::string>{}},
      {"absolute", "/home/ada/project/", std::vector<std::string>{"home", "ada", "project"}},
      {"backslashes", "\\proj\\src", std::vector<std::string>{"proj", "src"}},
      {"dots passed over", "./a/./b", std::vector<std::string>{"a", "b"}},
      {"inner blank kept", "my project/x y", std::vector<std::string>{"my project", "x y"}},
      {"unicode names", "café/日本", std::vector<std::string>{"café", "日本"}},
      {"deepest allowed", chain(kMaxTurnFolderDepth), std::vector<std::string>(kMaxTurnFolderDepth, "d")},
      {"blank-named folders", "/ / / / /", std::nullopt},
      {"a blank name deep in", "a/ /b", std::nullopt},
      {"leading blank in a name", "a/ b", std::nullopt},
      {"trailing blank in a name", "a /b", std::nullopt},
      {"tabs", "\t/\t/\t/", std::nullopt},
      {"newlines", "a/\n/\n/b", std::nullopt},
      {"a newline inside a name", "a\nb", std::nullopt},
      {"backslash-separated blanks", "\\ \\ \\ ", std::nullopt},
      {"unicode blanks", "\u00a0/\u3000/\u2003", std::nullopt},
      {"climbs", "a/../../x", std::nullopt},
      {"climbs alone", "..", std::nullopt},
      {"one past the depth", chain(kMaxTurnFolderDepth + 1), std::nullopt},
      {"a long chain", chain(1500), std::nullopt},
      {"a name too long", std::string(256, 'n'), std::nullopt},
      {"not UTF-8", "a/\xff", std::nullopt},
      // Names that show nothing are as blank as blank ones.
      {"zero-width spaces", "\u200b/\u200b\u200b", std::nullopt},
      {"a byte-order mark", "a/\ufeff", std::nullopt},
      {"a C1 control alone", "\u0081", std::nullopt},
      {"a C1 control inside a name", "a\u0081b", std::nullopt},
      {"a direction override", "\u202e", std::nullopt},
      {"joiners and marks", "\u200d\u2060\u200e", std::nullopt},
      // One that begins or ends a name looks like the name without it.
      {"a zero-width space ending a name", "caf\u00e9\u200b", std::nullopt},
      {"a zero-width space beginning a name", "a/\u200bname", std::nullopt},
      {"a byte-order mark ending a name", "name\ufeff", std::nullopt},
      {"a direction override beginning a name", "\u202ename", std::nullopt},
      {"the blank Braille pattern", "\u2800", std::nullopt},
      {"a zero-width space inside a name", "ab\u200bc", std::vector<std::string>{"ab\u200bc"}},
      {"an emoji with its variation selector", "\u2764\ufe0f", std::vector<std::string>{"\u2764\ufe0f"}},
      {"a name ending in an emoji", "ok\u2764\ufe0f", std::vector<std::string>{"ok\u2764\ufe0f"}},
  };
  return kShapes;
}

TEST(TurnFolderNames, ACwdReadsAsItsFoldersOrIsRefused) {
  for (const auto& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    auto names = turn_folder_names(shape.cwd);
    ASSERT_EQ(names.has_value(), shape.names.has_value()) << (names ? "read" : names.error());
    if (names) {
      EXPECT_EQ(*names, *shape.names);
    } else {
      EXPECT_EQ(names.error().rfind("invalid cwd: ", 0), 0u) << names.error();
    }
  }
}

class TurnFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TARVIK_SECRET_KEY", "turn-folder-test-key");
    auto dir = support::make_private_temp_dir("turn-folder-test");
    ASSERT_TRUE(dir);
    root_ = fs::canonical(*dir);
    home_ = root_ / "home";
    server_store::StoreBounds bounds;
    bounds.tenant_quota = 1ull << 30;
    bounds.free_disk_floor = kFloor;
    bounds.measure_outside = [](std::string_view) { return DiskUse{}; };
    bounds.outside_tenants = [] { return std::vector<std::string>{}; };
    // What was let in is all a tenant holds here: no measure replaces it.
    bounds.outside_refresh = std::chrono::hours(24);
    auto store = server_store::ServerStore::open(home_ / "knowledge.db", bounds);
    ASSERT_TRUE(store) << store.error().message;
    store_.emplace(std::move(*store));
    set_free(kFloor + (1ull << 30));
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void set_free(std::uint64_t bytes) {
    store_->set_disk_probe([bytes]() -> std::optional<DiskSpace> { return DiskSpace{bytes, std::nullopt, 4096, 4096}; });
  }
  // What the tenant was let in outside its sessions so far.
  DiskUse let_in(const std::string& user) {
    auto held = store_->holding(user);
    return held ? held->outside : DiskUse{};
  }
  // The folders under the server's workspaces, tenants' own included.
  std::uint64_t folders_made() {
    std::uint64_t count = 0;
    std::error_code ec;
    if (!fs::exists(home_ / "workspaces", ec)) return 0;
    for (auto it = fs::recursive_directory_iterator(home_ / "workspaces", ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec)) ++count;
    }
    return count;
  }

  static constexpr std::uint64_t kFloor = 64ull << 20;
  runtime::EnvOverride env_;
  fs::path root_;
  fs::path home_;
  std::optional<server_store::ServerStore> store_;
};

// Every shape of cwd: the folders made are the folders asked for, one
// block and one inode each, the tenant's workspace with them; a refused
// cwd makes nothing, not even the workspace, and asks for nothing.
TEST_F(TurnFolderTest, TheFoldersMadeAreTheFoldersAskedForAndARefusedCwdMakesNone) {
  const DiskUse one = new_folder_use(DiskSpace{1ull << 40, std::nullopt, 4096, 4096});
  int n = 0;
  for (const auto& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string user = "u" + std::to_string(n++);
    const std::uint64_t before = folders_made();
    auto made = make_turn_folder(&*store_, workspaces_root(home_), user, shape.cwd);
    const std::uint64_t count = folders_made() - before;
    const DiskUse asked = let_in(user);
    EXPECT_EQ(asked, (DiskUse{one.bytes * count, one.inodes * count}));
    if (!shape.names) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().status, 400);
      EXPECT_EQ(count, 0u);
      continue;
    }
    ASSERT_TRUE(made) << made.error().message;
    fs::path expected = home_ / "workspaces" / user;
    for (const auto& name : *shape.names) expected /= name;
    EXPECT_EQ(*made, expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(count, shape.names->size() + 1);
    // Made once: the next turn of the session finds it and asks nothing.
    auto again = make_turn_folder(&*store_, workspaces_root(home_), user, shape.cwd);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, expected);
    EXPECT_EQ(let_in(user), asked);
  }
}

// A turn folder that is all there is looked at and given without the
// tenant's lock, so a tenant's turns don't queue behind its writes: made
// once, it is found again while another create of the tenant holds the
// lock, for the tenant's own folder as for a folder below it.
TEST_F(TurnFolderTest, AnExistingTurnFolderIsFoundWithoutTheTenantsLock) {
  const WorkspacesRoot workspaces = workspaces_root(home_);
  for (const char* cwd : {"/", "a/b"}) {
    SCOPED_TRACE(cwd);
    ASSERT_TRUE(make_turn_folder(&*store_, workspaces, "ada", cwd));
    std::mutex mu;
    std::condition_variable changed;
    bool done = false;
    std::optional<tl::expected<fs::path, TurnFolderRefusal>> found;
    bool in_time = false;
    {
      // Another create of the tenant's, under way.
      std::unique_lock busy(tenant_write_lock("ada"));
      std::thread turn([&] {
        auto again = make_turn_folder(&*store_, workspaces, "ada", cwd);
        std::lock_guard lock(mu);
        found = std::move(again);
        done = true;
        changed.notify_all();
      });
      {
        // A bounded wait, so a look that takes the lock fails the test
        // instead of hanging it.
        std::unique_lock lock(mu);
        in_time = changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
      }
      // Let the turn go before it is joined, whatever it waits for.
      busy.unlock();
      turn.join();
    }
    EXPECT_TRUE(in_time) << "the existing folder waited for the tenant's lock";
    ASSERT_TRUE(found && *found);
    fs::path expected = home_ / "workspaces" / "ada";
    if (std::string_view(cwd) != "/") expected /= cwd;
    EXPECT_EQ(**found, expected);
  }
}

// A cwd whose folders the tenant has no room for is refused as the room
// is (507), and nothing of it is made or kept counted; with room again the
// same cwd is made.
TEST_F(TurnFolderTest, AFolderRefusedForRoomMakesNothing) {
  const std::string cwd = chain(kMaxTurnFolderDepth);
  set_free(kFloor);
  auto refused = make_turn_folder(&*store_, workspaces_root(home_), "ada", cwd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 507);
  EXPECT_EQ(refused.error().message.rfind("the server's disk is nearly full", 0), 0u) << refused.error().message;
  EXPECT_EQ(folders_made(), 0u);
  EXPECT_EQ(let_in("ada"), DiskUse{});
  set_free(kFloor + (1ull << 30));
  ASSERT_TRUE(make_turn_folder(&*store_, workspaces_root(home_), "ada", cwd));
  EXPECT_EQ(folders_made(), kMaxTurnFolderDepth + 1);
}

// A cwd whose folder's whole path, the workspace's own counted, would be
// longer than the kernel takes is refused as it reads, before anything is
// made or asked for; one that just fits is made.
TEST_F(TurnFolderTest, ACwdPastThePathLimitIsRefusedBeforeAnythingIsMade) {
  const std::string long_name(200, 'n');
  auto refused = make_turn_folder(&*store_, workspaces_root(home_), "ada", chain(kMaxTurnFolderDepth, long_name));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().message.rfind("invalid cwd: ", 0), 0u) << refused.error().message;
  EXPECT_EQ(folders_made(), 0u);
  EXPECT_EQ(let_in("ada"), DiskUse{});

  // Names of 200 bytes and a last one to make the path exactly as long as
  // the kernel takes; one byte more is refused.
  const std::size_t root = (home_ / "workspaces" / "bo").native().size();
  const std::size_t longest = PATH_MAX - 1;
  std::size_t whole = (longest - root) / (long_name.size() + 1);
  std::size_t left = longest - root - whole * (long_name.size() + 1);
  if (left < 2) {
    --whole;
    left += long_name.size() + 1;
  }
  std::string fits = chain(whole, long_name);
  fits += "/" + std::string(left - 1, 'e');
  EXPECT_FALSE(turn_folder_names_in(fits + "e", workspaces_root(home_), "bo"));
  auto made = make_turn_folder(&*store_, workspaces_root(home_), "bo", fits);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->native().size(), longest);
  EXPECT_TRUE(fs::is_directory(*made));
}

// A configuration home reached through a link is counted by the longer of
// its names, the real one here, as worked out once when the server starts:
// a cwd that would fit beneath the given name but not beneath the real one
// is refused.
TEST_F(TurnFolderTest, ThePathLimitCountsTheWorkspacesRealName) {
  const fs::path real = root_ / std::string(200, 'r') / std::string(200, 's');
  fs::create_directories(real);
  fs::create_directory_symlink(real, root_ / "l");
  const WorkspacesRoot through = workspaces_root(root_ / "l");
  EXPECT_EQ(through.given, root_ / "l" / "workspaces");
  EXPECT_EQ(through.real, real / "workspaces");
  // Names of 200 bytes and a last one that take the path beneath the real
  // name to exactly what the kernel takes.
  const std::size_t root = (through.real / "bo").native().size();
  const std::size_t longest = PATH_MAX - 1;
  std::size_t whole = (longest - root) / 201;
  std::size_t left = longest - root - whole * 201;
  if (left < 2) {
    --whole;
    left += 201;
  }
  const std::string fits = chain(whole, std::string(200, 'n')) + "/" + std::string(left - 1, 'e');
  EXPECT_TRUE(turn_folder_names_in(fits, through, "bo"));
  EXPECT_FALSE(turn_folder_names_in(fits + "e", through, "bo"));
  // The same names fit beneath a home with no link on its way.
  EXPECT_TRUE(turn_folder_names_in(fits + "e", workspaces_root(home_), "bo"));
}

// A way through a link that leads out of the workspace is the workspace
// itself, and no folder is made outside; a file in the way is refused.
TEST_F(TurnFolderTest, NoFolderIsMadeThroughALinkOutOrAFile) {
  const fs::path tenant = home_ / "workspaces" / "u1";
  fs::create_directories(root_ / "outside");
  fs::create_directories(tenant);
  fs::create_directory_symlink(root_ / "outside", tenant / "link");
  ASSERT_TRUE(support::write_file_atomic(tenant / "file", "x"));
  for (const char* cwd : {"link", "link/made/here", "projects/../link/x"}) {
    SCOPED_TRACE(cwd);
    auto made = make_turn_folder(&*store_, workspaces_root(home_), "u1", cwd);
    if (std::string_view(cwd).find("..") != std::string_view::npos) {
      ASSERT_FALSE(made);
      continue;
    }
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, tenant);
  }
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  EXPECT_EQ(let_in("u1"), DiskUse{});
  auto through_file = make_turn_folder(&*store_, workspaces_root(home_), "u1", "file/below");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().status, 400);
  EXPECT_EQ(through_file.error().message, "invalid cwd: `file` in the workspace is not a folder");
}

// The workspaces are held from the moment they are worked out: a tenant's
// folder swapped for a link later is refused (never followed, never made
// anew at its target), and `workspaces` swapped for a link leaves every
// folder made beneath the folder held.
TEST_F(TurnFolderTest, FoldersAreMadeBeneathTheWorkspacesHeldWhateverIsSwappedInLater) {
  const WorkspacesRoot workspaces = workspaces_root(home_);
  ASSERT_TRUE(make_turn_folder(&*store_, workspaces, "ada", "/"));
  fs::create_directories(root_ / "outside" / "ada");
  fs::rename(home_ / "workspaces" / "ada", root_ / "ada-moved");
  fs::create_directory_symlink(root_ / "outside" / "ada", home_ / "workspaces" / "ada");
  for (const char* cwd : {"/", "a/b"}) {
    SCOPED_TRACE(cwd);
    auto refused = make_turn_folder(&*store_, workspaces, "ada", cwd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 500);
  }
  EXPECT_TRUE(fs::is_empty(root_ / "outside" / "ada"));

  fs::rename(home_ / "workspaces", root_ / "workspaces-moved");
  fs::create_directory_symlink(root_ / "outside", home_ / "workspaces");
  auto made = make_turn_folder(&*store_, workspaces, "bo", "a/b");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, workspaces.real / "bo" / "a" / "b");
  EXPECT_TRUE(fs::is_directory(root_ / "workspaces-moved" / "bo" / "a" / "b"));
  EXPECT_FALSE(fs::exists(root_ / "outside" / "bo"));
  EXPECT_TRUE(fs::is_empty(root_ / "outside" / "ada"));
}

// A held `workspaces` that was removed is dead: while nothing is at its
// name every turn folder fails (nothing made there, no room kept), a
// folder put back at the name is held in its place, made private as at the
// start, and a name that now leads elsewhere than at the start is refused.
TEST_F(TurnFolderTest, WorkspacesRemovedAndPutBackAreHeldAgain) {
  const WorkspacesRoot workspaces = workspaces_root(home_);
  ASSERT_TRUE(make_turn_folder(&*store_, workspaces, "ada", "a"));
  const DiskUse before = let_in("ada");

  fs::remove_all(home_ / "workspaces");
  for (const char* user : {"ada", "bo"}) {
    SCOPED_TRACE(user);
    auto refused = make_turn_folder(&*store_, workspaces, user, "a/b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 500);
    EXPECT_NE(refused.error().message.find("removed while the server ran"), std::string::npos)
        << refused.error().message;
  }
  EXPECT_FALSE(fs::exists(home_ / "workspaces"));
  EXPECT_EQ(let_in("ada").bytes, before.bytes);
  EXPECT_EQ(let_in("bo").bytes, 0u);

  // Put back as a copy kept elsewhere would be: with a looser mode.
  fs::create_directories(home_ / "workspaces" / "ada" / "kept");
  fs::permissions(home_ / "workspaces", fs::perms(0755));
  fs::permissions(home_ / "workspaces" / "ada", fs::perms(0755));
  for (const char* user : {"ada", "bo"}) {
    SCOPED_TRACE(user);
    auto made = make_turn_folder(&*store_, workspaces, user, "a/b");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, workspaces.real / user / "a" / "b");
    EXPECT_TRUE(fs::is_directory(home_ / "workspaces" / user / "a" / "b"));
  }
  EXPECT_TRUE(fs::is_directory(home_ / "workspaces" / "ada" / "kept"));
  for (const fs::path& folder : {home_ / "workspaces", home_ / "workspaces" / "ada"}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }

  // Removed again and put back as a link to another folder: the turns'
  // paths are named by where it led at the start, so it is not taken.
  fs::remove_all(home_ / "workspaces");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", home_ / "workspaces");
  auto refused = make_turn_folder(&*store_, workspaces, "ada", "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_NE(refused.error().message.find("restart the server"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

// What a tenant is told of a `workspaces` that is gone, back elsewhere or
// back in another user's hands, or of its own folder swapped for a link,
// names no folder of the server's: not its path, not where the name leads
// now (another tenant's folder here). The operator reads the whole of it
// on standard error.
TEST_F(TurnFolderTest, ATenantIsToldOfABrokenWorkspacesFolderWithoutTheServersPaths) {
  struct Row {
    const char* name;
    std::function<void()> break_it;
    const char* told;    // in the tenant's text
    const char* logged;  // in the operator's line, beside the path
    bool needs_root = false;
  };
  const fs::path moved = root_ / "moved";
  const WorkspacesRoot* current = nullptr;  // the row's, held from its start
  const std::vector<Row> rows = {
      {"gone", [&] { fs::remove_all(home_ / "workspaces"); }, "removed while the server ran", "is not back"},
      {"a link to another tenant's folder",
       [&] {
         fs::remove_all(home_ / "workspaces");
         fs::create_directories(moved / "bo" / "secret");
         fs::create_directory_symlink(moved / "bo", home_ / "workspaces");
       },
       "restart the server", "leads to"},
      {"the tenant's folder a link into another tenant's",
       [&] {
         ASSERT_TRUE(make_turn_folder(&*store_, *current, "ada", "/"));
         fs::remove_all(home_ / "workspaces" / "ada");
         fs::create_directory_symlink("bo", home_ / "workspaces" / "ada");
       },
       "the workspace cannot be opened", "cannot be opened"},
      {"back, another user's",
       [&] {
         fs::remove_all(home_ / "workspaces");
         fs::create_directories(home_ / "workspaces");
         ASSERT_EQ(::chown((home_ / "workspaces").c_str(), 4242, 4242), 0);
       },
       "not the server's own", "uid 4242", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && ::geteuid() != 0) continue;
    std::error_code ec;
    fs::remove_all(home_ / "workspaces", ec);
    fs::remove_all(moved, ec);
    fs::create_directories(home_ / "workspaces");
    const WorkspacesRoot workspaces = workspaces_root(home_);
    current = &workspaces;
    ASSERT_TRUE(make_turn_folder(&*store_, workspaces, "bo", "secret"));
    row.break_it();
    testing::internal::CaptureStderr();
    auto refused = make_turn_folder(&*store_, workspaces, "ada", "a");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 500);
    const std::string& told = refused.error().message;
    EXPECT_NE(told.find(row.told), std::string::npos) << told;
    const std::string hidden_names[] = {root_.string(), "bo", "secret", workspaces.real.string()};
    for (const std::string& hidden : hidden_names) {
      EXPECT_EQ(told.find(hidden), std::string::npos) << hidden << " in: " << told;
    }
    EXPECT_NE(log.find("[server]"), std::string::npos) << log;
    EXPECT_NE(log.find(workspaces.real.string()), std::string::npos) << log;
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
  }
}

// A `workspaces` or a tenant's folder that belongs to another user, at the
// start or put back while the server runs, is not held: nothing is made in
// it (its owner could swap a tenant's folder for a link), until the
// operator gives it to the server's user, after which it is served with no
// restart.
TEST_F(TurnFolderTest, AFolderOfAnotherUserIsNotServedUntilItIsTheServers) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const fs::path folder = home_ / "workspaces";
  struct Row {
    const char* name;
    bool held_before;  // the server started on its own folder
    fs::path given;    // the folder put back in another user's hands
  };
  const Row rows[] = {
      {"workspaces at the start", false, folder},
      {"workspaces put back", true, folder},
      {"a tenant's folder put back", true, folder / "ada"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    std::optional<WorkspacesRoot> workspaces;
    if (row.held_before) {
      workspaces = workspaces_root(home_);
      ASSERT_TRUE(make_turn_folder(&*store_, *workspaces, "ada", "/"));
      fs::remove_all(row.given);
      fs::create_directories(row.given);
    }
    ASSERT_EQ(::chown(row.given.c_str(), 4242, 4242), 0);
    fs::permissions(row.given, fs::perms(0755));
    testing::internal::CaptureStderr();
    if (!workspaces) workspaces = workspaces_root(home_);
    auto refused = make_turn_folder(&*store_, *workspaces, "ada", "a");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 500);
    EXPECT_NE(refused.error().message.find("not the server's own"), std::string::npos) << refused.error().message;
    EXPECT_EQ(refused.error().message.find(root_.string()), std::string::npos) << refused.error().message;
    EXPECT_TRUE(fs::is_empty(row.given));
    EXPECT_NE(log.find("[server]"), std::string::npos) << log;
    EXPECT_NE(log.find("uid 4242"), std::string::npos) << log;
    struct stat st {};
    ASSERT_EQ(::stat(row.given.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);

    ASSERT_EQ(::chown(row.given.c_str(), ::geteuid(), ::getegid()), 0);
    testing::internal::CaptureStderr();
    auto made = make_turn_folder(&*store_, *workspaces, "ada", "a");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(fs::is_directory(folder / "ada" / "a"));
  }
}

}  // namespace
}  // namespace server
