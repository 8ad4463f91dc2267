#include "support/overwrite.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace support {

OverwriteSeams overwrite_seams_for_testing;

namespace {

// Writes all of `data` from `offset` on; `reached` is where the bytes
// written end, which is as far as the file may differ when this fails.
// False with errno set.
bool pwrite_fully(int fd, std::string_view data, off_t offset, off_t& reached) {
  reached = offset;
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), reached);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    reached += n;
  }
  return true;
}

// The first `size` bytes of the file (fewer when it is shorter by now).
bool pread_prefix(int fd, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

struct Span {
  off_t begin = 0;
  off_t end = 0;
};

// The holes of the file's first `end` bytes. The reservation fills them and
// a failed write must give them back, so they are mapped before either. A
// file system that cannot tell reports none (all data), which costs at most
// the blocks it never said were free.
std::vector<Span> holes_before(int fd, off_t end) {
  std::vector<Span> holes;
  off_t at = 0;
  while (at < end) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    if (hole < 0 || hole >= end) break;
    const off_t data = ::lseek(fd, hole, SEEK_DATA);
    holes.push_back({hole, data < 0 || data > end ? end : data});
    if (data < 0) break;
    at = data;
  }
  return holes;
}

bool punch(int fd, off_t begin, off_t end) {
  return end <= begin || ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, begin, end - begin) == 0;
}

// Whether the process may not make the file `size` bytes long: past the
// file-size limit a write stops at the limit (and SIGXFSZ would end a
// process that did not ignore it), so it is refused before it starts.
bool past_size_limit(off_t size) {
  rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(size) > limit.rlim_cur;
}

// What the file system says of itself: whether it reports a failed write
// only when the data leaves for the server (at close or sync), by which
// time the old bytes are gone unless they are put back through this
// descriptor; and the bytes it has free, none where it does not say.
struct FileSystem {
  bool late = false;
  std::optional<std::uint64_t> free_bytes;
  // What is free beyond every reserve: below `free_bytes` for root, where
  // it takes in the disk's reserves, of which root may not use all.
  std::uint64_t unreserved_bytes = 0;
  std::uint64_t block_size = 1;
};

FileSystem file_system_of(int fd) {
  constexpr long kNfs = 0x6969;
  constexpr long kCifs = 0xFF534D42;
  constexpr long kSmb2 = 0xFE534D42;
  constexpr long kFuse = 0x65735546;
  FileSystem out;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0) {
    const long type = static_cast<long>(fs.f_type);
    out.late = type == kNfs || type == kCifs || type == kSmb2 || type == kFuse;
    // ramfs and some FUSE servers report no blocks at all. The blocks a
    // disk keeps for root are root's to take.
    if (fs.f_blocks > 0 && fs.f_bsize > 0) {
      out.block_size = static_cast<std::uint64_t>(fs.f_bsize);
      out.free_bytes = static_cast<std::uint64_t>(::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * out.block_size;
      out.unreserved_bytes = std::min(static_cast<std::uint64_t>(fs.f_bavail) * out.block_size, *out.free_bytes);
    }
  }
  if (overwrite_seams_for_testing.late_sync != nullptr) out.late = true;
  return out;
}

// Whether `bytes` of room can be had beside the file, tried on a file with
// no name in `folder` (the file's own, held by the caller) that goes again
// at once: 0, or why not (no room, or the user's quota). When the room runs
// out part-way, ext4 may keep a block of the file's own (its extent tree
// grows past what the inode holds, and never shrinks back), so where the
// disk is tight the room is tried where that costs nothing. 0 where it
// cannot be tried: the reservation itself then finds out.
int room_beside(int fd, int folder, off_t bytes) {
  if (folder < 0) return 0;
  const int probe = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe < 0) return 0;
  struct stat file {};
  struct stat beside {};
  int refused = 0;
  if (::fstat(fd, &file) == 0 && ::fstat(probe, &beside) == 0 && file.st_dev == beside.st_dev) {
    int done = 0;
    do {
      const auto stand_in = overwrite_seams_for_testing.reserve_beside;
      done = stand_in != nullptr ? stand_in(probe, bytes) : ::fallocate(probe, 0, 0, bytes);
    } while (done != 0 && errno == EINTR);
    if (done != 0 && (errno == ENOSPC || errno == EDQUOT)) refused = errno;
  }
  ::close(probe);
  return refused;
}

