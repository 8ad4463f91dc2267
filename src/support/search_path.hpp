#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// Where the engine finds the programs it starts on its own account (git,
// gh, bwrap, a shell, the user's MCP servers and hooks). A relative entry of
// PATH (".", "bin", "./node_modules/.bin", an empty one) names a folder of
// whatever directory the program starts in, which is usually a workspace:
// a repository could put its own `git` there and have the engine run it.
// Only absolute entries count, for the engine's lookups and in the PATH its
// children are given.
namespace support {

/// The absolute folders of `path_value` (a PATH value), in order; relative
/// and empty entries are left out.
std::vector<std::filesystem::path> program_search_dirs(std::string_view path_value);

/// `path_value` with only its absolute entries, joined by ":"; empty when it
/// has none.
std::string absolute_search_path(std::string_view path_value);

/// The first regular, executable file `name` in the absolute folders of
/// `path_value`; else ENOENT, or EACCES when one was found but may not be
/// run.
tl::expected<std::filesystem::path, int> find_in_search_path(std::string_view name, std::string_view path_value);

}  // namespace support
