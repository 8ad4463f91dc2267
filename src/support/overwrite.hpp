#pragma once

#include <sys/types.h>

#include <functional>
#include <string_view>

#include <tl/expected.hpp>

#include "support/fd.hpp"

namespace support {

/// Why `overwrite_open_file` failed: the errno, and whether the file holds
/// what it held before (false only when putting the old bytes back failed).
struct OverwriteFailure {
  int code = 0;
  bool unchanged = true;
  /// Said instead of the errno's text where the refusal is this routine's
  /// own, not the system's.
  std::string_view reason;
};

/// Replaces what the open regular file `fd` holds with `content`, through
/// the same inode. A content longer than the file-size limit (RLIMIT_FSIZE)
/// is refused with EFBIG before anything is done; the process must ignore
/// SIGXFSZ, so that a limit met all the same is an error. The room for the
/// new content is reserved before a byte of the old is touched; where the
/// file system cannot reserve it, or a write fails all the same, the bytes
/// overwritten are put back and the old size restored, and the blocks the
/// reservation or the write took (past the old end, in the file's holes)
/// are given back. `fd` must be open for reading too, unless the file system
/// can reserve (then a failed write after it cannot be undone). The
/// descriptor stays the caller's to close; on a file system that reports a
/// failed write only when the data leaves (NFS, SMB, FUSE) the content is
/// synced before the old tail is cut, while it can still be undone.
/// `open_folder`, where given, opens the folder that holds the file (the
/// caller's own way to it): where the disk is tight the room is tried there
/// first, in a file with no name.
tl::expected<void, OverwriteFailure> overwrite_open_file(int fd, std::string_view content,
                                                         const std::function<UniqueFd()>& open_folder = {});

/// For tests only: ways to reach what a real disk reaches rarely.
struct OverwriteSeams {
  /// When set, every file counts as lying on a file system that reports
  /// failures late, and this stands in for its fsync.
  int (*late_sync)(int fd) = nullptr;
  /// The room is reserved without first asking whether there is enough,
  /// as when a quota or another writer takes it meanwhile.
  bool reserve_unasked = false;
  /// When set, stands in for the reservation of the room tried beside the
  /// file where the disk is tight (as a quota that refuses it would).
  int (*reserve_beside)(int fd, off_t bytes) = nullptr;
};
extern OverwriteSeams overwrite_seams_for_testing;

/// A file opened to be written over in place.
struct OverwriteTarget {
  UniqueFd fd;
  bool created = false;  // made by this open, at the name itself
};

/// Opens a file to be written over: `open(flags, mode)` is the caller's open
/// (answering -1 with errno set), given O_RDWR, or O_WRONLY when the file
/// may not be read, with O_CREAT | O_EXCL where nothing is there yet, so a
/// file the write made can be taken away again if the write fails.
tl::expected<OverwriteTarget, int> open_for_overwrite(const std::function<int(int flags, mode_t mode)>& open);

}  // namespace support
