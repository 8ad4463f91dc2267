#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/fd.hpp"
#include "support/files.hpp"

namespace support {

/// How a path is resolved beneath a folder. `Auto` asks the kernel
/// (openat2 with RESOLVE_BENEATH) and walks the path itself, one component
/// at a time from the folder's descriptor, where the kernel can't; the other
/// two pin one way, for tests.
enum class BeneathResolve { Auto, Kernel, Walk };

/// The errno of a path that leads out of the folder it is resolved beneath
/// (through `..`, an absolute path or a link), as the kernel reports it.
inline constexpr int kLeavesFolder = EXDEV;

/// Opens `path` (relative; an absolute path is refused) beneath the folder
/// `root_fd` names: no component, link or `..` may leave that folder, and
/// links that stay inside are followed, the last one too unless `flags`
/// holds O_NOFOLLOW. Returns the descriptor or the errno.
tl::expected<UniqueFd, int> open_beneath(int root_fd, const std::filesystem::path& path, int flags,
                                         mode_t mode = 0, BeneathResolve how = BeneathResolve::Auto);

/// The link `name` in `dir` names (`AT_FDCWD`: a path), or the errno.
tl::expected<std::string, int> read_link_at(int dir, const std::string& name);

/// The kernel's name for the process's working directory (getcwd), or the
/// errno: ENOENT once it was deleted or lies outside the process's root.
tl::expected<std::filesystem::path, int> kernel_working_name();

/// Where `Beneath::open_working_directory` reads the folder's name from.
using WorkingNameReader = std::function<tl::expected<std::filesystem::path, int>()>;

/// One entry of a folder listed beneath a root.
struct BeneathEntry {
  std::string name;
  bool directory = false;  // a folder itself, not a link to one
  bool link = false;
};

/// Identity of a file, to visit each folder of a walk once.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

/// A folder that files are read, written and deleted beneath because a
/// workspace holds them. It holds the folder's descriptor from the moment it
/// is opened, and every operation opens its path from that descriptor at the
/// moment of use and works on what it opened, so a link swapped in after any
/// check leads nowhere outside. A path that would leave the folder fails with
/// code `kLeavesFolder` and a message saying so.
///
/// Paths may be given relative to the folder or absolute; an absolute path is
/// taken only when it lies lexically beneath the folder's own path.
class Beneath {
 public:
  /// Opens `root` itself (following links in its own path: the caller chose
  /// it) as the folder everything else is resolved beneath.
  static tl::expected<Beneath, IoError> open(const std::filesystem::path& root,
                                             BeneathResolve how = BeneathResolve::Auto);

  /// The folder this process works in, opened as "." (the folder itself,
  /// whatever its name leads to by now) and named by a name that was seen
  /// to lead to that very folder: `preferred` (the name the user's shell
  /// gave it) when it is the folder's own name at some moment, else the
  /// name `read_name` (the kernel) gives it. A few looks at the name at
  /// most, none of them waiting. An error that says why no name will do:
  /// the folder was deleted ("is gone"), its name cannot be opened or leads
  /// to another folder each time it is looked at ("cannot be reached by its
  /// name", with the system's reason), or the looks disagree ("is being
  /// moved": another process keeps moving it).
  static tl::expected<Beneath, IoError> open_working_directory(const std::optional<std::filesystem::path>& preferred,
                                                               const WorkingNameReader& read_name = kernel_working_name);

  const std::filesystem::path& root() const { return root_; }
  int fd() const { return fd_.get(); }

  /// `path` relative to the root, or nullopt when it is absolute and not
  /// lexically beneath the root, or climbs out of it with `..`.
  std::optional<std::filesystem::path> relative(const std::filesystem::path& path) const;

  /// Opens `path` beneath the root with `flags` (O_CLOEXEC is added).
  tl::expected<UniqueFd, IoError> open_file(const std::filesystem::path& path, int flags,
                                            mode_t mode = 0) const;

  /// The regular file at `path` opened for reading, found without waiting
  /// on a pipe or taking a terminal; nullopt when it does not exist, and
  /// anything but a regular file an error. For a reader that takes the file
  /// as a stream rather than whole.
  tl::expected<std::optional<UniqueFd>, IoError> open_regular(const std::filesystem::path& path) const;

