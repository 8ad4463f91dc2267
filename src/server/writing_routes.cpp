/*
 * Holds three constant tables that tie routes, tools and tenant-folder writers to a quota class,
 * and turns a lookup in them into a request for disk room. The three ask functions find a row by
 * exact text and end in one switch over its class, which either calls the store's `room_for` or
 * returns an error. A tool passes through two tables: its own row first, then the writer row of
 * the same name. The tables never change, so the code keeps no state between calls.
 */
#include "server/writing_routes.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace server {

namespace {

using Q = QuotaClass;

// Method and pattern together are the key. If a pair were listed twice, the lookup would take the
// first row and ignore the second.
constexpr WritingRoute kRoutes[] = {
    {"POST", "/users/register", Q::kBoundedRecord},
    {"POST", "/sessions", Q::kSessionRows},
    {"POST", "/sessions/{id}/message", Q::kTurn},
    {"POST", "/sessions/{id}/cancel", Q::kNothingStored},
    {"POST", "/sessions/{id}/permission-mode", Q::kNothingStored},
    {"POST", "/sessions/{id}/ask-user-response", Q::kNothingStored},
    {"POST", "/v1/chat", Q::kTurn},
    {"POST", "/v1/query", Q::kTurn},
    {"POST", "/v1/skills/execute", Q::kTurn},
    {"POST", "/v1/skills/{name}/run", Q::kTurn},
    {"POST", "/v1/skills/match", Q::kNothingStored},
    {"PUT", "/v1/skills/{name}", Q::kSkillFiles},
    {"PUT", "/me/providers/{provider}", Q::kBoundedRecord},
    {"PUT", "/me/providers/tarvik/preferred-source", Q::kBoundedRecord},
    {"POST", "/me/providers/{provider}/validate", Q::kNothingStored},
    {"POST", "/me/auth/otp/start", Q::kNothingStored},
    // Stores the account's credential and issues the tenant's key.
    {"POST", "/me/auth/otp/verify", Q::kBoundedRecord},
    {"POST", "/me/auth/logout", Q::kBoundedRecord},
};

// The file tools check the bytes a call adds before it runs; a command
// (or code run in the sandbox) writes what it writes, seen at the next
// measure of the tenant's folders.
constexpr WritingTool kTools[] = {
    {"write_file", true}, {"edit_file", true}, {"bash", false}, {"ExecuteCode", false}, {"execute_code", false},
};

// A tool marked true in `kTools` needs a row here under the identical name, since `ask_tool_room`
// passes its name on; without one its every ask is refused.
constexpr TenantWriter kWriters[] = {
    {"turn folder", "the tenant's workspace and each folder a session's cwd names beneath it", Q::kTurn},
    {"write_file", "the folders on the file's path, the file and the blocks its content adds", Q::kTurn},
    {"edit_file", "the blocks an edit adds to the file", Q::kTurn},
    {"memory", "the folders on the memory file's path, the file (MEMORY.md, or the one the workspace's settings "
               "name inside it) and the blocks it adds",
     Q::kTurn},
    {"skill upload", "the skill's and its version's folders, the staging folders, every file and folder of the "
                     "bundle and the manifest",
     Q::kSkillFiles},
};

}  // namespace

// The comparison is case-sensitive, so "post" is not a writing method.
bool is_writing_method(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// These spans view constant arrays of static lifetime, so callers may keep them.
std::span<const WritingRoute> writing_routes() { return kRoutes; }
std::span<const WritingTool> writing_tools() { return kTools; }
std::span<const TenantWriter> tenant_writers() { return kWriters; }

// `pattern` is the route's template, not a request's path: "/sessions/{id}/message" finds a row,
// "/sessions/42/message" gives null. The returned pointer stays valid for the life of the program.
const WritingRoute* find_writing_route(std::string_view method, std::string_view pattern) {
  const auto it = std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const WritingRoute& route) {
    return route.method == method && route.pattern == pattern;
  });
  return it == std::end(kRoutes) ? nullptr : &*it;
}

namespace {

// The message copies `what`, so the error may outlive the caller's string.
server_store::Result<server_store::RoomGrant> no_class(std::string_view what) {
  return tl::make_unexpected(server_store::Error{fmt::format("{} writes without a quota class", what)});
}

server_store::Result<server_store::RoomGrant> ask_as(QuotaClass quota, const server_store::ServerStore& store, std::string_view user,
                                  const server_store::DiskUse& use, std::string_view what) {
  switch (quota) {
    case Q::kSessionRows:
      // The store asks for its rows itself, under its writer.
      return no_class(what);
    case Q::kTurn:
    case Q::kSkillFiles:
      return store.room_for(user, use);
    // `user` is not passed on, so this ask names no tenant.
    case Q::kBoundedRecord:
      return store.room_for({}, use);
    case Q::kNothingStored:
      return no_class(what);
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new class is not handled above.
  return no_class(what);
}

}  // namespace

// For example, PUT on "/v1/skills/{name}" is kSkillFiles and asks for `user`'s room, while POST on
// "/sessions" is kSessionRows and gets the error "POST /sessions writes without a quota class".
server_store::Result<server_store::RoomGrant> ask_route_room(const server_store::ServerStore& store, std::string_view method,
                                          std::string_view pattern, std::string_view user,
                                          const server_store::DiskUse& use) {
  const WritingRoute* row = find_writing_route(method, pattern);
  const std::string what = fmt::format("{} {}", method, pattern);
  if (row == nullptr) return no_class(what);
  return ask_as(row->quota, store, user, use, what);
}

server_store::Result<server_store::RoomGrant> ask_writer_room(const server_store::ServerStore& store, std::string_view writer,
                                           std::string_view user, const server_store::DiskUse& use) {
  const auto it = std::find_if(std::begin(kWriters), std::end(kWriters),
                               [&](const TenantWriter& row) { return row.name == writer; });
  if (it == std::end(kWriters)) return no_class(writer);
  return ask_as(it->ask, store, user, use, writer);
}

server_store::Result<server_store::RoomGrant> ask_tool_room(const server_store::ServerStore& store, std::string_view tool,
                                         std::string_view user, const server_store::DiskUse& use) {
  const auto it = std::find_if(std::begin(kTools), std::end(kTools),
                               [&](const WritingTool& row) { return row.name == tool; });
  // "bash" is listed but not checked before it runs, so it is refused here just as an unknown name
  // is.
  if (it == std::end(kTools) || !it->checked_before) return no_class(tool);
  return ask_writer_room(store, tool, user, use);
}

}  // namespace server
