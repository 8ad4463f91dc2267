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

/// The lock every create in `user`'s folders takes from its ask until the
/// folders it asked for are made (the file tools, the turn's folder, the
/// memory file), so what an ask looked at is what it makes: the file's own
/// data, sync and rename go on outside it. One per tenant that wrote since
/// the start, never freed.
std::mutex& tenant_write_lock(std::string_view user);

/// The lock one file's tool writes of `user` hold from their ask to their end,
/// so two writes of one file never both judge it as it was before either:
/// `path` (absolute) is read as written, one spelling one lock. Writes of
/// other files, the same tenant's included, go on beside it (a few files
/// share each lock). Taken before the tenant's lock, never while holding it.
std::mutex& file_write_lock(std::string_view user, const std::filesystem::path& path);

/// Room let in for one file's write, with the folders on its way made.
class FileWriteRoom {
 public:
  FileWriteRoom() = default;
  FileWriteRoom(server_store::RoomGrant room, server_store::DiskUse made)
      : room_(std::move(room)), made_(made) {}
  /// The write failed: what it did not make goes back at once; the folders
  /// made for it stay counted, as they stay on the disk.
  void failed();
  const server_store::RoomGrant& room() const { return room_; }
  /// The folders made on the way.
  const server_store::DiskUse& made() const { return made_; }

 private:
  server_store::RoomGrant room_;
  server_store::DiskUse made_;
};

/// A `write_file` or `edit_file` call's room: under the tenant's lock, what
/// `file_tool_use` finds asked of `user`'s room through the table of
/// writing tools, and the folders missing on the way to the file made
/// (0777 before the umask, as the tool makes them), exactly those asked
/// for. The caller holds `file_write_lock` of the file across this and the
/// tool's run, and calls `failed` when the tool fails.
tl::expected<FileWriteRoom, std::string> admit_file_write(const server_store::ServerStore& store,
                                                         std::string_view user, std::string_view tool,
                                                         const nlohmann::json& input,
                                                         const std::filesystem::path& workspace,
                                                         const std::filesystem::path& path);

/// A hosted turn's `write_file` or `edit_file` call, as the turn runs it
/// (`input`'s "path" relative to `workspace`, or absolute): the file's
/// lock held from the ask to the end, so another write of that file (in
/// this batch or another turn) can't change what was judged; its room let
/// in and its folders made (`admit_file_write`); then `run`, the tool,
/// holding no lock of the tenant's, so the tenant's other files and
/// folders are made beside it. The room stays counted until `run` is done;
/// when it fails (false), all but the folders made goes back. The
/// refusal's text when the room is refused, `run` never called; else none.
std::optional<std::string> run_file_write(const server_store::ServerStore& store, std::string_view user,
                                          std::string_view tool, const nlohmann::json& input,
                                          const std::filesystem::path& workspace, const std::function<bool()>& run);

/// The door a hosted turn's own writes pass (the memory file: see
/// `runtime::HostedExecutionContext::create_door`): asks `user`'s room as
/// the writers' table's `writer` for a file of `bytes` at `path` beneath
/// `workspace` (the folders on its way, its inode when new, the blocks it
/// adds) and makes those folders under the tenant's lock, then runs `write`
/// holding no lock, so a tenant's turns that each write its memory file go
/// on side by side; when it fails, gives back all but the folders made.
/// Two such writes of one file each count what they saw it add, so the
/// figure may be over until the next measure, never under. The refusal's or
/// the failure's text; none when written. A path that leads out of
/// `workspace` is refused.
std::optional<std::string> create_file_through_door(const server_store::ServerStore& store, std::string_view user,
                                                    std::string_view writer, const std::filesystem::path& workspace,
                                                    const std::filesystem::path& path, std::uint64_t bytes,
                                                    const std::function<std::optional<std::string>()>& write);

}  // namespace server
