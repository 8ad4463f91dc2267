#include "support/overwrite.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "run_unprivileged.hpp"
#include "scratch_disk.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDisk;

// The whole file, holes read as zeros; none when it is not there.
std::optional<std::string> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `text` at `path`, then a hole up to `size` bytes when that is longer.
void put(const fs::path& path, const std::string& text, off_t size = 0) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (size > static_cast<off_t>(text.size())) {
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  }
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Both ways a file of the user's is written in place: by its name, and
// beneath the folder a tool was allowed in.
struct Writer {
  const char* name;
  std::function<tl::expected<void, IoError>(const fs::path& dir, const std::string& file, std::string_view text)> write;
};

const Writer kWriters[] = {
    {"by name", [](const fs::path& dir, const std::string& file,
                   std::string_view text) { return write_file_in_place(dir / file, text); }},
    {"beneath the folder",
     [](const fs::path& dir, const std::string& file, std::string_view text) -> tl::expected<void, IoError> {
       auto door = Beneath::open(dir);
       if (!door) return tl::make_unexpected(door.error());
       return door->write_in_place(file, text);
     }},
};

class OverwriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("tarvik-overwrite-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
  }
  std::optional<TempDir> dir_;
};

// What a write does to a file on a disk with no block left: one that needs
// no more room is made whole; one that needs room (a longer content, or a
// shorter one landing in a sparse file's hole) fails before the old bytes
// are touched, and a file it would have made is not left behind.
TEST_F(OverwriteTest, OnAFullDiskAFileIsLeftAsItWasOrWrittenWhole) {
  auto [disk, why] = ScratchDisk::mount(dir_->path() / "disk", "tmpfs", "size=1m");
  if (!disk) GTEST_SKIP() << why;
  const std::string big(64 * 1024, 'n');
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file there
    off_t sparse_size;                  // a hole after `before` up to this size
    std::string after;
    bool fits;
  };
  const Case cases[] = {
      {"longer", "old text\n", 0, big, false},
      {"longer within the last block", "old text\n", 0, "old text, and a little more\n", true},
      {"shorter", std::string(16 * 1024, 'o'), 0, "short\n", true},
      {"shorter, over a hole", "head\n", 256 * 1024, std::string(32 * 1024, 'n'), false},
      {"a new file", std::nullopt, 0, big, false},
  };
  for (const auto& writer : kWriters) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(writer.name) + ": " + c.name);
      const fs::path file = disk->path() / "f";
      fs::remove(file);
      fs::remove(disk->path() / ".filler");
      if (c.before) put(file, *c.before, c.sparse_size);
      const auto before = bytes_of(file);
      const ino_t inode = inode_of(file);
      ASSERT_TRUE(disk->fill());

      auto written = writer.write(disk->path(), "f", c.after);
      if (c.fits) {
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(bytes_of(file), c.after);
        EXPECT_EQ(inode_of(file), inode);
        continue;
      }
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().code, ENOSPC);
      EXPECT_EQ(written.error().left, LeftFile::unchanged);
      EXPECT_TRUE(written.error().message.ends_with("No space left on device; the file was left unchanged"))
          << written.error().message;
      EXPECT_EQ(bytes_of(file), before);
      if (before) {
        EXPECT_EQ(inode_of(file), inode);
      }
    }
  }
}

