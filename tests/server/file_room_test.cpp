// What a tenant's failed writes leave counted: the folders each made on its
// way stay on the disk, so they stay in the tenant's holding; all else it
// was let in goes back. And what a write holds while it writes.

#include "server/file_room.hpp"

#include <climits>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/environment.hpp"
#include "server/skill_catalog.hpp"
#include "server/skill_upload.hpp"
#include "server/turn_folder.hpp"
#include "server/workspace_sizes.hpp"
#include "server/writing_routes.hpp"
#include "store/server_store.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using server_store::DiskSpace;
using server_store::DiskUse;

// A last name longer than a file's may be: the folders before it are made,
// the file never is.
const std::string kTooLong(NAME_MAX + 45, 'n');

class FailedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TARVIK_SECRET_KEY", "file-room-test-key");
    auto dir = support::make_private_temp_dir("file-room-test");
    ASSERT_TRUE(dir);
    root_ = fs::canonical(*dir);
    home_ = root_ / "home";
  }
  void open_store(std::uint64_t quota) {
    server_store::StoreBounds bounds;
    bounds.tenant_quota = quota;
    bounds.free_disk_floor = kFloor;
    bounds.measure_outside = [](std::string_view) { return DiskUse{}; };
    bounds.outside_tenants = [] { return std::vector<std::string>{}; };
    // What was let in and kept is all a tenant holds: no measure replaces
    // it, so a write that gives back what it made shows.
    bounds.outside_refresh = std::chrono::hours(24);
    auto store = server_store::ServerStore::open(home_ / "knowledge.db", bounds);
    ASSERT_TRUE(store) << store.error().message;
    store_.emplace(std::move(*store));
    store_->set_disk_probe([]() -> std::optional<DiskSpace> { return DiskSpace{kFloor + (1ull << 40), std::nullopt, 4096, 4096}; });
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  DiskUse let_in(const std::string& user) {
    auto held = store_->holding(user);
    return held ? held->outside : DiskUse{};
  }
  static std::uint64_t folders_below(const fs::path& top) {
    std::uint64_t count = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ++count;
    }
    return count;
  }
  static DiskUse folders(std::uint64_t count) {
    const DiskUse one = new_folder_use(DiskSpace{1ull << 40, std::nullopt, 4096, 4096});
    return DiskUse{one.bytes * count, one.inodes * count};
  }
  // The tenant's workspace, made and counted as a turn makes it.
  fs::path workspace(const std::string& user) {
    auto made = make_turn_folder(&*store_, workspaces_root(home_), user, "/");
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : fs::path();
  }

  // A `write_file` call as a hosted turn runs it: its room let in and its
  // folders made, then the tool's write, which fails at the file's name.
  std::optional<std::string> tool_write(const std::string& user, const fs::path& ws, const fs::path& relative) {
    const json input{{"path", relative.string()}, {"content", "x"}};
    const std::lock_guard file(file_write_lock(user, ws / relative));
    auto room = admit_file_write(*store_, user, "write_file", input, ws, ws / relative);
    if (!room) return room.error();
    auto door = support::Beneath::open(ws);
    if (!door) return door.error().message;
    auto written = door->write_atomic(relative, "x");
    if (written) return std::nullopt;
    room->failed();
    return written.error().message;
  }

  static constexpr std::uint64_t kFloor = 64ull << 20;
  runtime::EnvOverride env_;
  fs::path root_;
  fs::path home_;
  std::optional<server_store::ServerStore> store_;
};

