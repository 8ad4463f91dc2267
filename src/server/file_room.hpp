#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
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

/// The lock every create in `user`'s folders takes from its ask to its
/// write (the file tools, the turn's folder, the memory file), so what an
/// ask looked at is what its write finds. One per tenant that wrote since
/// the start, never freed.
std::mutex& tenant_write_lock(std::string_view user);

/// The door a hosted turn's own writes pass (the memory file: see
/// `runtime::HostedExecutionContext::create_door`): under the tenant's
/// lock, asks `user`'s room as the writers' table's `writer` for a file of
/// `bytes` at `path` beneath `workspace` (the folders on its way, its inode
/// when new, the blocks it adds), then runs `write`, giving that room back
/// when it fails. The refusal's or the failure's text; none when written.
/// A path that leads out of `workspace` is refused.
std::optional<std::string> create_file_through_door(const server_store::ServerStore& store, std::string_view user,
                                                    std::string_view writer, const std::filesystem::path& workspace,
                                                    const std::filesystem::path& path, std::uint64_t bytes,
                                                    const std::function<std::optional<std::string>()>& write);

}  // namespace server