  /// The whole regular file; nullopt when it does not exist. Anything but a
  /// regular file is an error, found without waiting on it; a file larger
  /// than `max_bytes` is an error, never a partial read.
  tl::expected<std::optional<std::string>, IoError> read(const std::filesystem::path& path,
                                                         std::size_t max_bytes = 64u << 20) const;

  /// At most `max_bytes` of the regular file and whether more was left.
  struct Prefix {
    std::string bytes;
    bool truncated = false;
  };
  tl::expected<std::optional<Prefix>, IoError> read_prefix(const std::filesystem::path& path,
                                                          std::size_t max_bytes) const;

  /// Replaces the file at `path` with `content` as `write_file_atomic` does,
  /// staged in and renamed within the folder that holds it, opened beneath
  /// the root. A link at `path` itself is replaced, never followed.
  tl::expected<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view content,
                                           const AtomicWriteOptions& options = {}) const;
  tl::expected<void, IoError> write_atomic(const std::filesystem::path& path, const BodySource& content,
                                           const AtomicWriteOptions& options = {}) const;

  /// Removes what atomic writes of `path` that were killed left beside it:
  /// regular files named `.<name>.tmp.` and a staging suffix (the twelve
  /// hex digits `write_atomic` gives, or the six letters and digits
  /// `write_file_atomic` gives) last written before `before`. A write still
  /// going wrote its own staging file later, and it is left alone. How many
  /// were removed; none when the folder is not there.
  tl::expected<std::size_t, IoError> remove_stale_staging(const std::filesystem::path& path,
                                                          std::chrono::system_clock::time_point before) const;

  /// Writes `content` over the regular file `path` in place, as
  /// `write_file_in_place` does (links that stay beneath the root are
  /// followed, so the file keeps its inode and mode; created 0666 before
  /// the umask when missing; a failed write leaves it as it was).
  tl::expected<void, IoError> write_in_place(const std::filesystem::path& path, std::string_view content) const;

  /// Creates `path` with `mode` and `content`, which appears whole or not at
  /// all, in the folder that holds it opened beneath the root; false when
  /// anything (a link included) is already there.
  tl::expected<bool, IoError> create_exclusive(const std::filesystem::path& path, std::string_view content,
                                               mode_t mode = 0600) const;

  /// Where `path` leads beneath the root, relative to it, with every link on
  /// the way followed: the file a link that stays inside names. `path`
  /// itself (made relative) when nothing is there to follow; an error when
  /// the way leads out.
  tl::expected<std::filesystem::path, IoError> target(const std::filesystem::path& path) const;

  /// A copy of the folder's own descriptor, for a program that is to work
  /// in this very folder (`Command::folder`).
  tl::expected<UniqueFd, IoError> descriptor() const;

  /// The folder `path` opened beneath the root, as a folder of its own: what
  /// is done through it stays inside that folder, whatever is swapped in
  /// above it later.
  tl::expected<Beneath, IoError> folder(const std::filesystem::path& path) const;

  /// The folder `name` (one name, directly in the root) as a folder of its
  /// own, never reached through a link: a link at that name, wherever it
  /// leads, is refused (ENOTDIR), as is anything else that is no folder.
  /// With `make`, made first with that mode when missing.
  tl::expected<Beneath, IoError> child(std::string_view name, std::optional<mode_t> make = std::nullopt) const;

  /// Creates the folder `path` and its missing parents beneath the root.
  tl::expected<void, IoError> create_directories(const std::filesystem::path& path,
                                                 mode_t mode = 0755) const;

  /// Removes the file, link or whole folder at `path`; a link is removed,
  /// never what it names. False when nothing was there.
  tl::expected<bool, IoError> remove(const std::filesystem::path& path) const;

  /// The entries of the folder at `path`, unsorted; nullopt when missing.
  tl::expected<std::optional<std::vector<BeneathEntry>>, IoError> list(
      const std::filesystem::path& path) const;

  /// The identity of what `path` names beneath the root (links followed).
  tl::expected<std::optional<FileIdentity>, IoError> identity(const std::filesystem::path& path) const;

  /// What `path` names beneath the root (links followed): its identity and
  /// whether it is a folder; nullopt when missing.
  struct Kind {
    FileIdentity identity;
    bool directory = false;
  };
  tl::expected<std::optional<Kind>, IoError> kind(const std::filesystem::path& path) const;