// Each writer that makes folders on its way, failing after it made them:
// the tenant's holding is what stands on its disk, the folders counted,
// nothing of the file that was never written.
TEST_F(FailedWrites, EachWriterKeepsTheFoldersItMadeCountedWhenItFails) {
  open_store(1ull << 30);
  using Failing = std::function<std::optional<std::string>(const std::string& user, const fs::path& ws)>;
  using Setup = std::function<void(const std::string& user)>;
  const Setup nothing = [](const std::string&) {};
  const struct {
    const char* writer;
    Setup setup;
    Failing write;
    std::uint64_t made;  // folders it leaves
  } rows[] = {
      {"write_file", nothing,
       [&](const std::string& user, const fs::path& ws) { return tool_write(user, ws, fs::path("a/b/c") / kTooLong); },
       3},
      {"memory", nothing,
       [&](const std::string& user, const fs::path& ws) {
         const fs::path relative = fs::path("m/n") / kTooLong;
         return create_file_through_door(*store_, user, "memory", ws, ws / relative, 100,
                                         [&]() -> std::optional<std::string> {
                                           auto door = support::Beneath::open(ws);
                                           if (!door) return door.error().message;
                                           if (auto written = door->write_atomic(relative, "remember"); !written) {
                                             return written.error().message;
                                           }
                                           return std::nullopt;
                                         });
       },
       2},
      {"skill upload",
       // The manifest's name is taken by a folder: the upload fails once
       // its versions folder is made.
       [&](const std::string& user) {
         fs::create_directories(server_skills_dir(home_) / "users" / user / "notes" / "manifest.json" / "in-the-way");
       },
       [&](const std::string& user, const fs::path&) -> std::optional<std::string> {
         server_store::RoomGrant held;
         UploadRoom room;
         room.units = store_->disk_space().value_or(DiskSpace{});
         room.ask = [&](const DiskUse& use) -> tl::expected<void, std::string> {
           auto allowed = ask_writer_room(*store_, "skill upload", user, use);
           if (!allowed) return tl::make_unexpected(allowed.error().message);
           held.merge(std::move(*allowed));
           return {};
         };
         room.give_back = [&](const DiskUse& use) { held.give_back(use); };
         auto stored = store_uploaded_skill(home_, user, "notes", "SKILL.md",
                                            "---\nname: notes\ndescription: d\n---\nRead them.\n", room);
         if (stored) return std::nullopt;
         return stored.error();
       },
       1},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.writer);
    const std::string user = "u" + std::to_string(n++);
    const fs::path ws = workspace(user);
    row.setup(user);
    const DiskUse before = let_in(user);
    const fs::path skills = server_skills_dir(home_) / "users" / user;
    const std::uint64_t standing = folders_below(ws) + folders_below(skills);
    auto failed = row.write(user, ws);
    ASSERT_TRUE(failed) << "the write went through";
    const std::uint64_t made = folders_below(ws) + folders_below(skills) - standing;
    EXPECT_EQ(made, row.made) << *failed;
    const DiskUse after = let_in(user);
    EXPECT_EQ(after.bytes - before.bytes, folders(made).bytes) << *failed;
    EXPECT_EQ(after.inodes - before.inodes, folders(made).inodes) << *failed;
  }
}

// Failing writes one after another, each in folders of its own: the
// folders they leave fill the tenant's quota and the next is refused, so
// no tenant makes more than its quota holds by failing.
TEST_F(FailedWrites, RepeatedFailingWritesStopAtTheTenantsQuota) {
  constexpr std::uint64_t kFolders = 40;
  const DiskUse one = folders(1);
  // Forty folders' blocks, and their inodes at a block each.
  const std::uint64_t quota = (one.bytes + one.inodes * 4096) * kFolders;
  open_store(quota);
  const std::string user = "filler";
  const fs::path ws = workspace(user);
  int refused_at = -1;
  for (int i = 0; i < 200; ++i) {
    auto failed = tool_write(user, ws, fs::path("f" + std::to_string(i)) / "g" / kTooLong);
    ASSERT_TRUE(failed);
    if (failed->rfind("this tenant's store is full", 0) == 0) {
      refused_at = i;
      break;
    }
  }
  ASSERT_GE(refused_at, 0) << "never refused";
  // What stands on the disk is what the tenant holds, and within its quota.
  const std::uint64_t standing = folders_below(ws) + 1;
  EXPECT_LE(standing * one.bytes, quota);
  EXPECT_EQ(let_in(user), folders(standing));
}

// One tenant's turns write the same memory file: a write that is still
// writing its data holds nothing another needs, so the other is asked for,
// written and done meanwhile. Over-counting is all two such writes can do
// to the figure (each counts what it saw the file add), never under.
TEST_F(FailedWrites, TwoWritesOfOneMemoryFileGoOnSideBySide) {
  open_store(1ull << 30);
  const std::string user = "writer";
  const fs::path ws = workspace(user);
  const fs::path file = ws / "mem" / "MEMORY.md";
  const auto write = [&](const std::string& text) {
    return [&, text]() -> std::optional<std::string> {
      auto door = support::Beneath::open(ws);
      if (!door) return door.error().message;
      auto written = door->write_atomic(fs::path("mem") / "MEMORY.md", text);
      if (!written) return written.error().message;
      return std::nullopt;
    };
  };
  std::mutex mu;
  std::condition_variable changed;
  bool first_writing = false;
  bool second_done = false;
  bool first_saw_second = false;
  std::optional<std::string> first_result{"not run"};
  std::thread first([&] {
    first_result = create_file_through_door(*store_, user, "memory", ws, file, 100, [&]() -> std::optional<std::string> {
      std::unique_lock lock(mu);
      first_writing = true;
      changed.notify_all();
      // Held until the second write is done; a bounded wait, so a write
      // that waits for this one fails the test instead of hanging it.
      first_saw_second = changed.wait_for(lock, std::chrono::seconds(60), [&] { return second_done; });
      lock.unlock();
      return write("first")();
    });
  });
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return first_writing; });
  }
  auto second = create_file_through_door(*store_, user, "memory", ws, file, 100, write("second"));
  {
    std::lock_guard lock(mu);
    second_done = true;
  }
  changed.notify_all();
  first.join();
  EXPECT_EQ(second, std::nullopt);
  EXPECT_EQ(first_result, std::nullopt);
  EXPECT_TRUE(first_saw_second) << "the second write waited for the first";
  auto text = support::read_file(file);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "first");
  // The file and its folder are counted, once at least.
  EXPECT_GE(let_in(user).inodes, 2u);
}

