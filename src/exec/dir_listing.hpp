#pragma once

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

/// `dir` + "/" + `name`, without doubling a "/" that ends `dir`.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace runtime