bool sync_late(int fd, bool late) {
  if (!late) return true;
  const auto stand_in = overwrite_seams_for_testing.late_sync;
  const int done = stand_in != nullptr ? stand_in(fd) : ::fsync(fd);
  // A file system that has nothing to sync says so; that is no failure.
  return done == 0 || errno == EINVAL || errno == ENOSYS;
}

}  // namespace

tl::expected<void, OverwriteFailure> overwrite_open_file(int fd, std::string_view content,
                                                         const std::function<UniqueFd()>& open_folder) {
  const auto untouched = [](int code, std::string_view reason = {}) {
    return tl::make_unexpected(OverwriteFailure{code, true, reason});
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return untouched(errno);
  const off_t old_size = st.st_size;
  const off_t new_size = static_cast<off_t>(content.size());
  if (past_size_limit(new_size)) return untouched(EFBIG);

  const int mode = ::fcntl(fd, F_GETFL);
  const bool readable = mode >= 0 && (mode & O_ACCMODE) == O_RDWR;
  const FileSystem file_system = file_system_of(fd);
  const bool late = file_system.late;
  // What a failure may have to put back: the bytes the new content lands
  // on and, where a late sync can still fail after a shorter content cut
  // the file, the tail too. Never past them before the write is whole.
  const off_t keep_end = late && readable ? old_size : std::min(old_size, new_size);
  const std::vector<Span> holes = holes_before(fd, keep_end);
  std::string kept;

  // Undoes what was done to the file's first `touched` bytes, then gives
  // back what the reservation or the write took: the holes it filled and
  // the blocks past the old end, which a punch alone does not free on every
  // file system (ext4 ignores one past the end; cutting to the same size
  // frees them). Whether the bytes and the size are as they were.
  const auto undo = [&](off_t touched) {
    bool restored = true;
    const auto in_hole = [&](off_t at) {
      for (const Span& hole : holes) {
        if (at >= hole.begin && at < hole.end) return &hole;
      }
      return static_cast<const Span*>(nullptr);
    };
    const off_t data_end = std::min(touched, static_cast<off_t>(kept.size()));
    if (touched > data_end && std::min(touched, old_size) > data_end) restored = false;
    for (off_t at = 0; at < data_end;) {
      off_t reached = 0;
      if (const Span* hole = in_hole(at)) {
        const off_t end = std::min(hole->end, data_end);
        // A hole reads as zeros: where it cannot be punched again, zeros.
        if (!punch(fd, at, end) && !pwrite_fully(fd, std::string(static_cast<std::size_t>(end - at), '\0'), at, reached)) {
          restored = false;
        }
        at = end;
        continue;
      }
      off_t end = data_end;
      for (const Span& hole : holes) {
        if (hole.begin > at && hole.begin < end) end = hole.begin;
      }
      const std::string_view old_bytes(kept.data() + at, static_cast<std::size_t>(end - at));
      if (!pwrite_fully(fd, old_bytes, at, reached)) restored = false;
      at = end;
    }
    // What the reservation alone filled reads as zeros already; punched
    // again all the same, for the room.
    for (const Span& hole : holes) punch(fd, std::max(hole.begin, data_end), hole.end);
    if (new_size > old_size) punch(fd, old_size, new_size);
    if ((new_size > old_size || touched > new_size) && ::ftruncate(fd, old_size) != 0) restored = false;
    if (touched > 0 && !sync_late(fd, late)) restored = false;
    return restored;
  };
  const auto failed = [&](int code, off_t touched) {
    const bool restored = undo(touched);
    return tl::make_unexpected(OverwriteFailure{code, restored});
  };

  // The room first: a full disk or a quota is found before the old content
  // is touched. Only what the write needs is reserved (the holes it lands
  // in, the blocks past the old end): a reservation over data that is not
  // on the disk yet can cost the file blocks of its own (ext4's extent
  // tree) that giving the room back leaves. What plainly does not fit is
  // refused before any is taken.
  std::vector<Span> wanted;
  for (const Span& hole : holes) {
    if (hole.begin < new_size) wanted.push_back({hole.begin, std::min(hole.end, new_size)});
  }
  if (new_size > old_size) wanted.push_back({old_size, new_size});
  // The old end's last block has room already.
  const auto block = static_cast<off_t>(file_system.block_size);
  const off_t last_block_end = (old_size + block - 1) / block * block;
  std::uint64_t wanted_bytes = 0;
  for (const Span& span : wanted) {
    const off_t begin = span.begin == old_size ? std::max(span.begin, last_block_end) : span.begin;
    if (span.end > begin) wanted_bytes += static_cast<std::uint64_t>(span.end - begin);
  }
  // A file that may not be read has no bytes kept aside, so the reservation
  // is also what says whether the file system can reserve at all, before
  // anything is written. Where the write lands on data alone and needs no
  // block, that is asked of its first byte, which has its block already.
  if (!readable && wanted.empty() && new_size > 0) wanted.push_back({0, 1});
  const bool ask = file_system.free_bytes && !overwrite_seams_for_testing.reserve_unasked;
  if (ask && wanted_bytes > *file_system.free_bytes) return untouched(ENOSPC);
  // Tight: most of what is free, or more than is free beyond the disk's
  // reserves, which root may take only in part (ext4 keeps some even from
  // root), so the file system itself is asked first, beside the file.
  const std::uint64_t room = file_system.free_bytes.value_or(0);
  if (ask && (wanted_bytes > room - room / 8 || wanted_bytes > file_system.unreserved_bytes)) {
    const UniqueFd folder = open_folder ? open_folder() : UniqueFd();
    if (const int refused = room_beside(fd, folder.get(), static_cast<off_t>(wanted_bytes))) return untouched(refused);
  }
  bool reserved = true;
  for (const Span& span : wanted) {
    int done = 0;
    do {
      done = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, span.begin, span.end - span.begin);
    } while (done != 0 && errno == EINTR);
    if (done == 0) continue;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
      // Some file systems (ext4) keep the blocks they got before running out.
      const int code = errno;
      undo(0);
      return untouched(code);
    }
    // Anything else (EOPNOTSUPP on NFSv3 or ramfs, say): no reservation, and
    // the bytes kept aside below are what a failure falls back on.
    reserved = false;
    break;
  }

  // The bytes to put back, kept aside even when the room was reserved: a
  // copy-on-write file system (btrfs) needs fresh room for every
  // overwrite, and a disk may fail halfway.
  if (readable) {
    if (!pread_prefix(fd, static_cast<std::size_t>(keep_end), kept)) {
      const int code = errno;
      undo(0);
      return untouched(code);
    }
  } else if (!reserved && old_size > 0) {
    // Neither room nor a way back: the old content stays. The user may
    // write the file, so the system's "Permission denied" would mislead.
    return untouched(EACCES, "cannot keep the old bytes to put back");
  }

  off_t reached = 0;
  if (!pwrite_fully(fd, content, 0, reached)) return failed(errno, reached);
  // Synced before anything is cut: a late failure then still has the old
  // tail in the file to put back.
  if (!sync_late(fd, late)) return failed(errno, new_size);
  if (new_size < old_size) {
    if (::ftruncate(fd, new_size) != 0) return failed(errno, new_size);
    if (!sync_late(fd, late)) return failed(errno, old_size);
  }
  return {};
}

tl::expected<OverwriteTarget, int> open_for_overwrite(const std::function<int(int flags, mode_t mode)>& open) {
  // Read and write, so the bytes written over can be kept aside; write only
  // for a file the user may write but not read.
  const auto read_write = [&](int extra) {
    int fd = open(O_RDWR | extra, 0666);
    if (fd < 0 && errno == EACCES) fd = open(O_WRONLY | extra, 0666);
    return fd;
  };
  int fd = read_write(0);
  if (fd >= 0) return OverwriteTarget{UniqueFd(fd), false};
  if (errno != ENOENT) return tl::make_unexpected(errno);
  fd = open(O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) return OverwriteTarget{UniqueFd(fd), true};
  if (errno != EEXIST) return tl::make_unexpected(errno);
  // A link at the name that leads nowhere yet (or a file that came
  // meanwhile): made where the link leads, as any open would.
  fd = read_write(O_CREAT);
  if (fd < 0) return tl::make_unexpected(errno);
  return OverwriteTarget{UniqueFd(fd), false};
}

}  // namespace support