// A hosted turn's file tool holds no lock of its tenant's while it runs:
// the same tenant's new turn folder and memory file, which take the
// tenant's lock, are made meanwhile. The tool's own file stays locked.
TEST_F(FailedWrites, AToolWriteHoldsNoLockOfItsTenantWhileItRuns) {
  open_store(1ull << 30);
  const std::string user = "writer";
  const fs::path ws = workspace(user);
  for (const char* tool : {"write_file", "edit_file"}) {
    SCOPED_TRACE(tool);
    ASSERT_TRUE(support::write_file_atomic(ws / "f.txt", "a"));
    const json input = std::string_view(tool) == "write_file"
                           ? json{{"path", "f.txt"}, {"content", std::string(9000, 'c')}}
                           : json{{"path", "f.txt"}, {"old_string", "a"}, {"new_string", std::string(9000, 'b')}};
    std::mutex mu;
    std::condition_variable changed;
    bool others_done = false;
    std::optional<std::string> folder_made{"not made"};
    std::optional<std::string> memory_written{"not written"};
    bool file_locked = false;
    bool others_in_time = false;
    std::thread others;
    const std::string cwd = std::string("made-while-") + tool;
    auto refused = run_file_write(*store_, user, tool, input, ws, [&] {
      others = std::thread([&] {
        // This file's lock is held through the run.
        std::mutex& file = file_write_lock(user, ws / "f.txt");
        file_locked = !file.try_lock();
        if (!file_locked) file.unlock();
        auto made = make_turn_folder(&*store_, workspaces_root(home_), user, cwd);
        auto written = create_file_through_door(*store_, user, "memory", ws, ws / cwd / "MEMORY.md", 10,
                                                [] { return std::optional<std::string>(); });
        std::lock_guard lock(mu);
        folder_made = made ? std::nullopt : std::optional<std::string>(made.error().message);
        memory_written = written;
        others_done = true;
        changed.notify_all();
      });
      // A bounded wait, so a tool that holds the tenant's lock fails the
      // test instead of hanging it.
      std::unique_lock lock(mu);
      others_in_time = changed.wait_for(lock, std::chrono::seconds(60), [&] { return others_done; });
      return true;
    });
    others.join();
    EXPECT_EQ(refused, std::nullopt);
    EXPECT_TRUE(others_in_time) << "the tenant's other creates waited for the tool";
    EXPECT_EQ(folder_made, std::nullopt);
    EXPECT_EQ(memory_written, std::nullopt);
    EXPECT_TRUE(file_locked);
  }
}

// A staging file a killed memory write left beside the file is removed by
// the next write of that file once it is old. One written lately (another
// write's, still going), a name that only looks like a staging file's and a
// folder by such a name stay.
TEST_F(FailedWrites, TheNextMemoryWriteRemovesTheStagingFilesOfKilledWrites) {
  open_store(1ull << 30);
  const std::string user = "writer";
  const fs::path ws = workspace(user);
  const fs::path mem = ws / "mem";
  fs::create_directories(mem);
  const struct {
    const char* name;
    bool old;
    bool folder;
    bool removed;
  } rows[] = {
      {".MEMORY.md.tmp.0123456789ab", true, false, true},    // the door's own writer, killed
      {".MEMORY.md.tmp.aB3xYz", true, false, true},          // a plain atomic write, killed
      {".MEMORY.md.tmp.fedcba987654", false, false, false},  // a write still going
      {".MEMORY.md.tmp.0123456789abc", true, false, false},  // no staging suffix
      {".MEMORY.md.tmp.0123456789AB", true, false, false},
      {".MEMORY.md.tmp.", true, false, false},
      {".NOTES.md.tmp.0123456789ab", true, false, false},  // another file's
      {"MEMORY.md.tmp.0123456789ab", true, false, false},
      {".MEMORY.md.tmp.abcdef", true, true, false},
  };
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& row : rows) {
    const fs::path at = mem / row.name;
    if (row.folder) {
      fs::create_directory(at);
    } else {
      ASSERT_TRUE(support::write_file_atomic(at, "staged"));
    }
    if (row.old) fs::last_write_time(at, long_ago);
  }
  auto written = create_file_through_door(*store_, user, "memory", ws, mem / "MEMORY.md", 100,
                                          [&]() -> std::optional<std::string> {
                                            auto door = support::Beneath::open(ws);
                                            if (!door) return door.error().message;
                                            auto done = door->write_atomic(fs::path("mem") / "MEMORY.md", "remember");
                                            if (!done) return done.error().message;
                                            return std::nullopt;
                                          });
  ASSERT_EQ(written, std::nullopt);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(mem / row.name), !row.removed);
  }
  auto text = support::read_file(mem / "MEMORY.md");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "remember");
}

}  // namespace
}  // namespace server