 private:
  Beneath(std::filesystem::path root, UniqueFd fd, BeneathResolve how)
      : root_(std::move(root)), fd_(std::move(fd)), how_(how) {}

  // The containing folder of `path`, opened beneath the root, and the last
  // component's name; the root itself has no such pair.
  tl::expected<std::pair<UniqueFd, std::string>, IoError> open_parent(const std::filesystem::path& path,
                                                                      std::string_view op) const;
  IoError error(std::string_view op, const std::filesystem::path& path, int code) const;

  std::filesystem::path root_;
  UniqueFd fd_;
  BeneathResolve how_ = BeneathResolve::Auto;
};

/// The folder a turn holds: its workspace, checked and opened once when the
/// turn started. While one is held (on the thread, else for the whole
/// process), `Beneath::open` of its path is answered from the held
/// descriptor, never by the name again: a folder swapped for a link after
/// the turn started leads nowhere else, and what lies beneath it is reached
/// through the door so opened. Only the folder's own path is taken so: a
/// place below it that a caller names by path (the user's configuration
/// home in a workspace that is HOME, say) is opened as before. None: every
/// path is opened by its name.
std::shared_ptr<const Beneath> held_folder();

/// Holds `folder` on this thread (none: the process's, if any, applies
/// again). The execution context of a turn sets it as it is entered.
void hold_folder_on_thread(std::shared_ptr<const Beneath> folder);

/// Holds `folder` for the whole process: a front end's workspace, opened
/// once at its start.
void hold_process_folder(std::shared_ptr<const Beneath> folder);

/// The folder held for the whole process (see `hold_process_folder`), whatever
/// this thread holds; none when the process holds none.
std::shared_ptr<const Beneath> process_held_folder();

/// Whether the folder `fd` names was deleted (no name leads to it any more).
bool folder_deleted(int fd);

/// The held folder when `path` (absolute) names it, lexically; none else.
std::shared_ptr<const Beneath> held_folder_at(const std::filesystem::path& path);

/// A descriptor of the folder `path` names: the held one when `path` names
/// it (see `held_folder_at`), a folder opened beneath the held one when
/// `path` lies in it (no link leading out), else `path` opened by its name.
/// For a program started in that folder (`Command::folder`) or a sandbox
/// binding it.
tl::expected<UniqueFd, IoError> folder_descriptor(const std::filesystem::path& path);

/// The regular file `path` (relative to `root`, or absolute beneath it)
/// read through a door opened on `root` for this one read; nullopt when it
/// is missing, as `Beneath::read`. A path leading out fails with
/// `kLeavesFolder`.
tl::expected<std::optional<std::string>, IoError> read_file_beneath(const std::filesystem::path& root,
                                                                    const std::filesystem::path& path,
                                                                    std::size_t max_bytes = 64u << 20);

/// At most `max_bytes` of the regular file `path`, opened by that name
/// (links followed, wherever they lead: a file of the user's own, not a
/// workspace's), as `Beneath::read_prefix` reads one: nullopt when it is
/// missing; anything but a regular file is an error, found without waiting
/// on it.
tl::expected<std::optional<Beneath::Prefix>, IoError> read_prefix_by_name(const std::filesystem::path& path,
                                                                          std::size_t max_bytes);

/// What `error` says of `path` without naming it again, for a line that
/// names it already: its message past "<path>: ", else the system's text
/// for its errno, else the message whole.
std::string skip_reason(const IoError& error, const std::filesystem::path& path);

/// "[<area>] skipped <path>: <why>" on standard error, once per process
/// for each line (past a few thousand lines it starts over). The
/// path and the reason name a workspace's files, so their controls are
/// stripped.
void report_skipped(std::string_view area, const std::filesystem::path& path, std::string_view why);

/// "[<area>] <what>" on standard error, once per process as `report_skipped`
/// says its lines (the two share what was said): for a line about a file a
/// start reads for several ends, said once a start. Controls are stripped.
void report_once(std::string_view area, std::string_view what);

/// `report_skipped` of a refusal by a door on `root`: a path leading out is
/// said as "a link out of <root>", anything else by `skip_reason`.
void report_refused(std::string_view area, const std::filesystem::path& path, const std::filesystem::path& root,
                    const IoError& error);

}  // namespace support
