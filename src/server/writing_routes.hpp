#pragma once

#include <span>
#include <string_view>

#include "store/server_store.hpp"

// Every route and tool by which a client makes the server write for a
// tenant, with how that write is held to the tenant's quota and the disk's
// floor. A route that writes is added here with its class; the route
// table's own list is checked against this one, so no writing route goes
// without a class.
namespace server {

enum class QuotaClass {
  /// Stores or grows session rows (a new session, a message, a chat, a
  /// skill run, the turn's outcome): the store checks the tenant's quota
  /// and the floor under its writer, for the row's bytes, before the write.
  kSessionRows,
  /// Starts a turn as kSessionRows and runs tools that write the tenant's
  /// workspace files (see `writing_tools`): what a call makes on disk is
  /// asked of the tenant's quota, its part of the disk and the floor.
  kTurn,
  /// Unpacks a skill into files kept beside the store (every private
  /// version is kept): what it makes on disk (every file's blocks, every
  /// folder, an inode each) is asked of the tenant's quota, its part of the
  /// disk and the floor before any of it is written.
  kSkillFiles,
  /// Writes one record of bounded size a tenant has at most one of (its
  /// key, its credential): the floor only.
  kBoundedRecord,
  /// Writes nothing to disk: changes what the process holds (a cancel, a
  /// permission mode, an answer to a question), or asks an outside service.
  kNothingStored,
};

struct WritingRoute {
  std::string_view method;
  std::string_view pattern;  // as the route table adds it
  QuotaClass quota;
};

/// A tool a turn runs that writes the tenant's files, and how its writes
/// are held.
struct WritingTool {
  std::string_view name;
  /// True: what a call makes on disk is asked of the quota, the tenant's
  /// part and the floor before it runs. False: what it writes is only seen at the next measure
  /// of the tenant's folders (a command's files).
  bool checked_before;
};

/// Something that creates in a hosted tenant's folders (its workspace, its
/// uploaded skills), and the ask it passes first. The writers' table is the
/// one list of who may create there: every create asks by its writer's
/// name, and a name not in the table is refused.
struct TenantWriter {
  std::string_view name;     // as the writer names itself when it asks
  std::string_view creates;  // what it makes there
  QuotaClass ask;            // how its room is asked: kTurn or kSkillFiles
};

/// Methods that may write: POST, PUT and PATCH. A DELETE frees room and is
/// never refused for want of it.
bool is_writing_method(std::string_view method);

std::span<const WritingRoute> writing_routes();
std::span<const WritingTool> writing_tools();
std::span<const TenantWriter> tenant_writers();

/// The route's row; none when `method` on `pattern` has none.
const WritingRoute* find_writing_route(std::string_view method, std::string_view pattern);

/// The one place a writer outside the store asks for the room its write
/// takes, by its row here: a tenant's files (kSkillFiles, kTurn) are asked
/// of its quota, its part of the disk and the floor; a bounded record of
/// the floor only. A route without a row, or one whose row says it stores
/// nothing, has no room to ask: refused, a fault of this build. The grant
/// keeps the room counted against the disk until the write is done.
server_store::Result<server_store::RoomGrant> ask_route_room(const server_store::ServerStore& store, std::string_view method,
                                          std::string_view pattern, std::string_view user,
                                          const server_store::DiskUse& use);
/// Asks `user`'s room for what `writer` creates, by its row in the
/// writers' table; a writer without a row is refused, a fault of this
/// build.
server_store::Result<server_store::RoomGrant> ask_writer_room(const server_store::ServerStore& store, std::string_view writer,
                                           std::string_view user, const server_store::DiskUse& use);
/// As ask_route_room for a tool a turn runs: a tool checked before it runs
/// asks as a turn does; any other (unlisted, or seen only at the next
/// measure) has no room to ask.
server_store::Result<server_store::RoomGrant> ask_tool_room(const server_store::ServerStore& store, std::string_view tool,
                                         std::string_view user, const server_store::DiskUse& use);

}  // namespace server