struct DiskUse {
  blkcnt_t file_blocks = 0;
  std::uint64_t free_blocks = 0;
  bool operator==(const DiskUse&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DiskUse& use) {
  return out << use.file_blocks << " blocks of the file, " << use.free_blocks << " free on the disk";
}

DiskUse disk_use(const fs::path& file) {
  struct stat st {};
  struct statvfs disk {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(::statvfs(file.parent_path().c_str(), &disk), 0);
  return {st.st_blocks, disk.f_bfree};
}

// On an ext4 with about 1 MiB left, a write that does not fit takes no
// block with it: ext4 keeps what a reservation got before it ran out, and
// does not free it past the file's end for a punch alone. Most rows are
// plainly too big; those "into ext4's own room" fit what the disk says is
// free, but not the part ext4 keeps for itself, so they run out while
// reserving. Over a file and in a sparse file's holes; a write that fitted
// before still fits after.
TEST_F(OverwriteTest, OnANearlyFullExt4AFailedWriteTakesNoBlock) {
  auto [mounted, why] =
      ScratchDisk::mount_image(dir_->path() / "ext4", dir_->path() / "ext4.img", 8 << 20, "ext4", {"-q", "-F", "-m", "5"});
  if (!mounted) GTEST_SKIP() << why;
  // A plain reference: a lambda may not capture a structured binding.
  auto& disk = mounted;
  ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    off_t before_size;  // written, and a hole after it up to `sparse_size`
    off_t sparse_size;
    off_t after_size;   // 0: 50 KiB short of what the disk says is free, past the old end or in the hole
    bool as_user;
    bool unasked;  // reserved without asking first, as when a quota or another writer takes the room
  };
  const Case cases[] = {
      {"3,000,000 bytes over 22,990", 22'990, 0, 3'000'000, false, false},
      {"a sparse file's holes", 4096, 5 << 20, 4'000'000, false, false},
      {"into ext4's own room", 22'990, 0, 0, false, false},
      {"into ext4's own room, in a sparse file's holes", 4096, 4 << 20, 0, false, false},
      {"past the user's room, into root's", 22'990, 0, 1'300'000, true, false},
      {"running out while reserving", 22'990, 0, 0, false, true},
      {"running out while reserving a sparse file's holes", 4096, 4 << 20, 0, false, true},
  };
  const fs::path file = disk->path() / "f";
  // The user reaches the disk whatever folders lie above it.
  const testing_support::ReachableFolder reachable(disk->path());
  ASSERT_TRUE(reachable.ok());
  for (const auto& writer : kWriters) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(writer.name) + ": " + c.name);
      fs::remove(file);
      fs::remove(disk->path() / ".filler");
      std::string before(static_cast<std::size_t>(c.before_size), 'o');
      for (std::size_t i = 0; i < before.size(); i += 61) before[i] = '\n';
      put(file, before, c.sparse_size);
      ::sync();
      ASSERT_EQ(::chown(file.c_str(), testing_support::kUnprivilegedId, testing_support::kUnprivilegedId), 0);
      ASSERT_TRUE(disk->leave_room(1 << 20));
      const auto old_bytes = bytes_of(file);
      const DiskUse old_use = disk_use(file);
      struct statvfs fs_now {};
      ASSERT_EQ(::statvfs(disk->path().c_str(), &fs_now), 0);
      const off_t after_size =
          c.after_size > 0 ? c.after_size : c.before_size + static_cast<off_t>(fs_now.f_bfree * fs_now.f_frsize) - (50 << 10);

      const auto write_as = [&](off_t size) -> std::string {
        const auto write = [&]() -> std::string {
          auto written = writer.write(c.as_user ? reachable.path() : disk->path(), "f",
                                      std::string(static_cast<std::size_t>(size), 'n'));
          if (written) return "written";
          if (written.error().code != ENOSPC || written.error().left != LeftFile::unchanged) {
            return written.error().message;
          }
          return "no room, unchanged";
        };
        if (!c.as_user) return write();
        return testing_support::run_unprivileged(write).value_or("the unprivileged writer did not finish");
      };
      overwrite_seams_for_testing.reserve_unasked = c.unasked;
      EXPECT_EQ(write_as(after_size), "no room, unchanged");
      overwrite_seams_for_testing.reserve_unasked = false;
      EXPECT_EQ(bytes_of(file), old_bytes);
      const DiskUse use = disk_use(file);
      if (c.unasked) {
        // All but the block ext4 may add to the file's extent tree, which
        // it never takes back while the file has data.
        EXPECT_LE(use.file_blocks, old_use.file_blocks + static_cast<blkcnt_t>(fs_now.f_frsize / 512)) << use;
        EXPECT_GE(use.free_blocks + 1, old_use.free_blocks) << use;
      } else {
        EXPECT_EQ(use, old_use);
      }
      EXPECT_EQ(write_as(900'000), "written");
    }
  }
}

// A user past the quota the disk sets them: the write fails before the old
// bytes are touched. Root passes every quota, so the writer is "nobody".
// Needs a tmpfs that keeps user quotas (Linux 6.6, CONFIG_TMPFS_QUOTA).
TEST_F(OverwriteTest, PastTheUsersQuotaAFileIsLeftAsItWas) {
  auto [disk, why] =
      ScratchDisk::mount(dir_->path() / "quota", "tmpfs", "size=8m,mode=0777,usrquota,usrquota_block_hardlimit=1m");
  if (!disk) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);
  const std::string before = "old text\n";
  // A structured binding can't be captured by every compiler we build with.
  auto& quota_disk = disk;
  // The user reaches the disk whatever folders lie above it.
  const testing_support::ReachableFolder reachable(quota_disk->path());
  ASSERT_TRUE(reachable.ok());
  const auto outcome = testing_support::run_unprivileged([&]() -> std::string {
    const fs::path file = reachable.path() / "f";
    put(file, before);
    if (!quota_disk->fill(".filler", reachable.path())) return "the quota never filled";
    auto written = write_file_in_place(file, std::string(64 * 1024, 'n'));
    if (written) return "the write passed the quota";
    if (written.error().code != EDQUOT || written.error().left != LeftFile::unchanged) return written.error().message;
    return bytes_of(file) == before ? "unchanged" : "changed";
  });
  ASSERT_TRUE(outcome) << "the unprivileged writer did not finish";
  EXPECT_EQ(*outcome, "unchanged");
}

// Where the file system cannot reserve room ahead (ramfs), a write that
// fails halfway (here at the process's file size limit) is undone: the
// bytes written over are put back and the old size comes back.
TEST_F(OverwriteTest, WithoutRoomReservedAWriteThatFailsHalfwayIsUndone) {
  auto [disk, why] = ScratchDisk::mount(dir_->path() / "ram", "ramfs");
  if (!disk) GTEST_SKIP() << why;
  {
    put(disk->path() / "probe", "x");
    const int fd = ::open((disk->path() / "probe").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096);
    ::close(fd);
    if (reserved == 0) GTEST_SKIP() << "this ramfs reserves room, so the way without it is not taken";
  }
  constexpr rlim_t kLimit = 32 * 1024;
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
    bool fits;
  };
  const Case cases[] = {
      {"longer, past the limit", std::string(8 * 1024, 'o'), std::string(64 * 1024, 'n'), false},
      {"a new file past the limit", std::nullopt, std::string(64 * 1024, 'n'), false},
      {"longer, within the limit", std::string(8 * 1024, 'o'), std::string(16 * 1024, 'n'), true},
      {"shorter", std::string(16 * 1024, 'o'), "short\n", true},
  };
  for (const auto& writer : kWriters) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(writer.name) + ": " + c.name);
      const fs::path file = disk->path() / "f";
      fs::remove(file);
      if (c.before) put(file, *c.before);

      // Past the limit a write fails with EFBIG, once the signal that
      // would end the process is ignored.
      rlimit saved {};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
      rlimit limited = saved;
      limited.rlim_cur = kLimit;
      const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
      auto written = writer.write(disk->path(), "f", c.after);
      ::setrlimit(RLIMIT_FSIZE, &saved);
      ::signal(SIGXFSZ, old_handler);

      if (c.fits) {
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(bytes_of(file), c.after);
        continue;
      }
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().code, EFBIG);
      EXPECT_EQ(written.error().left, LeftFile::unchanged) << written.error().message;
      EXPECT_EQ(bytes_of(file), c.before);
    }
  }
}

}  // namespace
}  // namespace support

