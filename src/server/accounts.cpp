#include "server/accounts.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/account_credential.hpp"
#include "api/account_service.hpp"
#include "config/server_settings.hpp"
#include "server/auth.hpp"
#include "server/body.hpp"
#include "server/later.hpp"
#include "server/outside_calls.hpp"
#include "server/sessions.hpp"
#include "support/http_client.hpp"
#include "support/http_status.hpp"
#include "support/json_describe.hpp"
#include "support/json_parse.hpp"
#include "support/utf8.hpp"

namespace server {

namespace {

using ordered = nlohmann::ordered_json;
using server_store::ProviderSettings;

constexpr std::string_view kProvider = "tarvik";
constexpr std::string_view kStartPath = "/v2/auth/passwordless/start";
constexpr std::string_view kConfirmPath = "/v2/auth/passwordless/confirm";
constexpr std::string_view kRefreshPath = "/v2/auth/refresh";
constexpr std::string_view kBalancePath = "/credits/balance";
constexpr std::int64_t kRefreshMarginMs = 60'000;
constexpr const char* kLoginDisabled =
    "web account login is disabled for the public CLI; run `tarvik account login` or add provider API keys";

// Request records.

struct OtpStartRequest {
  std::string email;
};
struct OtpVerifyRequest {
  std::string email;
  std::string code;
  std::string challenge_id;
};
struct PreferredSourceRequest {
  std::string source;
};

support::DecodeStatus decode_json(support::JsonSource& src, OtpStartRequest& out) {
  return support::read_record(src, out, "OtpStartRequest", support::field("email", &OtpStartRequest::email));
}
support::DecodeStatus decode_json(support::JsonSource& src, OtpVerifyRequest& out) {
  return support::read_record(src, out, "OtpVerifyRequest", support::field("email", &OtpVerifyRequest::email),
                              support::field("code", &OtpVerifyRequest::code),
                              support::field("challenge_id", &OtpVerifyRequest::challenge_id));
}
support::DecodeStatus decode_json(support::JsonSource& src, PreferredSourceRequest& out) {
  return support::read_record(src, out, "PreferredSourceRequest",
                              support::field("source", &PreferredSourceRequest::source));
}

// Replies.

struct AccountBalance {
  std::string plan_name = "Free";
  double plan_limit = 0, plan_used = 0, plan_remaining = 0;
  double purchases_total = 0, purchases_remaining = 0;
  double total_available = 0;
};

struct AccountStatusResponse {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> expires_at;
  std::optional<AccountBalance> balance;
  bool manual_key_present = false;
  std::optional<std::string> preferred_source;
  bool hosted_user_login_enabled = false;
  std::optional<std::string> access_token;
};

template <class T>
ordered or_null(const std::optional<T>& value) {
  return value ? ordered(*value) : ordered(nullptr);
}

ordered to_json(const AccountBalance& b) {
  ordered out;
  out["plan_name"] = b.plan_name;
  out["plan_limit"] = b.plan_limit;
  out["plan_used"] = b.plan_used;
  out["plan_remaining"] = b.plan_remaining;
  out["purchases_total"] = b.purchases_total;
  out["purchases_remaining"] = b.purchases_remaining;
  out["total_available"] = b.total_available;
  return out;
}

ordered to_json(const AccountStatusResponse& s) {
  ordered out;
  out["signed_in"] = s.signed_in;
  out["email"] = or_null(s.email);
  out["expires_at"] = or_null(s.expires_at);
  out["balance"] = s.balance ? to_json(*s.balance) : ordered(nullptr);
  out["manual_key_present"] = s.manual_key_present;
  out["preferred_source"] = or_null(s.preferred_source);
  out["hosted_user_login_enabled"] = s.hosted_user_login_enabled;
  if (s.access_token) out["access_token"] = *s.access_token;
  return out;
}

Response json_ok(const ordered& body) {
  return json_response(200, body.dump(-1, ' ', false, ordered::error_handler_t::replace));
}

// Reading the service's replies.

std::optional<std::string> pick_string(const nlohmann::json& node, std::initializer_list<std::string_view> keys) {
  if (!node.is_object()) return std::nullopt;
  for (auto key : keys) {
    const auto it = node.find(key);
    if (it == node.end() || !it->is_string()) continue;
    const std::string_view trimmed = support::trim_unicode(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// The first of `keys` that holds a JSON number; 0 when none does.
double pick_amount(const nlohmann::json& node, std::initializer_list<std::string_view> keys) {
  if (!node.is_object()) return 0;
  for (auto key : keys) {
    const auto it = node.find(key);
    if (it != node.end() && it->is_number()) return it->get<double>();
  }
  return 0;
}

const nlohmann::json& member_or_empty(const nlohmann::json& node, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!node.is_object()) return empty;
  const auto it = node.find(key);
  return it == node.end() ? empty : *it;
}

std::optional<ordered> code_delivery_of(const nlohmann::json& reply) {
  for (std::string_view key : {"codeDelivery", "code_delivery", "codeDeliveryDetails"}) {
    const auto it = reply.find(key);
    if (it == reply.end()) continue;
    const auto destination = pick_string(*it, {"destination"});
    const auto medium = pick_string(*it, {"deliveryMedium", "delivery_medium"});
    if (!destination && !medium) return std::nullopt;
    ordered out;
    out["destination"] = or_null(destination);
    out["delivery_medium"] = or_null(medium);
    return out;
  }
  return std::nullopt;
}

// The upstream request body: the caller's fields beside the fixed ones, keys
// in byte order (the map's own order).
std::string upstream_body(std::initializer_list<std::pair<const char*, std::string>> fields) {
  nlohmann::json body = {{"intent", "signin"}, {"application", "tarvik"}, {"tarvik", true}, {"client", "tarvik-cli"}};
  for (const auto& [key, value] : fields) body[key] = value;
  return body.dump();
}

// Talking to the service.

std::string upstream_failure(std::string_view what, const support::HttpResponse& response) {
  return fmt::format("upstream {} failed: HTTP {}: {}", what, support::status_line_text(response.status),
                     response.body);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

tl::expected<AccountBalance, std::string> fetch_balance(const std::string& access_token) {
  // A token that would split the header is not sent.
  if (access_token.empty() || api::has_control_chars(access_token)) {
    return tl::make_unexpected(std::string("no usable access token"));
  }
  support::HttpRequest request;
  request.url = api::account_billing_base_url() + std::string(kBalancePath);
  if (auto refused = api::refuse_plain_http(request.url)) return tl::make_unexpected(refused->message);
  request.headers.emplace_back("content-type", "application/json");
  request.headers.emplace_back("authorization", "Bearer " + access_token);
  request.total_timeout = api::kAccountRequestTimeout;
  auto response = support::send(request);
  if (!response) return tl::make_unexpected(fmt::format("balance request failed: {}", response.error().message));
  if (!is_success(response->status)) {
    return tl::make_unexpected(fmt::format("balance request failed: HTTP {}", response->status));
  }
  const auto parsed = support::parse_json_bounded(response->body);
  if (!parsed) return tl::make_unexpected(std::string("balance reply is not JSON"));
  const nlohmann::json& reply = *parsed;
  if (!reply.is_object()) return tl::make_unexpected(std::string("balance reply is not an object"));
  if (auto ok = reply.find("success"); ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    return tl::make_unexpected(std::string("balance reply does not report success"));
  }
  const auto found = reply.find("balance");
  if (found == reply.end()) return tl::make_unexpected(std::string("balance reply holds no balance"));
  const auto& plan = member_or_empty(*found, "plan");
  const auto& purchases = member_or_empty(*found, "purchases");
  const auto& total = member_or_empty(*found, "total");
  AccountBalance balance;
  if (auto name = pick_string(plan, {"name"})) balance.plan_name = std::move(*name);
  balance.plan_limit = pick_amount(plan, {"limit"});
  balance.plan_used = pick_amount(plan, {"used"});
  balance.plan_remaining = pick_amount(plan, {"remaining"});
  balance.purchases_total = pick_amount(purchases, {"totalCredits", "total_credits"});
  balance.purchases_remaining = pick_amount(purchases, {"totalRemaining", "total_remaining"});
  balance.total_available = pick_amount(total, {"available"});
  return balance;
}

// The stored account credential.

struct LoadedOAuthCredential {
  std::string access_token;
  ProviderSettings settings;
  bool oauth = false;  // holds an expiry or a refresh cookie
};

tl::expected<std::optional<LoadedOAuthCredential>, std::string> load_oauth_credential(const AppState& state,
                                                                                     std::string_view user_id) {
  auto row = state.store().load_provider_credential(user_id, kProvider);
  if (!row) return tl::make_unexpected(std::move(row.error().message));
  if (!*row) return std::optional<LoadedOAuthCredential>();
  LoadedOAuthCredential out;
  out.access_token = (*row)->auth_token.empty() ? (*row)->api_key : (*row)->auth_token;
  out.settings = (*row)->settings.value_or(ProviderSettings{});
  out.oauth = out.settings.count("expires_at_ms") > 0 || out.settings.count("refresh_cookie") > 0;
  return std::optional<LoadedOAuthCredential>(std::move(out));
}

std::optional<std::string> setting(const ProviderSettings& settings, const char* key) {
  const auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  return it->second;
}

// A refresh renews the token, not the user's choices: the preferred source
// and the manual backup flag stay as they were.
ProviderSettings source_settings(const ProviderSettings& stored) {
  ProviderSettings kept;
  kept["preferred_source"] = setting(stored, "preferred_source").value_or("oauth");
  if (auto backup = setting(stored, "has_manual_backup")) kept["has_manual_backup"] = *backup;
  return kept;
}

tl::expected<void, std::string> refresh_oauth(const AppState& state, std::string_view user_id,
                                              const std::string& cookie, std::optional<std::string> email,
                                              const ProviderSettings& stored) {
  // A cookie that would split the header it travels in is never sent.
  if (api::has_control_chars(cookie)) {
    return tl::make_unexpected(std::string("the stored refresh cookie holds control characters"));
  }
  auto response = api::account_post(api::account_auth_base_url(), kRefreshPath, "{}",
                                    {{"cookie", std::string(api::kRefreshCookieName) + "=" + cookie}});
  if (!response) return tl::make_unexpected(fmt::format("refresh request failed: {}", response.error().message));
  auto new_cookie = api::extract_refresh_cookie(response->headers);
  if (!is_success(response->status)) {
    if (response->status == 401 || response->status == 403) {
      // The service no longer honours this sign-in: drop it so the status
      // says so. A failure here changes nothing the caller could act on.
      (void)state.store().delete_provider_credential(user_id, kProvider);
    }
    return tl::make_unexpected(fmt::format("refresh failed: HTTP {}", support::status_line_text(response->status)));
  }
  const auto parsed = support::parse_json_bounded(response->body);
  if (!parsed) return tl::make_unexpected(std::string("refresh reply is not JSON"));
  const nlohmann::json& reply = *parsed;
  // A reply that sets no new cookie leaves the old one in force.
  auto token = api::extract_tarvik_account_token(reply, std::move(email),
                                                 new_cookie ? std::move(new_cookie) : std::optional(cookie));
  if (!token) return tl::make_unexpected(std::string("refresh did not return an tarVik access token"));
  return store_oauth_credential(state, user_id, *token, source_settings(stored))
      .map_error([](server_store::Error error) { return std::move(error.message); });
}

tl::expected<AccountStatusResponse, Response> build_status_response(const AppState& state,
                                                                    std::string_view user_id) {
  // No route reports a refresh failure: the status shows what is stored.
  (void)ensure_fresh_oauth_token(state, user_id);
  AccountStatusResponse status;
  status.hosted_user_login_enabled = runtime::hosted_auth_enabled();
  auto loaded = load_oauth_credential(state, user_id);
  if (!loaded) return tl::make_unexpected(error_response(500, loaded.error()));
  if (!*loaded) return status;
  const LoadedOAuthCredential& credential = **loaded;
  status.signed_in = credential.oauth;
  status.email = setting(credential.settings, "email");
  if (auto stored = setting(credential.settings, "expires_at_ms")) {
    if (auto expiry = parse_stored_expiry(*stored)) status.expires_at = std::to_string(*expiry);
  }
  if (auto balance = fetch_balance(credential.access_token)) status.balance = std::move(*balance);
  status.manual_key_present = setting(credential.settings, "has_manual_backup") == "true";
  status.preferred_source = setting(credential.settings, "preferred_source");
  if (!status.preferred_source) status.preferred_source = credential.oauth ? "oauth" : "manual";
  return status;
}

// The user a sign-in belongs to: the caller's own when a known key comes
// with it, else (hosted mode) the user of the e-mail.
tl::expected<server_store::UserRecord, Response> resolve_account_login_user(const AppState& state,
                                                                            const Request& request,
                                                                            const std::string& email) {
  if (auto token = bearer_token_from_headers(request)) {
    auto user = state.store().authenticate(*token);
    if (!user) return tl::make_unexpected(error_response(500, user.error().message));
    if (*user) return std::move(**user);
  }
  if (!runtime::hosted_auth_enabled()) return authenticate(state, request);
  const std::string normalized = normalize_email(email);
  if (normalized.empty()) return tl::make_unexpected(error_response(400, "email is required"));
  const std::string id = hosted_user_id_for_email(normalized);
  if (auto ensured = state.store().ensure_user_with_display_name(id, normalized); !ensured) {
    return tl::make_unexpected(store_error_response(ensured.error()));
  }
  return server_store::UserRecord{id, normalized, 0};
}

ProviderSettings sign_in_settings() { return ProviderSettings{{"preferred_source", "oauth"}}; }

// Handlers.

// What the routes share: where the calls to the account service run, and
// how often sign-in codes may be asked for.
struct Outside {
  std::shared_ptr<OutsideCalls> calls;
  std::shared_ptr<OtpStartLimiter> otp_starts;
};

// Who a sign-in's calls count against: the caller's tenant when a known key
// comes with it, else its address (nobody is signed in yet).
std::string login_client(const AppState& state, const Request& request) {
  return request.client.empty() ? request_client(state, request).name : request.client;
}

// What a start the account service took answers: a sign-in at once, or
// the challenge of the mail sent, which is also set in `sent` for the
// starts the e-mail's cap refuses later.
Response started(const AppState& state, const Request& request, const std::string& email, const std::string& body,
                 std::string& sent, std::string& challenge_sent) {
  auto reply = support::parse_json_bounded(body);
  if (!reply) return error_response(500, fmt::format("parse start body: {}", reply.error().message));

  if (auto token = api::extract_tarvik_account_token(*reply, email, std::nullopt)) {
    // Signed in at once, without a code.
    auto user = resolve_account_login_user(state, request, email);
    if (!user) return std::move(user.error());
    // A store refused room at its floor is the client's to wait out (507).
    if (auto stored = store_oauth_credential(state, user->id, *token, sign_in_settings()); !stored) {
      return store_error_response(stored.error());
    }
    auto key = issue_hosted_user_token(state, user->id, user->display_name);
    if (!key) return store_error_response(key.error());
    ordered out;
    out["challenge_id"] = "";
    out["code_delivery"] = nullptr;
    out["expires_at"] = or_null(token->expires_at_ms);
    out["rate_limited"] = false;
    out["retry_after_seconds"] = nullptr;
    if (*key) out["access_token"] = **key;
    return json_ok(out);
  }

  const auto challenge = pick_string(*reply, {"session"});
  if (!challenge) return error_response(500, "upstream start did not return a verification session");
  ordered out;
  out["challenge_id"] = *challenge;
  out["code_delivery"] = reply->is_object() ? code_delivery_of(*reply).value_or(ordered(nullptr)) : ordered(nullptr);
  out["expires_at"] = or_null(api::pick_i64(*reply, {"expiresAt", "expires_at"}));
  out["rate_limited"] = false;
  out["retry_after_seconds"] = nullptr;
  Response answer = json_ok(out);
  sent = answer.body;
  challenge_sent = *challenge;
  return answer;
}

// The start's call to the account service and what it makes of the reply.
// The start keeps its place among the e-mail's limits only when the service
// took it; one the service failed or refused sent no mail and uses up none.
Response otp_start_call(const AppState& state, const Request& request, const std::string& email,
                        OtpStartLimiter::Ticket& ticket) {
  auto response = api::account_post(api::account_auth_base_url(), kStartPath, upstream_body({{"email", email}}));
  // The request never got an answer (no connection, nothing in time): 500,
  // as the sign-in API documents it; an answer of the service's own that
  // failed is the 502 below.
  if (!response) return error_response(500, fmt::format("start request failed: {}", response.error().message));
  if (response->status == 429) {
    ordered out;
    out["challenge_id"] = "";
    out["code_delivery"] = nullptr;
    out["expires_at"] = nullptr;
    out["rate_limited"] = true;
    const auto wait = response->header("retry-after");
    out["retry_after_seconds"] = or_null(wait ? parse_retry_after(*wait) : std::nullopt);
    return json_ok(out);
  }
  if (!is_success(response->status)) return error_response(502, upstream_failure("start", *response));
  // Taken: a mail may have gone whatever the rest of the reply says.
  std::string sent, challenge;
  Response answer = started(state, request, email, response->body, sent, challenge);
  ticket.keep(std::move(sent), std::move(challenge));
  return answer;
}

// What a refused start is told: only what is true of it (the service may
// not have sent anything).
std::string_view otp_refusal_text(OtpStartLimiter::Limit limit) {
  switch (limit) {
    case OtpStartLimiter::Limit::kAddressRate:
      return "too many sign-in requests from this address; try again later";
    case OtpStartLimiter::Limit::kEmailPending:
      return "a sign-in code for this e-mail address is being requested from this address already; try again later";
    case OtpStartLimiter::Limit::kEmailInterval:
      return "a sign-in code for this e-mail address was requested from this address moments ago; try again later";
    case OtpStartLimiter::Limit::kEmailPart:
      return "this address has requested as many sign-in codes for this e-mail address as it may for now; "
             "try again later";
    case OtpStartLimiter::Limit::kEmailCap:
      return "this e-mail address has had as many sign-in codes requested as it may for now; try again later";
  }
  return "too many sign-in requests; try again later";
}

// A start past the e-mail's cap while every start of the window is still
// with the service: answered with the last of their mails once they are
// settled. It holds no thread meanwhile, only its client's place among the
// calls in flight, so a client can't have more of them waiting than that.
// If none of them sent a mail, a place is free again and the client may
// come back at once.
Response otp_start_after_pending(const Outside& outside, const std::string& email, OutsideCalls::Slot slot) {
  auto answer = std::make_shared<LaterAnswer>([] { return error_response(503, "the server is shutting down"); });
  auto held = std::make_shared<OutsideCalls::Slot>(std::move(slot));
  Response placeholder = answer->placeholder();
  outside.otp_starts->when_settled(email, [answer, held](std::optional<std::string> last) {
    held->release();
    answer->send(last ? json_response(200, *last)
                      : too_many_requests("a sign-in code for this e-mail address could not be requested just now; "
                                          "try again",
                                          std::chrono::seconds(1)));
  });
  return placeholder;
}

// Each start asks the account service to send mail: it is refused, before
// anything is sent, while this client asked for a code for the e-mail
// moments ago, the e-mail had its codes for a while, or the client address
// has asked for too many.
Response otp_start(const AppState& state, const Outside& outside, const Request& request) {
  auto body = json_body<OtpStartRequest>(request);
  if (!body) return std::move(body.error());
  if (!runtime::hosted_auth_enabled()) return error_response(403, kLoginDisabled);
  std::string email = normalize_email(body->email);
  if (email.empty()) return error_response(400, "email is required");

  auto slot = outside.calls->reserve(login_client(state, request));
  if (!slot) return OutsideCalls::busy();
  auto admitted = outside.otp_starts->admit(request.client_address, email, OtpStartLimiter::Clock::now());
  if (!admitted) {
    // Past the e-mail's cap nothing more is sent, and the code already in
    // the mailbox is the one to confirm.
    const auto& refusal = admitted.error();
    if (refusal.last_answer) return json_response(200, *refusal.last_answer);
    if (refusal.mails_pending) return otp_start_after_pending(outside, email, std::move(*slot));
    return too_many_requests(otp_refusal_text(refusal.limit), refusal.retry_after);
  }
  // Shared, as the call is copied; a call dropped unrun gives the place back.
  auto ticket = std::make_shared<OtpStartLimiter::Ticket>(std::move(*admitted));
  return outside.calls->run(std::move(*slot), [state, request, email = std::move(email), ticket] {
    Response answer = otp_start_call(state, request, email, *ticket);
    // Settled before the answer goes out: a client retrying at once after a
    // failure finds its place free, not its own start still pending.
    ticket->release();
    return answer;
  });
}

// The confirm call, then the sign-in it gives: the credential stored, a key
// issued and the account's status (which may refresh and fetch the
// balance, both calls to the service too).
// Whether the service refused a confirm because the challenge's code ran
// out: the words of its refusal say so (the protocol has no code for it).
bool refused_as_expired(const support::HttpResponse& response) {
  if (response.status < 400 || response.status > 499 || response.status == 429) return false;
  return support::ascii_lower(response.body).find("expired") != std::string::npos;
}

Response otp_verify_call(const AppState& state, const Outside& outside, const Request& request,
                         const std::string& email, const std::string& code, const std::string& challenge) {
  auto response = api::account_post(api::account_auth_base_url(), kConfirmPath,
                                    upstream_body({{"email", email}, {"code", code}, {"session", challenge}}));
  // No answer at all is 500, as for the start.
  if (!response) return error_response(500, fmt::format("verify request failed: {}", response.error().message));
  auto cookie = api::extract_refresh_cookie(response->headers);
  if (!is_success(response->status)) {
    // A wrong or expired code is the client's to correct, as the service
    // says; only the service failing is the server's gateway error.
    const bool clients_error = response->status >= 400 && response->status <= 499;
    // A dead challenge is handed on no more: the owner's next start gets a
    // new mail.
    if (refused_as_expired(*response)) outside.otp_starts->expired(email, challenge);
    Response refused = error_response(clients_error ? response->status : 502, upstream_failure("confirm", *response));
    if (const auto wait = response->header("retry-after"); wait && response->status == 429) {
      if (parse_retry_after(*wait)) refused.headers.emplace_back("Retry-After", *wait);
    }
    return refused;
  }
  auto reply = support::parse_json_bounded(response->body);
  if (!reply) return error_response(500, fmt::format("parse verify body: {}", reply.error().message));
  auto token = api::extract_tarvik_account_token(*reply, email, std::move(cookie));
  if (!token) return error_response(500, "confirm did not return an tarVik access token");

  auto user = resolve_account_login_user(state, request, email);
  if (!user) return std::move(user.error());
  if (auto stored = store_oauth_credential(state, user->id, *token, sign_in_settings()); !stored) {
    return store_error_response(stored.error());
  }
  auto key = issue_hosted_user_token(state, user->id, user->display_name);
  if (!key) return store_error_response(key.error());
  auto status = build_status_response(state, user->id);
  if (!status) return std::move(status.error());
  status->access_token = std::move(*key);
  return json_ok(to_json(*status));
}

Response otp_verify(const AppState& state, const Outside& outside, const Request& request) {
  auto body = json_body<OtpVerifyRequest>(request);
  if (!body) return std::move(body.error());
  if (!runtime::hosted_auth_enabled()) return error_response(403, kLoginDisabled);
  std::string email = normalize_email(body->email);
  std::string code(support::trim_unicode(body->code));
  std::string challenge(support::trim_unicode(body->challenge_id));
  if (email.empty() || code.empty() || challenge.empty()) {
    return error_response(400, "email, code, and challenge_id are required");
  }
  return outside.calls->defer(login_client(state, request),
                              [state, outside, request, email = std::move(email), code = std::move(code),
                               challenge = std::move(challenge)] {
                                return otp_verify_call(state, outside, request, email, code, challenge);
                              });
}

// The status may refresh the token and fetches the balance: both calls to
// the account service, so it is built off the handler.
Response auth_status(const AppState& state, const Outside& outside, const Request& request) {
  auto user = authenticate(state, request);
  if (!user) {
    if (!runtime::hosted_auth_enabled()) return std::move(user.error());
    AccountStatusResponse nobody;
    nobody.hosted_user_login_enabled = true;
    return json_ok(to_json(nobody));
  }
  return outside.calls->defer(outside_client_for_tenant(user->id), [state, id = user->id] {
    auto status = build_status_response(state, id);
    if (!status) return std::move(status.error());
    return json_ok(to_json(*status));
  });
}

Response auth_logout(const AppState& state, const Request& request) {
  auto user = authenticate(state, request);
  if (!user) return std::move(user.error());
  if (auto deleted = state.store().delete_provider_credential(user->id, kProvider); !deleted) {
    return error_response(500, deleted.error().message);
  }
  if (auto revoked = revoke_hosted_user_token(state, user->id); !revoked) return error_response(500, revoked.error());
  return empty_response(204);
}

Response set_preferred_source(const AppState& state, const Request& request) {
  auto user = authenticate(state, request);
  if (!user) return std::move(user.error());
  auto body = json_body<PreferredSourceRequest>(request);
  if (!body) return std::move(body.error());
  const std::string source(support::trim_unicode(body->source));
  if (source != "oauth" && source != "manual") {
    return error_response(400,
                          fmt::format("source must be \"oauth\" or \"manual\", got {}", support::quote_debug(source)));
  }
  auto row = state.store().load_provider_credential(user->id, kProvider);
  if (!row) return error_response(500, row.error().message);
  if (!*row) return error_response(400, "no tarvik credential configured");
  ProviderSettings settings = (*row)->settings.value_or(ProviderSettings{});
  settings["preferred_source"] = source;
  server_store::ProviderCredentialWrite write;
  if (!(*row)->api_key.empty()) write.api_key = (*row)->api_key;
  if (!(*row)->auth_token.empty()) write.auth_token = (*row)->auth_token;
  write.base_url = (*row)->base_url;
  write.auth_method = settings.count("expires_at_ms") ? "oauth" : "api_key";
  write.settings = std::move(settings);
  if (auto written = state.store().upsert_provider_credential(user->id, kProvider, write); !written) {
    // At the quota or the floor the client's to resolve (507), not the
    // server's failure.
    return store_error_response(written.error());
  }
  return empty_response(204);
}

}  // namespace

std::string normalize_email(std::string_view email) { return support::unicode_lower(support::trim_unicode(email)); }

std::string hosted_user_id_for_email(std::string_view email) {
  return "qx_" + server_store::sha256_hex(email).substr(0, 32);
}

tl::expected<std::optional<std::string>, server_store::Error> issue_hosted_user_token(const AppState& state,
                                                                                      std::string_view user_id,
                                                                                      std::string_view display_name) {
  if (!runtime::hosted_auth_enabled()) return std::optional<std::string>();
  std::string key = server_store::generate_api_key();
  if (auto issued = state.store().issue_user_key(user_id, display_name, key); !issued) {
    return tl::make_unexpected(std::move(issued.error()));
  }
  return std::optional<std::string>(std::move(key));
}

tl::expected<void, std::string> revoke_hosted_user_token(const AppState& state, std::string_view user_id) {
  if (!runtime::hosted_auth_enabled()) return {};
  if (auto revoked = state.store().revoke_user_key(user_id); !revoked) {
    return tl::make_unexpected(std::move(revoked.error().message));
  }
  return {};
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

std::optional<std::int64_t> parse_stored_expiry(std::string_view text) {
  std::string digits;
  if (text.starts_with('+') || text.starts_with('-')) {
    if (text.front() == '-') digits = "-";
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  digits += text;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool token_needs_refresh(std::int64_t expires_at_ms, std::int64_t now_ms) {
  // A clock that near the end of the range would overflow now + margin.
  if (now_ms > std::numeric_limits<std::int64_t>::max() - kRefreshMarginMs) return true;
  return expires_at_ms < now_ms + kRefreshMarginMs;
}

tl::expected<void, server_store::Error> store_oauth_credential(const AppState& state, std::string_view user_id,
                                                               const api::TarvikAccountToken& token,
                                                               ProviderSettings kept) {
  if (token.refresh_cookie) kept["refresh_cookie"] = *token.refresh_cookie;
  if (token.expires_at_ms) kept["expires_at_ms"] = std::to_string(*token.expires_at_ms);
  if (token.email) kept["email"] = *token.email;
  // From now on the credential is the user's own sign-in, not the server's
  // environment key.
  state.remove_env_provider(kProvider);
  server_store::ProviderCredentialWrite write;
  write.auth_token = token.access_token;
  write.auth_method = "oauth";
  write.settings = std::move(kept);
  if (auto written = state.store().upsert_provider_credential(user_id, kProvider, write); !written) {
    return tl::make_unexpected(std::move(written.error()));
  }
  return {};
}

tl::expected<void, std::string> ensure_fresh_oauth_token(const AppState& state, std::string_view user_id) {
  auto loaded = load_oauth_credential(state, user_id);
  if (!loaded || !*loaded || !(*loaded)->oauth) return {};
  const ProviderSettings& settings = (*loaded)->settings;
  const auto stored = setting(settings, "expires_at_ms");
  const auto expiry = stored ? parse_stored_expiry(*stored) : std::nullopt;
  if (!expiry || !token_needs_refresh(*expiry, api::now_ms())) return {};
  const auto cookie = setting(settings, "refresh_cookie");
  if (!cookie || cookie->empty()) return {};
  return refresh_oauth(state, user_id, *cookie, setting(settings, "email"), settings);
}

void add_account_routes(Router& router, const AppState& state, std::shared_ptr<OutsideCalls> outside_calls,
                        std::shared_ptr<OtpStartLimiter> otp_starts) {
  const auto route = [state](Response (*handler)(const AppState&, const Request&)) {
    return [state, handler](const Request& request) { return handler(state, request); };
  };
  const Outside outside{std::move(outside_calls), std::move(otp_starts)};
  const auto outward = [state, outside](Response (*handler)(const AppState&, const Outside&, const Request&)) {
    return [state, outside, handler](const Request& request) { return handler(state, outside, request); };
  };
  // Sign-in finds its user by the e-mail, and the status of a caller
  // without a key is that nobody is signed in.
  router.add("POST", "/me/auth/otp/start", outward(otp_start), Access::kOpen);
  router.add("POST", "/me/auth/otp/verify", outward(otp_verify), Access::kOpen);
  router.add("GET", "/me/auth/status", outward(auth_status), Access::kOpen);
  router.add("POST", "/me/auth/logout", route(auth_logout));
  router.add("PUT", "/me/providers/tarvik/preferred-source", route(set_preferred_source));
}

}  // namespace server
