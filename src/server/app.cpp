#include "server/app.hpp"

#include "config/server_settings.hpp"
#include "config/config_paths.hpp"
#include "config/user_settings_files.hpp"
#include "server/auth.hpp"
#include "server/stream_slots.hpp"
#include "support/utf8.hpp"

#include "server/outside_calls.hpp"
#include "server/provider_routes.hpp"
#include "server/routes.hpp"
#include "server/sessions.hpp"
#include "server/skill_routes.hpp"
#include "server/turn.hpp"
#include "server/skill_execution.hpp"
#include "server/turn_routes.hpp"
#include "server/workspace_routes.hpp"
#include "server/writing_routes.hpp"

#include <cstdio>

#include <cctype>

#include "server/routes.hpp"

namespace server {

namespace {

constexpr const char* kDefaultOrigin = "http://localhost:3080";
constexpr const char* kAllowMethods = "GET,POST,PUT,DELETE,OPTIONS";
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool valid_header_value(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_loopback_name(std::string_view host) {
  const std::string name = lower(host);
  if (name == "localhost" || name == "[::1]" || name == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (name.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : name) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

// "host[:port]" or "[v6]:port" without the port.
std::string_view strip_port(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  const auto colon = authority.find(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

void add_cors_headers(const CorsPolicy& cors, const Request& request, Response& response) {
  if (cors.any_origin) {
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  } else if (auto origin = request.header("origin")) {
    for (const auto& allowed : cors.origins) {
      if (allowed == *origin) {
        response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
        break;
      }
    }
  }
  response.headers.emplace_back("Vary", kVary);
}

}  // namespace

bool is_loopback_origin(std::string_view origin) {
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string scheme = lower(origin.substr(0, separator));
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view rest = origin.substr(separator + 3);
  if (rest.find('/') != std::string_view::npos) return false;
  return is_loopback_name(strip_port(rest));
}

bool is_loopback_host(std::string_view host) { return is_loopback_name(strip_port(trim_ascii(host))); }

tl::expected<CorsPolicy, std::string> cors_policy(bool hosted, const std::optional<std::string>& allowed_origins) {
  CorsPolicy policy;
  if (!hosted) {
    policy.any_origin = true;
    return policy;
  }
  const std::string_view text = allowed_origins ? std::string_view(*allowed_origins) : std::string_view();
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const std::string_view piece =
        trim_ascii(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty() && valid_header_value(piece)) {
      if (piece == "*") {
        return tl::make_unexpected(std::string(
            "TARVIK_HOSTED_ALLOWED_ORIGINS may not contain \"*\" in hosted mode: list the allowed origins"));
      }
      policy.origins.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (policy.origins.empty()) policy.origins.emplace_back(kDefaultOrigin);
  return policy;
}

App::App(AppState state, AppOptions options)
    : state_(std::move(state)),
      options_(std::move(options)),
      streams_(std::make_shared<StreamSlots>(options_.outside_limits.streams_per_client)) {
  TurnEnvironment turn_env;
  turn_env.config_home = options_.config_home;
  turn_env.workspaces = workspaces_root(options_.config_home);
  turn_env.hosted = options_.hosted;
  turn_env.own_folder = options_.own_folder;
  if (!options_.hosted) turn_env.own_folder_name = options_.default_cwd;
  // What a tenant's turn may have of the operator's configuration is read
  // here, once: its turns then open nothing of the operator's homes.
  turn_env.managed_home = runtime::managed_config_home();
  if (options_.hosted) {
    turn_env.operator_settings =
        std::make_shared<const runtime::UserSettingsFiles>(runtime::read_user_settings_files(options_.config_home));
    turn_env.managed_skills = std::make_shared<const ManagedSkills>(read_managed_skills(turn_env.managed_home));
  }
  turn_env.stream_read_timeout = options_.stream_read_timeout;
  // A hosted session made without a folder starts at the top of its
  // tenant's workspace, never at a copy of the server's own path there.
  const std::string default_cwd = options_.hosted ? std::string("/") : options_.default_cwd;
  const RouteOptions routes{
      default_cwd,
      options_.keep_alive,
      options_.stopping,
      std::make_shared<TurnRuntime>(std::move(turn_env), options_.turn_workers,
                                    options_.outside_limits.queued_per_tenant),
      options_.after,
      std::make_shared<OutsideCalls>(kOutsideCallThreads, options_.outside_limits.calls_per_client,
                                     options_.outside_limits.keyless_call_threads),
      std::make_shared<OtpStartLimiter>(options_.outside_limits)};
  add_routes(router_, state_, routes);
  add_turn_routes(router_, state_, routes);
  add_skill_execution_routes(router_, state_, routes);
  add_workspace_routes(router_, state_,
                       WorkspaceBrowserOptions{options_.config_home, options_.hosted, routes.turns->env().workspaces});
  add_provider_routes(router_, state_, routes.outside);
  add_skill_catalog_routes(router_, state_, options_.config_home, options_.hosted, routes.turns);
  // Each route that writes says how its writes are held to the tenant's
  // quota and the disk's floor; one that does not is a fault of this
  // build, told at start-up (and failed by the tests).
  for (const auto& route : router_.routes()) {
    if (is_writing_method(route.method) && !find_writing_route(route.method, route.pattern)) {
      std::fprintf(stderr, "[server] %s %s writes without a quota class\n", route.method.c_str(),
                   route.pattern.c_str());
    }
  }
}

HeadVerdict App::head(const Request& head) const {
  HeadVerdict verdict;
  // A preflight carries no key: its client is its address.
  if (head.method == "OPTIONS") return verdict;
  const auto match = router_.match(head.method, head.path);
  const bool found = match.kind == Router::Kind::Found;
  const KeyPlace place =
      found && match.access == Access::kKeyOrQueryToken ? KeyPlace::kQueryFirst : KeyPlace::kHeader;
  RequestClient client = request_client(state_, head, place);
  verdict.client = std::move(client.name);
  // A local caller needs no key.
  if (!runtime::hosted_auth_enabled() || !found || match.access == Access::kOpen) return verdict;
  bool in_query = false;
  if (place == KeyPlace::kQueryFirst) {
    if (auto token = head.query_value("token"); token && !is_blank(*token)) in_query = true;
  }
  const bool keyed = in_query || bearer_token_from_headers(head).has_value();
  // What the route's own check would answer, without the body it never
  // needs to read.
  if (!keyed || client.key_refused) {
    Response refused = error_response(401, !keyed     ? "missing bearer token"
                                           : in_query ? "invalid query bearer token"
                                                      : "invalid bearer token");
    add_cors_headers(options_.cors, head, refused);
    verdict.answer = std::move(refused);
  }
  return verdict;
}

Response App::handle(Request request) const {
  Response response;
  // Local mode has no keys and its turns run a shell: a page of another site
  // (or one that rebinds its DNS name to 127.0.0.1) must not drive it from
  // the user's browser.
  const auto origin = request.header("origin");
  const auto host = request.header("host");
  if (!options_.hosted && origin && !is_loopback_origin(*origin)) {
    response = error_response(403, "requests from origin " + *origin + " are not allowed by a local server");
  } else if (!options_.hosted && host && !is_loopback_host(*host) &&
             strip_port(trim_ascii(*host)) != strip_port(options_.listen_host)) {
    response = error_response(403, "requests for host " + *host + " are not allowed by a local server");
  } else if (request.method == "OPTIONS") {
    response = empty_response(200);
    response.headers.emplace_back("Access-Control-Allow-Methods", kAllowMethods);
    response.headers.emplace_back("Access-Control-Allow-Headers", "*");
  } else {
    auto match = router_.match(request.method, request.path);
    switch (match.kind) {
      case Router::Kind::NotFound:
        response = error_response(404, "not found");
        break;
      case Router::Kind::MethodNotAllowed:
        response = empty_response(405);
        response.headers.emplace_back("Allow", match.allow);
        break;
      case Router::Kind::Found:
        request.params = std::move(match.params);
        // Named by the transport from the head; a request handed in
        // otherwise is named here, by the same rule.
        if (request.client.empty()) {
          request.client = request_client(state_, request,
                                          match.access == Access::kKeyOrQueryToken ? KeyPlace::kQueryFirst
                                                                                   : KeyPlace::kHeader)
                               .name;
        }
        response = (*match.handler)(request);
        if (response.source) {
          // Counted only once it is ready to go, so a refused stream has
          // taken nothing; the refusal drops what it opened.
          response.source = streams_->hold(request.client, std::move(response.source));
          if (!response.source) {
            response = too_many_requests("this client has too many streams open", kStreamsRetryAfter);
          }
        }
        break;
    }
  }
  add_cors_headers(options_.cors, request, response);
  return response;
}

}  // namespace server