namespace support {
namespace {

int g_syncs = 0;
int g_failing_sync = 0;  // the sync that fails, counted from 1
int count_syncs(int) {
  if (++g_syncs != g_failing_sync) return 0;
  errno = EIO;
  return -1;
}

// On a file system that reports a failed write only at its sync (NFS, SMB,
// FUSE; stood in for here), a shorter content is synced before the old
// tail is cut: a sync that fails, first or after the cut, leaves the whole
// old file, tail and all, and says so.
TEST_F(OverwriteTest, WhereFailuresComeAtTheSyncTheOldTailIsPutBack) {
  const std::string before = "old head " + std::string(8 * 1024, 't') + " old tail\n";
  for (const int failing : {1, 2}) {
    SCOPED_TRACE("sync " + std::to_string(failing) + " fails");
    const fs::path file = dir_->path() / "f";
    put(file, before);
    g_syncs = 0;
    g_failing_sync = failing;
    overwrite_seams_for_testing.late_sync = count_syncs;
    auto written = write_file_in_place(file, "short\n");
    overwrite_seams_for_testing.late_sync = nullptr;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EIO);
    EXPECT_EQ(written.error().left, LeftFile::unchanged) << written.error().message;
    EXPECT_EQ(bytes_of(file), before);
  }
}

}  // namespace
}  // namespace support

