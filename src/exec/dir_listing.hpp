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
/// walks of the searches leave those two out of the folder they search; a
/// search rooted in one of them (the model asked for it by name) reads it.
inline constexpr std::string_view kEngineFolder = ".tarvik";

/// The folders within the search root's `kEngineFolder` left out of the walk.
inline constexpr std::array<std::string_view, 2> kLeftOutOfSearches = {"sessions", "exports"};

inline bool left_out_of_searches(std::string_view name) {
  return std::find(kLeftOutOfSearches.begin(), kLeftOutOfSearches.end(), name) != kLeftOutOfSearches.end();
}

/// `dir` + "/" + `name`, without doubling a "/" that ends `dir`.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace runtime
