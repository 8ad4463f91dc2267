#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// Directory reading for the search tools: one pass over the entries with the
// type the file system reports, so that walking a tree needs no stat call per
// file.
namespace runtime {

enum class EntryType { directory, regular, symlink, other };

struct DirEntry {
  std::string name;
  EntryType type = EntryType::other;
};

/// The entries of `dir` other than "." and "..", in the order the file system
/// returns them, without following symbolic links. Fails with the errno of
/// the failed open, read or lstat.
tl::expected<std::vector<DirEntry>, int> list_directory(const std::string& dir);

/// The same for the folder open at `dir`, read through a copy of the
/// descriptor, so `dir` stays open and usable.
tl::expected<std::vector<DirEntry>, int> list_directory(int dir);

/// The engine's own folder in a workspace. Its `sessions` and `exports`
/// hold saved conversations, each one line that carries every earlier
/// result: a search that read them would answer with whole conversations,
/// earlier searches' results inside, and grow with every search. So the
/// walks of the searches leave those two out of every engine folder they
/// meet (the root's, one the root is, one further down or in a workspace
/// below a root above it); a search rooted in one of them (the model asked
/// for it by name) reads it.
inline constexpr std::string_view kEngineFolder = ".tarvik";

/// The folders within an engine folder that walks leave out.
inline constexpr std::array<std::string_view, 2> kLeftOutOfSearches = {"sessions", "exports"};

inline bool left_out_of_searches(std::string_view name) {
  return std::find(kLeftOutOfSearches.begin(), kLeftOutOfSearches.end(), name) != kLeftOutOfSearches.end();
}

/// Opens `relative` (names joined by "/", no "." or "..") beneath the folder
/// `dir` with `flags`, following no link on the way: whatever is renamed
/// meanwhile, what is opened lies beneath `dir`. A path longer than the
/// kernel takes at once is opened a piece at a time, at most two
/// descriptors open at any moment. Returns the descriptor, or -1 with errno
/// set (ELOOP for a link on the way).
int open_beneath_no_links(int dir, std::string_view relative, int flags);

/// Whether `path`, as a walk names its start, is an engine folder: its last
/// name (after any "/" or "." ends) is `kEngineFolder`.
bool is_engine_folder(std::string_view path);

/// `dir` + "/" + `name`, without doubling a "/" that ends `dir`.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace runtime