namespace support {
namespace {

// Both writers as "nobody", in a folder this process holds, so the folders
// above it need not let "nobody" through: by the file's name from within
// the folder, and beneath the folder held before.
struct HeldWriter {
  const char* name;
  bool beneath;
};
const HeldWriter kHeldWriters[] = {{"by name", false}, {"beneath the folder", true}};

std::optional<std::string> write_unprivileged(const HeldWriter& writer, const fs::path& dir, std::string_view text) {
  const UniqueFd held(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto door = Beneath::open(dir);
  if (!held || !door) return "cannot hold " + dir.string();
  return testing_support::run_unprivileged([&]() -> std::string {
    if (::fchdir(held.get()) != 0) return "cannot enter " + dir.string();
    auto written = writer.beneath ? door->write_in_place("f", text) : write_file_in_place("f", text);
    return written ? "written" : written.error().message;
  });
}

std::string outcome_of(const tl::expected<void, IoError>& written) {
  if (written) return "written";
  return written.error().message;
}

// A file rewritten with the same length, or a shorter one, over data alone
// needs no block of the disk: on an ext4 with less free than the file's
// size it is written, whether the user may read the file or only write it
// (0200, where no bytes can be kept aside).
TEST_F(OverwriteTest, ARewriteThatNeedsNoBlockIsWrittenOnADiskWithLessFreeThanTheFile) {
  auto [disk, why] =
      ScratchDisk::mount_image(dir_->path() / "ext4", dir_->path() / "ext4.img", 8 << 20, "ext4", {"-q", "-F", "-m", "5"});
  if (!disk) GTEST_SKIP() << why;
  constexpr std::size_t kSize = 2 << 20;
  struct Case {
    mode_t mode;
    std::size_t after_size;
  };
  const Case cases[] = {{0200, kSize}, {0200, kSize - (512 << 10)}, {0600, kSize}, {0600, kSize - (512 << 10)}};
  const fs::path file = disk->path() / "f";
  for (const auto& writer : kHeldWriters) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(writer.name) + ": mode " + (c.mode == 0200 ? "0200" : "0600") + ", " +
                   std::to_string(c.after_size) + " bytes over " + std::to_string(kSize));
      fs::remove(file);
      fs::remove(disk->path() / ".filler");
      put(file, std::string(kSize, 'o'));
      ::sync();
      ASSERT_EQ(::chown(file.c_str(), testing_support::kUnprivilegedId, testing_support::kUnprivilegedId), 0);
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      ASSERT_TRUE(disk->leave_room(1 << 20));
      const std::string after(c.after_size, 'n');
      EXPECT_EQ(write_unprivileged(writer, disk->path(), after), "written");
      EXPECT_TRUE(bytes_of(file) == after);
    }
  }
}

