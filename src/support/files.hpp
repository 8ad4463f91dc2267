#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/body_source.hpp"

namespace support {

/// What a write in place that failed once under way left of the file.
enum class LeftFile {
  unsaid,        // the failure came before the file was opened, or is not a write's
  unchanged,     // the file's bytes and size are as they were (or it is gone again)
  not_restored,  // putting the old bytes back failed too
};

/// A failed file operation: the operation, the path and the system's reason,
/// e.g. "write /home/u/.tarvik/settings.json: No space left on device".
struct IoError {
  std::string message;
  int code = 0;  // errno, 0 when not from the system
  LeftFile left = LeftFile::unsaid;  // said at the end of `message` too
};

/// What `left` says after the reason: "; the file was left unchanged", or
/// empty when unsaid.
std::string_view left_file_text(LeftFile left);

/// The whole file as bytes; std::nullopt when it does not exist (ENOENT or
/// ENOTDIR). A file larger than `max_bytes` is an error, never a partial read.
tl::expected<std::optional<std::string>, IoError> read_file(
    const std::filesystem::path& path, std::size_t max_bytes = 64u << 20);

/// The same for a file the engine reads as configuration or state: anything
/// at `path` that is not a regular file (a named pipe, a device, a socket) is
/// the error "read <path>: not a regular file", found without waiting on it;
/// a directory is the same error as from `read_file`.
tl::expected<std::optional<std::string>, IoError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes = 64u << 20);

struct AtomicWriteOptions {
  /// Mode of the new file. When unset, an existing file's mode is kept and a
  /// new file gets 0644 (before the umask).
  std::optional<mode_t> mode;
  /// Create missing parent directories (mode 0755 before the umask).
  bool create_parents = true;
};

/// Replaces `path` with `content` so that readers see either the old or the
/// new file, never a mix: a unique temp file in the same directory, written,
/// fsynced and renamed over the target. On failure the old file is left as
/// it was and the temp file is removed.
tl::expected<void, IoError> write_file_atomic(const std::filesystem::path& path,
                                              std::string_view content,
                                              const AtomicWriteOptions& options = {});
/// The same with content written as it is read out (a session whose tool
/// answers are megabytes is never held as one text).
tl::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, const BodySource& content,
                                              const AtomicWriteOptions& options = {});

/// Writes `content` over `path` in place: through the same inode (created
/// with mode 0666 before the umask when absent), so hard links, owner, mode
/// and ACLs stay as they were. A reader may see a partly written file; files
/// the engine owns use write_file_atomic instead. A write that fails (a full
/// disk, a quota) leaves the file as it was, or a file it created removed,
/// and says so in the error's `left`. Anything but a regular file (a pipe, a
/// device, a socket) is refused without waiting, with code 0 and "not a
/// regular file"; otherwise the error's `code` is the errno.
tl::expected<void, IoError> write_file_in_place(const std::filesystem::path& path, std::string_view content);

/// Creates `path` exclusively (never through a symlink) with `mode` from the
/// start and `content`, which appears whole or not at all (it is written
/// under a temporary name first). Returns false when the file already exists.
tl::expected<bool, IoError> create_file_exclusive(const std::filesystem::path& path,
                                                  std::string_view content, mode_t mode = 0600);

/// Whether `path`, with every link on the way resolved, lies at or below
/// `root`, likewise resolved. False when either cannot be resolved (a
/// missing file, a dangling link). For files that must be read within the
/// folder they were found in: a link leading out of it is refused.
bool resolves_within(const std::filesystem::path& path, const std::filesystem::path& root);

/// A fresh private directory (mode 0700) under the system temp directory
/// ($TMPDIR or /tmp), named "<prefix>-XXXXXX".
tl::expected<std::filesystem::path, IoError> make_private_temp_dir(std::string_view prefix);

/// Creates `path` and its missing parents, each new folder with mode 0700
/// from the start (no moment when another local user could enter it);
/// folders that exist are left as they are. Fails when a component is not a
/// directory or cannot be made.
tl::expected<void, IoError> create_private_directories(const std::filesystem::path& path);

/// `create_private_directories`, then the folder itself set to 0700 even
/// when it existed (never through a link to elsewhere).
tl::expected<void, IoError> ensure_private_directory(const std::filesystem::path& path);

/// A private temp directory removed with everything in it on destruction.
class TempDir {
 public:
  /// Aborts the caller's work with an IoError when the directory can't be made.
  static tl::expected<TempDir, IoError> create(std::string_view prefix = "tarvik");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

/// "<op> <path>: <strerror(code)>".
IoError io_error(std::string_view op, const std::filesystem::path& path, int code);


/// The system's own text of `error` without the operation and path, "No such
/// file or directory (os error 2)", as the tools report it, followed by what
/// a failed write in place left; the message as it is when the error did
/// not come from the system.
std::string os_error_text(const IoError& error);

}  // namespace support
