/*
 * Works out from a request's headers who is calling, in two separate ways. request_client only
 * names whom the request counts against: it starts from the client's address and changes to a
 * tenant's name when the store knows the key. authenticate gives a handler its user or a ready
 * error answer, and where hosted mode is off it falls back to tenant_user, which has the store
 * ensure a row for the tenant. Both read the same three outcomes of a key lookup: the store
 * failed, the key has no user, or the user was found.
 */
#include "server/auth.hpp"

#include "config/server_settings.hpp"
#include "server/outside_calls.hpp"
#include "server/sessions.hpp"
#include "support/utf8.hpp"

namespace server {

namespace {

bool visible_ascii_or_blank(std::string_view text) {
  for (unsigned char c : text) {
    // The loop variable is unsigned, so a byte of 0x80 or more compares as large and is refused on
    // every platform.
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7e))) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> bearer_token_from_headers(const Request& request) {
  const auto value = request.header("authorization");
  if (!value || !visible_ascii_or_blank(*value)) return std::nullopt;
  const std::string_view trimmed = trim_ascii(*value);
  const auto space = trimmed.find(' ');
  // The scheme must end at a space: "Bearer" alone or "Bearer", a tab and a token yields none.
  // Further blanks after that space are trimmed, so "Bearer   abc" gives "abc".
  if (space == std::string_view::npos) return std::nullopt;
  if (!equals_ignoring_case(trimmed.substr(0, space), "bearer")) return std::nullopt;
  const std::string_view token = trim_ascii(trimmed.substr(space + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::string resolve_tenant_id(const Request& request) {
  const auto value = request.header("x-tenant-id");
  if (!value || !visible_ascii_or_blank(*value)) return "owner";
  const std::string_view trimmed = trim_ascii(*value);
  if (trimmed.empty()) return "owner";
  return std::string(trimmed);
}

bool is_safe_path_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 3 keeps the NUL in the searched set; measured as a C string, the literal
  // would end before it.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

RequestClient request_client(const AppState& state, const Request& request, KeyPlace place) {
  // Each early return below hands back this address-based name with no refusal set.
  RequestClient out{outside_client_for_address(request.client_address), false};
  std::optional<std::string> key;
  if (place == KeyPlace::kQueryFirst) {
    if (auto query = request.query_value("token")) {
      const auto trimmed = support::trim_unicode(*query);
      // A blank token value leaves the key unset, so the header is still tried.
      if (!trimmed.empty()) key = std::string(trimmed);
    }
  }
  if (!key) key = bearer_token_from_headers(request);
  if (!key) return out;
  auto user = state.store().authenticate(*key);
  if (!user) return out;
  if (*user) {
    out.name = outside_client_for_tenant((*user)->id);
  } else {
    out.key_refused = true;
  }
  return out;
}

tl::expected<server_store::UserRecord, Response> tenant_user(const AppState& state, const Request& request) {
  std::string tenant = resolve_tenant_id(request);
  // The id names the tenant's folders (workspace, skills) later on: refuse
  // one that would step out of them before anything is created.
  if (!is_safe_path_component(tenant)) {
    return tl::make_unexpected(error_response(400, "invalid tenant id: " + tenant));
  }
  if (auto ensured = state.store().ensure_user_with_display_name(tenant, tenant); !ensured) {
    // A tenant's first request on a disk with no room for its row: a read
    // or a delete goes on without the row (it finds nothing of the
    // tenant's either way), a write is refused for room like any other.
    const bool no_room = ensured.error().kind == server_store::ErrorKind::kNoRoom;
    // Any method but these three counts as a write, so an unfamiliar one is refused when there is
    // no room.
    const bool writes = request.method != "GET" && request.method != "HEAD" && request.method != "DELETE";
    if (!no_room || writes) return tl::make_unexpected(store_error_response(ensured.error()));
  }
  // Built from the header's id rather than read back, so it is the same whether or not the row
  // could be stored.
  return server_store::UserRecord{tenant, tenant, 0};
}

tl::expected<server_store::UserRecord, Response> authenticate(const AppState& state, const Request& request) {
  const bool hosted = runtime::hosted_auth_enabled();
  if (auto token = bearer_token_from_headers(request)) {
    auto user = state.store().authenticate(*token);
    // A failed lookup ends here in both modes; falling through would let a caller with a key act
    // as the header's tenant.
    if (!user) return tl::make_unexpected(error_response(500, user.error().message));
    if (*user) {
      // The id found by key passes the same folder-name check as one taken from the header.
      if (!is_safe_path_component((*user)->id)) {
        return tl::make_unexpected(error_response(400, "invalid user id: " + (*user)->id));
      }
      return std::move(**user);
    }
    // Outside hosted mode an unknown key is ignored and the tenant header decides.
    if (hosted) return tl::make_unexpected(error_response(401, "invalid bearer token"));
    return tenant_user(state, request);
  }
  if (hosted) return tl::make_unexpected(error_response(401, "missing bearer token"));
  return tenant_user(state, request);
}

}  // namespace server