// An ext4 of 64 MiB with 1 KiB blocks and none kept for root, whose free
// room lies in hundreds of pieces, `room` bytes of it free to all: ext4
// keeps a part of what is free even from root (its own reserve), and a
// reservation that runs out there takes more extents than an inode holds,
// so the file gets a block of extent tree that ext4 keeps.
std::pair<std::optional<ScratchDisk>, std::string> pieced_ext4(const fs::path& dir, off_t room) {
  auto mounted = ScratchDisk::mount_image(dir / "pieced", dir / "pieced.img", 64 << 20, "ext4",
                                          {"-q", "-F", "-b", "1024", "-m", "0"});
  if (!mounted.first) return mounted;
  const fs::path at = mounted.first->path();
  constexpr int kPieces = 400;
  for (int i = 0; i < kPieces; ++i) put(at / ("piece-" + std::to_string(i)), std::string(4096, 'p'));
  ::sync();
  if (!mounted.first->leave_room(room)) return {std::nullopt, "cannot fill the disk"};
  for (int i = 0; i < kPieces; i += 2) fs::remove(at / ("piece-" + std::to_string(i)));
  ::sync();
  return mounted;
}

struct Ext4Room {
  std::uint64_t free = 0;        // to root
  std::uint64_t unreserved = 0;  // to every user
};

Ext4Room room_of(const fs::path& dir) {
  struct statvfs fs {};
  EXPECT_EQ(::statvfs(dir.c_str(), &fs), 0);
  return {fs.f_bfree * fs.f_frsize, fs.f_bavail * fs.f_frsize};
}

// Root's room on ext4 counts ext4's own reserve, which root may not use: a
// write as root that fits what is free but not beyond that reserve, and is
// not most of what is free, fails and takes no block with it; one that
// fits beyond the reserve is written.
TEST_F(OverwriteTest, AsRootAWriteIntoExt4sOwnReserveFailsAndTakesNoBlock) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's room is root's";
  auto [mounted, why] = pieced_ext4(dir_->path(), 1 << 20);
  if (!mounted) GTEST_SKIP() << why;
  auto& disk = mounted;
  const fs::path file = disk->path() / "f";
  const std::string before(22'990, 'o');
  for (const auto& writer : kWriters) {
    for (const double into : {0.25, 0.5, 0.75}) {
      SCOPED_TRACE(std::string(writer.name) + ": " + std::to_string(into) + " of the way into ext4's reserve");
      fs::remove(file);
      put(file, before);
      ::sync();
      const Ext4Room room = room_of(disk->path());
      const std::uint64_t tight = room.free - room.free / 8;
      ASSERT_LT(room.unreserved, tight) << "ext4's reserve is no more than an eighth of what is free";
      const auto size = static_cast<std::size_t>(before.size() + room.unreserved +
                                                 static_cast<std::uint64_t>(into * static_cast<double>(tight - room.unreserved)));
      const DiskUse old_use = disk_use(file);
      auto written = writer.write(disk->path(), "f", std::string(size, 'n'));
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().code, ENOSPC);
      EXPECT_EQ(written.error().left, LeftFile::unchanged);
      EXPECT_TRUE(bytes_of(file) == before);
      EXPECT_EQ(disk_use(file), old_use);
      EXPECT_EQ(outcome_of(writer.write(disk->path(), "f", std::string(room.unreserved - (64 << 10), 'n'))), "written");
    }
  }
}

