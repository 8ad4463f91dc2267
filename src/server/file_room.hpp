#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/server_store.hpp"

// A hosted turn's file tools write the tenant's workspace: what a call
// may add to the disk is asked of the tenant's quota, its part of the disk
// and the floor before the call runs, so a call refused for room touches
// nothing.
namespace server {

/// What a `write_file` or `edit_file` call may add to the disk at `path`
/// beneath `workspace` (looked at as the tool will open it): each folder
/// it makes on the way (a block and an inode), the file's inode when it is
/// new, and the blocks its new content fills beyond those the file holds.
/// Nothing for any other tool, or a call that keeps or shrinks the file.
server_store::DiskUse file_tool_use(std::string_view tool, const nlohmann::json& input,
                                    const std::filesystem::path& workspace, const std::filesystem::path& path,
                                    const server_store::DiskSpace& units);

/// Asks `user`'s room for the call (through the table of writing tools):
/// the room let in, to be held while the call runs and given back when it
/// fails, or the refusal's text.
tl::expected<server_store::RoomGrant, std::string> ask_file_write(const server_store::ServerStore& store, std::string_view user,
                                             std::string_view tool, const nlohmann::json& input,
                                             const std::filesystem::path& workspace,
                                             const std::filesystem::path& path);

/// Asks `user`'s room for the folders a hosted turn's folder (`cwd` beneath
/// the tenant's workspace under `config_home`, as the turn makes it) would
/// create, the workspace's own included; the refusal's text, or none when
/// the turn may make them.
std::optional<std::string> refuse_turn_folder(const server_store::ServerStore& store,
                                              const std::filesystem::path& config_home, std::string_view user,
                                              std::string_view cwd);

}  // namespace server
