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
};

/// Replaces what the open regular file `fd` holds with `content`, through
/// the same inode. The room for the new content is reserved before a byte of
/// the old is touched; where the file system cannot reserve it, or a write
/// fails all the same, the bytes overwritten are put back and the old size
/// restored. `fd` must be open for reading too, unless the file system can
/// reserve (then a failed write after it cannot be undone). The descriptor
/// stays the caller's to close; on a file system that reports a failed write
/// only when the data leaves (NFS, SMB, FUSE) the content is synced first,
/// while it can still be undone.
tl::expected<void, OverwriteFailure> overwrite_open_file(int fd, std::string_view content);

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