// Where the disk is tight the room is tried beside the file, in the folder
// the writer holds: not where the folder's name leads by now (here another
// file system mounted over it), which would leave the file's own
// reservation to run out and keep a block.
TEST_F(OverwriteTest, TheRoomIsTriedInTheFolderTheWriterHolds) {
  auto [mounted, why] = pieced_ext4(dir_->path(), 1 << 20);
  if (!mounted) GTEST_SKIP() << why;
  const fs::path ws = mounted->path() / "ws";
  fs::create_directories(ws);
  const std::string before(22'990, 'o');
  put(ws / "f", before);
  ::sync();
  auto door = Beneath::open(ws);
  ASSERT_TRUE(door) << door.error().message;
  const DiskUse old_use = disk_use(ws / "f");
  const fs::path held_file = ws / "f";
  const UniqueFd file_fd(::open(held_file.c_str(), O_PATH | O_CLOEXEC));
  auto [over, over_why] = ScratchDisk::mount(ws, "tmpfs", "size=1m");
  if (!over) GTEST_SKIP() << over_why;
  const fs::path through_fd = "/proc/self/fd/" + std::to_string(file_fd.get());
  const Ext4Room room = room_of(mounted->path());

  auto written = door->write_in_place("f", std::string(before.size() + room.free - (50 << 10), 'n'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ENOSPC);
  EXPECT_EQ(written.error().left, LeftFile::unchanged);
  EXPECT_TRUE(bytes_of(through_fd) == before);
  struct stat st {};
  ASSERT_EQ(::stat(through_fd.c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, old_use.file_blocks);
  EXPECT_EQ(room_of(mounted->path()).free, room.free);
}

int quota_refuses(int, off_t) {
  errno = EDQUOT;
  return -1;
}

// Where the room tried beside the file is refused by the user's quota, the
// write says so, not that the disk is full.
TEST_F(OverwriteTest, AQuotaThatRefusesTheRoomTriedBesideTheFileIsSaid) {
  auto [disk, why] = ScratchDisk::mount(dir_->path() / "disk", "tmpfs", "size=1m");
  if (!disk) GTEST_SKIP() << why;
  struct statvfs room {};
  ASSERT_EQ(::statvfs(disk->path().c_str(), &room), 0);
  for (const auto& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    const std::string before = "old text\n";
    put(disk->path() / "f", before);
    overwrite_seams_for_testing.reserve_beside = quota_refuses;
    auto written = writer.write(disk->path(), "f", std::string(room.f_bavail * room.f_frsize - 4096, 'n'));
    overwrite_seams_for_testing.reserve_beside = nullptr;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EDQUOT);
    EXPECT_TRUE(written.error().message.ends_with("Disk quota exceeded; the file was left unchanged"))
        << written.error().message;
    EXPECT_EQ(bytes_of(disk->path() / "f"), before);
  }
}

// A file the user may write but not read, on a file system that cannot
// reserve room ahead (ramfs): nothing can be kept aside to put back, so it
// is refused, for that reason and not as a permission the user has.
TEST_F(OverwriteTest, AWriteOnlyFileWhereNoRoomCanBeReservedIsRefusedForWhatItIs) {
  auto [disk, why] = ScratchDisk::mount(dir_->path() / "ram", "ramfs", "mode=0755");
  if (!disk) GTEST_SKIP() << why;
  const fs::path file = disk->path() / "f";
  const std::string before = "old text\n";
  for (const auto& writer : kHeldWriters) {
    SCOPED_TRACE(writer.name);
    put(file, before);
    ASSERT_EQ(::chown(file.c_str(), testing_support::kUnprivilegedId, testing_support::kUnprivilegedId), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
    const auto outcome = write_unprivileged(writer, disk->path(), "new text\n");
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ends_with("f: cannot keep the old bytes to put back; the file was left unchanged")) << *outcome;
    EXPECT_EQ(bytes_of(file), before);
  }
}

}  // namespace
}  // namespace support
