#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where the memory file of a workspace lies, and whether a path stays in a
// folder once its links are followed: what both the settings loader and the
// untrusted key list ask of `autoMemoryDirectory`.
namespace runtime {

/// The memory file an `autoMemoryDirectory` value names for `working_dir`:
/// a value whose last component has an extension (a dot after its first
/// character) is the file itself, any other value a folder holding
/// `MEMORY.md`; relative values are taken from `working_dir`. No value (or
/// a blank one) gives `working_dir/MEMORY.md`.
std::filesystem::path memory_file_location(const std::filesystem::path& working_dir,
                                           const std::optional<std::string>& directory);

/// Whether `path`, with every link in it followed, lies inside `folder`
/// (links in `folder` followed too). Parts that do not exist yet are taken
/// as written, `..` included. Only a path written beneath `folder` (or its
/// real path) can: nothing outside is looked at to decide.
bool stays_within(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace runtime
