#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/files.hpp"
#include "support/fd.hpp"

namespace support {

/// Watches the names that lead from "/" to a folder held open, for a program
/// that names the folder again itself: started in the folder by its
/// descriptor, git still reads the folder's name and changes into the work
/// tree by that name as it starts. While the watch says `held`, every name on
/// the way led to the same folders the whole time, so whatever the program
/// found by name was the held folder; once a name on the way was renamed,
/// created or deleted (the folder exchanged for a link, a parent swapped),
/// what it did may have been done elsewhere.
///
/// The watch starts from the name the kernel gives the folder now, the name
/// such a program reads; only events on the names of that way count, so
/// work elsewhere in a busy parent folder does not.
class NameWatch {
 public:
  /// Watches the way to the folder `folder_fd` names. Fails with `EAGAIN`
  /// when the way changed while it was being watched (the folder is being
  /// moved: try again), `ENOENT` when the folder was deleted, and the
  /// system's error when the names cannot be watched (no inotify left).
  static tl::expected<NameWatch, IoError> start(int folder_fd);

  NameWatch(NameWatch&&) noexcept = default;
  NameWatch& operator=(NameWatch&&) noexcept = default;

  /// The name the folder had when the watch started.
  const std::filesystem::path& name() const { return name_; }

  /// Whether no name on the way changed since `start`. Once false, false.
  bool held();

 private:
  NameWatch() = default;

  std::filesystem::path name_;
  UniqueFd inotify_;
  // The names of the way, each with the watch of the folder it lies in.
  std::vector<int> watches_;
  std::vector<std::string> names_;
  bool held_ = true;
};

}  // namespace support
