#include "server/writing_routes.hpp"

#include <algorithm>
#include <iterator>

namespace server {

namespace {

using Q = QuotaClass;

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

}  // namespace

bool is_writing_method(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

std::span<const WritingRoute> writing_routes() { return kRoutes; }
std::span<const WritingTool> writing_tools() { return kTools; }

const WritingRoute* find_writing_route(std::string_view method, std::string_view pattern) {
  const auto it = std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const WritingRoute& route) {
    return route.method == method && route.pattern == pattern;
  });
  return it == std::end(kRoutes) ? nullptr : &*it;
}

}  // namespace server
