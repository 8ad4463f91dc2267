#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "server/http.hpp"
#include "server/state.hpp"

// Who is calling. In local mode a caller without a valid key acts as the
// tenant of the x-tenant-id header (or "owner"); in hosted mode every
// authenticated route needs a bearer key this server issued.
namespace server {

/// The token of an "authorization: Bearer <token>" header (scheme in any
/// case, one space after it); none for any other form or a byte outside
/// visible ASCII, space and tab.
std::optional<std::string> bearer_token_from_headers(const Request& request);

/// The trimmed x-tenant-id header, or "owner" when it is absent, blank or
/// holds a byte outside visible ASCII, space and tab.
std::string resolve_tenant_id(const Request& request);

/// True when `id` can name a folder of its own: not "", "." or "..", and
/// without "/", "\" or NUL.
bool is_safe_path_component(std::string_view id);

/// Whom a request counts against, named from its head.
struct RequestClient {
  /// The tenant of a key this server issued ("tenant <id>", as
  /// outside_client_for_tenant names it), else the client's address
  /// (outside_client_for_address): a key nobody issued makes no client of
  /// its own.
  std::string name;
  /// A key came with the request and the server did not issue it.
  bool key_refused = false;
};

/// Where a route takes its key from: the bearer header, or (an event
/// stream, which a browser opens without headers) the `token` query value
/// when there is one, else the header.
enum class KeyPlace { kHeader, kQueryFirst };

/// The one place a request's client is named; every share of the server
/// counts a request against it. Looks the key up by its hash (one indexed
/// read that waits on no writer), so it may run on an I/O thread; a store
/// that fails to answer names the address and refuses nothing (the
/// handler's own check then answers).
RequestClient request_client(const AppState& state, const Request& request, KeyPlace place = KeyPlace::kHeader);

/// The caller, or the error answer (401, 400 for an unusable tenant id, 500
/// for a store failure).
tl::expected<server_store::UserRecord, Response> authenticate(const AppState& state, const Request& request);

/// The caller for a known `user_id`: local tenant fallback.
tl::expected<server_store::UserRecord, Response> tenant_user(const AppState& state, const Request& request);

}  // namespace server
