#include "support/overwrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace support {

namespace {

// Writes all of `data` from `offset` on. False with errno set.
bool pwrite_fully(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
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

// Whether the file lies on a file system that reports a failed write only
// when the data leaves for the server (at close or sync), by which time the
// old bytes are gone unless they are put back through this descriptor.
bool reports_failures_late(int fd) {
  constexpr long kNfs = 0x6969;
  constexpr long kCifs = 0xFF534D42;
  constexpr long kSmb2 = 0xFE534D42;
  constexpr long kFuse = 0x65735546;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  const long type = static_cast<long>(fs.f_type);
  return type == kNfs || type == kCifs || type == kSmb2 || type == kFuse;
}

bool sync_late(int fd, bool late) {
  if (!late || ::fsync(fd) == 0) return true;
  // A file system that has nothing to sync says so; that is no failure.
  return errno == EINVAL || errno == ENOSYS;
}

}  // namespace

tl::expected<void, OverwriteFailure> overwrite_open_file(int fd, std::string_view content) {
  const auto untouched = [](int code) { return tl::make_unexpected(OverwriteFailure{code, true}); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return untouched(errno);
  const off_t old_size = st.st_size;
  const off_t new_size = static_cast<off_t>(content.size());

  // The room first: a full disk or a quota is found before the old content
  // is touched. This also fills the holes of a sparse file, which writing
  // over would otherwise need room for.
  // What was reserved past the old end, given back when the write is undone.
  const auto give_back = [&] {
    if (new_size > old_size) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, old_size, new_size - old_size);
  };
  bool reserved = false;
  if (new_size > 0) {
    int done = 0;
    do {
      done = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, new_size);
    } while (done != 0 && errno == EINTR);
    if (done == 0) {
      reserved = true;
    } else if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
      // Some file systems (ext4) keep the blocks they got before running out.
      const int code = errno;
      give_back();
      return untouched(code);
    }
    // Anything else (EOPNOTSUPP on NFSv3 or ramfs, say): no reservation, and
    // the bytes kept aside below are what a failure falls back on.
  }
  const auto release = [&] {
    if (reserved) give_back();
  };

  // The bytes the new content lands on, kept aside even when the room was
  // reserved: a copy-on-write file system (btrfs) needs fresh room for every
  // overwrite, and a disk may fail halfway. What lies past them is never
  // touched before the write is whole.
  const int mode = ::fcntl(fd, F_GETFL);
  const bool readable = mode >= 0 && (mode & O_ACCMODE) == O_RDWR;
  std::string kept;
  if (readable) {
    if (!pread_prefix(fd, static_cast<std::size_t>(std::min(old_size, new_size)), kept)) {
      const int code = errno;
      release();
      return untouched(code);
    }
  } else if (!reserved && old_size > 0) {
    // Neither room nor a way back: the old content stays.
    return untouched(EACCES);
  }

  const bool late = reports_failures_late(fd);
  const bool can_put_back = readable || old_size == 0;
  const auto put_back = [&](int code) {
    const bool restored = can_put_back && pwrite_fully(fd, kept, 0) && ::ftruncate(fd, old_size) == 0 && sync_late(fd, late);
    release();
    return tl::make_unexpected(OverwriteFailure{code, restored});
  };
  if (!pwrite_fully(fd, content, 0)) return put_back(errno);
  if (new_size < old_size && ::ftruncate(fd, new_size) != 0) return put_back(errno);
  if (!sync_late(fd, late)) return put_back(errno);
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
