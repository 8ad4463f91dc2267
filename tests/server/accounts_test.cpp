/*
 * Drives the sign-in, status, logout and preferred-source routes of an in-process server over
 * HTTP, with a scripted gateway in place of the account service and billing. A test lists the
 * gateway's replies per route, calls start_with, sends requests through post or get, and then
 * checks the HTTP answer, the requests the gateway recorded and the credential rows read from the
 * same database. Scripted replies are used up in order, so the rows of a case table must stay in
 * step with the script. The last tests call the value readers and the e-mail normalisation
 * directly, without a server.
 */
#include "server/accounts.hpp"

#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/account_credential.hpp"
#include "gateway/gateway.hpp"
#include "server_fixture.hpp"
#include "store/server_store.hpp"

namespace server_test {
namespace {

using json = nlohmann::json;
using gateway::AccountReply;

// These keys of Script::account join the method and the path with one space. The paths also appear
// in the requests_to calls, so a changed route has to be changed in both places.
constexpr const char* kStart = "POST /v2/auth/passwordless/start";
constexpr const char* kConfirm = "POST /v2/auth/passwordless/confirm";
constexpr const char* kRefresh = "POST /v2/auth/refresh";
constexpr const char* kBalance = "GET /credits/balance";

AccountReply reply(int status, json body, std::vector<std::string> cookies = {},
                   std::map<std::string, std::string> headers = {}) {
  // The third field is a raw text body, left empty here; tests that need a reply which is not JSON
  // build an AccountReply themselves.
  return AccountReply{status, std::move(body), std::nullopt, std::move(headers), std::move(cookies)};
}

// Shaped like a real Set-Cookie value, with attributes after the first semicolon; only the part
// before it should end up in the stored credential.
std::string cookie(std::string_view value) { return "_h2p_xinzq_dutubwc=" + std::string(value) + "; Path=/; HttpOnly"; }

json balance_reply() {
  // Deliberately uneven: the plan name has blanks to trim, and totalCredits is a string, so the
  // numeric total_credits of 5 is the one expected in the answer, not 7.
  return {{"success", true},
          {"balance",
           {{"plan", {{"name", " Pro "}, {"limit", 100}, {"used", 40.5}, {"remaining", 59.5}}},
            {"purchases", {{"totalCredits", "7"}, {"total_credits", 5}, {"total_remaining", 2}}},
            {"total", {{"available", 61.5}}}}}};
}

// A server in hosted mode whose account service and billing endpoint are
// the in-process stand-in, answering `script` first.
class AccountsTest : public ServerFixture {
 protected:
  void start_with(gateway::Script script, bool hosted_mode = true) {
    // The gateway has to be running first, because its base URL is known only once it has a port,
    // and both URLs are set before the server starts.
    auto port = gateway_.start(std::move(script));
    ASSERT_TRUE(port) << port.error().message;
    // This URL ends in a slash and the billing one does not. The recorded paths still have a
    // single slash at the front, so the server copes with the trailing one.
    env_.set("TARVIK_AUTH_URL", gateway_.base_url() + "/");
    env_.set("TARVIK_BILLING_URL", gateway_.base_url());
    if (hosted_mode) hosted();
    auto o = options();
    // These tests sign in again and again from one address; the limits on
    // sign-in starts have tests of their own.
    o.outside_limits.otp_email_interval = std::chrono::seconds(0);
    o.outside_limits.otp_email_window = std::chrono::seconds(0);
    o.outside_limits.otp_address_interval = std::chrono::seconds(0);
    start(std::move(o));
  }

  httplib::Result post(const std::string& path, const json& body, const std::string& key = "") {
    httplib::Headers headers;
    // An empty key sends no Authorization header at all, which is how the tests act as an
    // anonymous caller.
    if (!key.empty()) headers.emplace("Authorization", "Bearer " + key);
    return client().Post(path, headers, body.dump(), "application/json");
  }
  httplib::Result get(const std::string& path, const std::string& key = "") {
    httplib::Headers headers;
    if (!key.empty()) headers.emplace("Authorization", "Bearer " + key);
    return client().Get(path, headers);
  }

  // Signs in through the verify route and returns its answer, keys in the
  // order they came.
  nlohmann::ordered_json sign_in(const std::string& email = "ada@example.com") {
    auto response = post("/me/auth/otp/verify", {{"email", email}, {"code", "123456"}, {"challenge_id", "s-1"}});
    EXPECT_TRUE(response);
    // Gives a null value when there was no answer; callers check is_object() or the key before
    // going on.
    if (!response) return {};
    EXPECT_EQ(response->status, 200) << response->body;
    // Parsing without exceptions yields a discarded value for malformed text, which is not an
    // object either. The ordered type keeps the keys as sent, so a dumped part can be compared as
    // text.
    return nlohmann::ordered_json::parse(response->body, nullptr, false);
  }

  // Opens another handle on the server's database file, so tests see what the server has actually
  // written and not what it holds in memory.
  server_store::ServerStore store() {
    auto opened = server_store::ServerStore::open(home_ / "knowledge.db");
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }

  std::vector<gateway::RecordedRequest> requests_to(std::string_view path) {
    std::vector<gateway::RecordedRequest> out;
    for (auto& r : gateway_.requests()) {
      // The path must match exactly; the copies keep the order in which the gateway lists its
      // requests.
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // Every byte the store has on disk, its journal included.
  std::string store_bytes() {
    std::string all;
    // With SQLite's write-ahead log, recent commits can sit in the -wal file until a checkpoint,
    // so searching the main file alone could miss a leaked value. A file that does not exist
    // simply adds nothing.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::ifstream in(home_ / (std::string("knowledge.db") + suffix), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  gateway::Gateway gateway_;
};

TEST_F(AccountsTest, LocalModeRefusesTheLoginRoutes) {
  start_with({}, /*hosted_mode=*/false);
  const std::pair<const char*, json> cases[] = {
      {"/me/auth/otp/start", {{"email", "ada@example.com"}}},
      {"/me/auth/otp/verify", {{"email", "ada@example.com"}, {"code", "1"}, {"challenge_id", "s"}}},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(path);
    auto response = post(path, body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 403);
    EXPECT_EQ(response->body,
              R"({"error":"web account login is disabled for the public CLI; run `tarvik account login` or add provider API keys"})");
  }
  // The refusal comes before any call to the account service, so no mail can be triggered in local
  // mode.
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(AccountsTest, StartForwardsTheNormalisedEmailAndReadsEveryKindOfReply) {
  gateway::Script script;
  // One reply for each row of the table below, in the same order. The third carries plain text
  // instead of JSON.
  script.account[kStart] = {
      reply(429, {{"message", "slow down"}}, {}, {{"retry-after", "30"}}),
      reply(429, {}, {}, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
      AccountReply{500, nullptr, std::string("boom"), {}, {}},
      reply(200, {{"session", "  chal-1  "}, {"codeDelivery", {{"destination", "a***@example.com"}}}, {"expiresAt", 1.5}}),
      reply(200, {{"session", "   "}}),
  };
  start_with(std::move(script));
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // A 429 from the service is not passed on as a status: the client gets 200 with rate_limited
  // set. Only a wait in whole seconds is reported, so the date form gives null. A session is
  // trimmed, a fractional expiry of 1.5 becomes 1, and a session of blanks counts as missing.
  const Case cases[] = {
      {"rate limited with a wait", 200,
       R"({"challenge_id":"","code_delivery":null,"expires_at":null,"rate_limited":true,"retry_after_seconds":30})"},
      {"rate limited with a date", 200,
       R"({"challenge_id":"","code_delivery":null,"expires_at":null,"rate_limited":true,"retry_after_seconds":null})"},
      {"upstream failure", 502, R"({"error":"upstream start failed: HTTP 500 Internal Server Error: boom"})"},
      {"challenge", 200,
       R"({"challenge_id":"chal-1","code_delivery":{"destination":"a***@example.com","delivery_medium":null},)"
       R"("expires_at":1,"rate_limited":false,"retry_after_seconds":null})"},
      {"blank session", 500, R"({"error":"upstream start did not return a verification session"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = post("/me/auth/otp/start", {{"email", "  Ada@Example.COM "}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
  }
  auto blank = post("/me/auth/otp/start", {{"email", " \t "}});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 400);
  EXPECT_EQ(blank->body, R"({"error":"email is required"})");

  const auto sent = requests_to("/v2/auth/passwordless/start");
  // Five requests for five table rows: the blank address was refused without asking the service.
  ASSERT_EQ(sent.size(), 5u);
  // The address typed with capitals and blanks goes out trimmed and in lower case.
  EXPECT_EQ(sent[0].body,
            R"({"application":"tarvik","client":"tarvik-cli","email":"ada@example.com","intent":"signin","tarvik":true})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
}

TEST_F(AccountsTest, StartSignsInAtOnceWhenTheServiceHandsOutAToken) {
  gateway::Script script;
  // The service answers the start call with a token instead of a challenge, so no confirm step
  // follows. The blanks around the token have to be trimmed before it is stored.
  script.account[kStart] = {reply(200, {{"tarVik", {{"accessToken", " tok.direct "}, {"expiresAt", 5000}}}},
                                  {cookie("never-read")})};
  start_with(std::move(script));
  auto response = post("/me/auth/otp/start", {{"email", "Ada@example.com"}});
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 200);
  // The usual fields of a start answer stay, with an empty challenge_id, and the new key is added
  // at the end. The capture group takes the key for the next request.
  const std::regex shape(
      R"re(\{"challenge_id":"","code_delivery":null,"expires_at":5000,"rate_limited":false,)re"
      R"re("retry_after_seconds":null,"access_token":"(qx_usr_[0-9a-f]{48})"\})re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(response->body, match, shape)) << response->body;
  auto me = get("/me", match[1]);
  ASSERT_TRUE(me);
  EXPECT_EQ(json::parse(me->body)["user_id"], server::hosted_user_id_for_email("ada@example.com"));
  auto row = store().load_provider_credential(server::hosted_user_id_for_email("ada@example.com"), "tarvik");
  // Three layers are checked in turn: the load succeeded, a row exists, and the row has settings.
  ASSERT_TRUE(row && *row && (*row)->settings);
  EXPECT_EQ((*row)->auth_token, "tok.direct");
  // Equality covers the whole map, so it also shows that the cookie sent with a start reply is not
  // stored. An expiresAt of 5000 is kept unchanged as milliseconds.
  EXPECT_EQ(*(*row)->settings, (server_store::ProviderSettings{
                                   {"email", "ada@example.com"}, {"expires_at_ms", "5000"}, {"preferred_source", "oauth"}}));
}

// A sign-in whose credential the store refuses for room is the client's
// to wait out, as every write at the disk's floor is: 507, not a failure
// of the server, and no key handed out.
TEST_F(AccountsTest, ASignInRefusedAtTheDiskFloorAnswers507) {
  gateway::Script script;
  // A token in the start reply makes that route store a credential too, so both routes reach the
  // refused write.
  script.account[kStart] = {reply(200, {{"tarVik", {{"accessToken", "tok.direct"}, {"expiresAt", 5000}}}})};
  script.account[kConfirm] = {reply(200, {{"tarVik", {{"accessToken", "tok.en.one"}, {"expiresIn", 3600}}}})};
  start_with(std::move(script));
  // Reports zero free bytes on the server's own store object. A handle from store() would not do,
  // since the probe is set on one object and the routes write through the server's.
  server_->state().store().set_free_disk_probe([]() -> std::optional<std::uint64_t> { return 0; });
  for (const auto& [path, body] : std::vector<std::pair<std::string, json>>{
           {"/me/auth/otp/start", {{"email", "ada@example.com"}}},
           {"/me/auth/otp/verify", {{"email", "bob@example.com"}, {"code", "123456"}, {"challenge_id", "s-1"}}}}) {
    SCOPED_TRACE(path);
    auto response = post(path, body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 507) << response->body;
    EXPECT_NE(response->body.find("disk is nearly full"), std::string::npos) << response->body;
    EXPECT_EQ(response->body.find("access_token"), std::string::npos) << response->body;
  }
}

TEST_F(AccountsTest, VerifySignsInStoresTheCredentialSealedAndIssuesAWorkingKey) {
  gateway::Script script;
  script.account[kConfirm] = {
      reply(200, {{"tarVik", {{"accessToken", "tok.en.one"}, {"expiresIn", 3600}}}}, {cookie("r%2Fone")}),
      reply(200, {{"tarVik", {{"accessToken", "tok.en.two"}, {"expiresIn", 3600}}}}, {cookie("r2")}),
  };
  script.account[kBalance] = {reply(200, balance_reply())};
  start_with(std::move(script));

  // The clock is read before the sign-in and again after it, so the expiry can be bounded without
  // knowing the exact moment: expiresIn of 3600 seconds must add 3,600,000 ms to a time between
  // the two.
  const auto before = api::now_ms();
  const auto first = sign_in(" Ada@Example.com");
  ASSERT_TRUE(first.is_object());
  const std::string key = first.value("access_token", "");
  EXPECT_TRUE(std::regex_match(key, std::regex("qx_usr_[0-9a-f]{48}"))) << key;
  EXPECT_EQ(first["signed_in"], true);
  EXPECT_EQ(first["email"], "ada@example.com");
  // The expiry is a string of digits in this answer, whereas the start route gives a number.
  const auto expires = std::stoll(first["expires_at"].get<std::string>());
  EXPECT_GE(expires, before + 3'600'000);
  EXPECT_LE(expires, api::now_ms() + 3'600'000);
  // Compares text, so key order and number form count too: whole numbers from the service appear
  // as 100.0 and 5.0.
  EXPECT_EQ(first["balance"].dump(),
            R"({"plan_name":"Pro","plan_limit":100.0,"plan_used":40.5,"plan_remaining":59.5,)"
            R"("purchases_total":5.0,"purchases_remaining":2.0,"total_available":61.5})");
  EXPECT_EQ(first["manual_key_present"], false);
  EXPECT_EQ(first["preferred_source"], "oauth");
  EXPECT_EQ(first["hosted_user_login_enabled"], true);

  const auto confirms = requests_to("/v2/auth/passwordless/confirm");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].body,
            R"({"application":"tarvik","client":"tarvik-cli","code":"123456","email":"ada@example.com",)"
            R"("intent":"signin","session":"s-1","tarvik":true})");
  const auto balances = requests_to("/credits/balance");
  ASSERT_EQ(balances.size(), 1u);
  // The balance is fetched during the sign-in itself, with the token just received.
  EXPECT_EQ(balances[0].header("authorization"), "Bearer tok.en.one");

  // The key is the user's bearer; the user is the e-mail's hosted user.
  auto me = get("/me", key);
  ASSERT_TRUE(me);
  ASSERT_EQ(me->status, 200);
  const std::string user_id = server::hosted_user_id_for_email("ada@example.com");
  EXPECT_EQ(json::parse(me->body)["user_id"], user_id);

  auto row = store().load_provider_credential(user_id, "tarvik");
  ASSERT_TRUE(row && *row && (*row)->settings);
  EXPECT_EQ((*row)->auth_token, "tok.en.one");
  // The cookie arrived as r%2Fone and is stored percent-decoded.
  EXPECT_EQ((*(*row)->settings)["refresh_cookie"], "r/one");
  auto listed = store().list_provider_credentials(user_id);
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ((*listed)[0].auth_method, "oauth");
  // Neither the token, the cookie nor the key is kept or logged in clear.
  const std::string bytes = store_bytes();
  const std::string logged = log();
  // The cookie is looked for in both its encoded and decoded form, since either would give it
  // away. The list holds C strings, hence c_str() on the key, which outlives the loop.
  for (const std::string secret : {"tok.en.one", "r/one", "r%2Fone", key.c_str()}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    EXPECT_EQ(logged.find(secret), std::string::npos);
  }

  // Signing in again, as the same caller, replaces the key at once.
  auto again = post("/me/auth/otp/verify", {{"email", "other@example.com"}, {"code", "1"}, {"challenge_id", "s-2"}},
                    key);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  const std::string second_key = json::parse(again->body).value("access_token", "");
  auto old = get("/me", key);
  ASSERT_TRUE(old);
  // The key presented with the second sign-in stops working as soon as that sign-in has answered.
  EXPECT_EQ(old->status, 401);
  EXPECT_EQ(old->body, R"({"error":"invalid bearer token"})");
  auto now_me = get("/me", second_key);
  ASSERT_TRUE(now_me);
  EXPECT_EQ(json::parse(now_me->body)["user_id"], user_id);
}

TEST_F(AccountsTest, VerifyRefusals) {
  gateway::Script script;
  // Five replies for six cases: the blank code is refused before the service is asked, so the
  // first reply belongs to the wrong code. The fourth has a token field but no accessToken, which
  // counts as no token.
  script.account[kConfirm] = {
      reply(400, {{"error", "wrong code"}}),
      reply(429, {{"error", "slow"}}, {}, {{"Retry-After", "7"}}),
      reply(503, {{"error", "down"}}),
      reply(200, {{"tarVik", {{"token", "none"}}}}),
      AccountReply{200, nullptr, std::string("not json"), {}, {}},
  };
  start_with(std::move(script));
  struct Case {
    const char* name;
    json body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"blank code", {{"email", "a@b.c"}, {"code", " "}, {"challenge_id", "s"}}, 400,
       "email, code, and challenge_id are required"},
      // What the service refuses is the client's to correct, with the status
      // the service gave; only the service failing is a gateway error.
      {"wrong code", {{"email", "a@b.c"}, {"code", "1"}, {"challenge_id", "s"}}, 400,
       R"(upstream confirm failed: HTTP 400 Bad Request: {\"error\":\"wrong code\"})"},
      {"upstream 429", {{"email", "a@b.c"}, {"code", "1"}, {"challenge_id", "s"}}, 429,
       R"(upstream confirm failed: HTTP 429 Too Many Requests: {\"error\":\"slow\"})"},
      {"upstream down", {{"email", "a@b.c"}, {"code", "1"}, {"challenge_id", "s"}}, 502,
       R"(upstream confirm failed: HTTP 503 Service Unavailable: {\"error\":\"down\"})"},
      {"no token", {{"email", "a@b.c"}, {"code", "1"}, {"challenge_id", "s"}}, 500,
       "confirm did not return an tarVik access token"},
      {"not json", {{"email", "a@b.c"}, {"code", "1"}, {"challenge_id", "s"}}, 500, "parse verify body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = post("/me/auth/otp/verify", c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    // Only the start of the body is compared, because the parse error goes on with the parser's
    // own text. The expected messages are written as they stand inside JSON, with their quotes
    // escaped.
    const std::string expected = R"({"error":")" + c.error;
    EXPECT_EQ(response->body.substr(0, expected.size()), expected) << response->body;
    if (c.status == 429) {
      // The service's wait is passed on as a header here, unlike the start route, which puts it in
      // the body.
      EXPECT_EQ(response->get_header_value("Retry-After"), "7");
    }
  }
  // The star unwraps the load result, so what is tested is whether a row exists: none of the
  // refusals may leave a credential behind.
  EXPECT_FALSE(*store().load_provider_credential(server::hosted_user_id_for_email("a@b.c"), "tarvik"));
}

// An account service that can't be reached gives no answer to pass on: the
// sign-in routes answer 500 with the client's error, where a 5xx the service
// sent is a 502.
TEST_F(AccountsTest, AnAccountServiceThatCantBeReachedAnswers500) {
  // Port 1 on loopback: nothing listens, the connection is refused at once.
  env_.set("TARVIK_AUTH_URL", "http://127.0.0.1:1/");
  // start_with would point the account URL at the gateway, so this test switches to hosted mode
  // and starts the server itself once its own URL is set.
  hosted();
  start(options());
  const struct {
    const char* path;
    json body;
    const char* error;
  } cases[] = {
      {"/me/auth/otp/start", {{"email", "a@b.c"}}, "start request failed: "},
      {"/me/auth/otp/verify", {{"email", "a@b.c"}, {"code", "1"}, {"challenge_id", "s"}}, "verify request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = post(c.path, c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500) << response->body;
    // The rest of the message is the HTTP client's error text, so only the prefix is fixed.
    const std::string expected = R"({"error":")" + std::string(c.error);
    EXPECT_EQ(response->body.substr(0, expected.size()), expected) << response->body;
  }
}

// A signed-in user set up directly in the store, with a token that runs out
// within the minute.
struct Seeded {
  std::string user_id = "qx_seeded";
  // This lacks the 48 hex digits of a key handed out by the routes; issue_user_key registers the
  // value it is given, and the server then accepts it as a bearer.
  std::string key = "qx_usr_seeded";
};

// The stand-in gateway's own answers, as `--serve` meets them when the
// account and billing URLs name it: the status shows its balance.
TEST_F(AccountsTest, TheStandInGatewaysOwnAnswersSignInAndShowABalance) {
  // With an empty script every request falls through to the gateway's built-in replies.
  start_with(gateway::Script{});
  const auto status = sign_in();
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(status["balance"].dump(),
            R"({"plan_name":"Stand-in","plan_limit":20.0,"plan_used":7.5,"plan_remaining":12.5,)"
            R"("purchases_total":0.0,"purchases_remaining":0.0,"total_available":12.5})");
  auto again = get("/me/auth/status", status.value("access_token", ""));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  // A separate status request with the issued key shows the same balance, so it does not depend on
  // the sign-in answer.
  EXPECT_EQ(json::parse(again->body)["balance"]["total_available"], 12.5);
}

TEST_F(AccountsTest, StatusRefreshesAnExpiringTokenKeepingCookieAndChoicesThenDropsARefusedOne) {
  gateway::Script script;
  // The first reply's lifetime of 30 seconds is below the 60-second refresh margin, so the next
  // status request has to refresh again and meets the 401.
  script.account[kRefresh] = {
      // No new cookie: the stored one stays in force.
      reply(200, {{"accessToken", "tok.en.r1"}, {"expiresIn", 30}}),
      reply(401, {{"error", "expired"}}),
  };
  script.account[kBalance] = {reply(200, balance_reply()), reply(200, {{"success", "true"}, {"balance", {}}})};
  start_with(std::move(script));
  const Seeded seeded;
  // One handle is kept for the whole test; rows are loaded afresh after each request to see the
  // server's changes.
  auto s = store();
  ASSERT_TRUE(s.issue_user_key(seeded.user_id, "seeded@example.com", seeded.key));
  server_store::ProviderCredentialWrite write;
  write.auth_token = "tok.en.old";
  write.auth_method = "oauth";
  // Expires one second from now, inside the margin, so the first status request must refresh. The
  // last two settings are the user's choices, which the refresh has to carry over.
  write.settings = server_store::ProviderSettings{{"refresh_cookie", "c1"},
                                                  {"expires_at_ms", std::to_string(api::now_ms() + 1'000)},
                                                  {"email", "seeded@example.com"},
                                                  {"preferred_source", "manual"},
                                                  {"has_manual_backup", "true"}};
  ASSERT_TRUE(s.upsert_provider_credential(seeded.user_id, "tarvik", write));

  auto first = get("/me/auth/status", seeded.key);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const json status = json::parse(first->body);
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(status["preferred_source"], "manual");
  EXPECT_EQ(status["manual_key_present"], true);
  // Only signing in hands out a key; a status answer does not repeat it.
  EXPECT_FALSE(status.contains("access_token"));
  auto row = s.load_provider_credential(seeded.user_id, "tarvik");
  ASSERT_TRUE(row && *row && (*row)->settings);
  EXPECT_EQ((*row)->auth_token, "tok.en.r1");
  // The refresh reply set no cookie, so the old one must survive; losing it would leave the next
  // refresh with nothing to send.
  EXPECT_EQ((*(*row)->settings)["refresh_cookie"], "c1");
  EXPECT_EQ((*(*row)->settings)["has_manual_backup"], "true");
  EXPECT_EQ(status["expires_at"], (*(*row)->settings)["expires_at_ms"]);
  // Billing is asked with the new token, so the refresh has to happen before the balance is
  // fetched.
  EXPECT_EQ(requests_to("/credits/balance").at(0).header("authorization"), "Bearer tok.en.r1");

  // Still within the minute: refreshed again with the kept cookie, and the
  // service's 401 removes the credential.
  auto second = get("/me/auth/status", seeded.key);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200);
  // A refused refresh is still a 200 for the caller: the answer is that of a signed-out user, with
  // every credential field empty.
  EXPECT_EQ(second->body,
            R"({"signed_in":false,"email":null,"expires_at":null,"balance":null,"manual_key_present":false,)"
            R"("preferred_source":null,"hosted_user_login_enabled":true})");
  const auto refreshes = requests_to("/v2/auth/refresh");
  ASSERT_EQ(refreshes.size(), 2u);
  for (const auto& r : refreshes) {
    // The stored value goes back under the cookie name it came with, and the body is an empty JSON
    // object.
    EXPECT_EQ(r.header("cookie"), "_h2p_xinzq_dutubwc=c1");
    EXPECT_EQ(r.body, "{}");
  }
  EXPECT_FALSE(*s.load_provider_credential(seeded.user_id, "tarvik"));
}

TEST_F(AccountsTest, StatusLeavesAlonePlainKeysFreshTokensAndCookiesWithControlCharacters) {
  gateway::Script script;
  // One balance reply per case. In the first, success is the string "true" and not a boolean, so
  // the balance is refused and shown as null. The second is valid but empty, and is filled in as
  // the Free plan with zeros.
  script.account[kBalance] = {reply(200, {{"success", "true"}, {"balance", {}}}),
                              reply(200, {{"success", true}, {"balance", json::object()}})};
  start_with(std::move(script));
  const Seeded seeded;
  auto s = store();
  ASSERT_TRUE(s.issue_user_key(seeded.user_id, "x", seeded.key));
  struct Case {
    const char* name;
    server_store::ProviderCredentialWrite write;
    std::string body;
  };
  server_store::ProviderCredentialWrite plain_key;
  // A row with an API key and no token: the user is not signed in, the preferred source reads as
  // manual, and the key still serves as the bearer for billing.
  plain_key.api_key = "sk-manual";
  server_store::ProviderCredentialWrite bad_cookie;
  bad_cookie.auth_token = "tok";
  bad_cookie.auth_method = "oauth";
  // The expiry reads as 12, long past, so a refresh would be due. The line break in the cookie
  // would split the request header, so no refresh is sent; the user stays signed in and the expiry
  // is shown as plain 12.
  bad_cookie.settings = server_store::ProviderSettings{{"refresh_cookie", "c\n1"}, {"expires_at_ms", "+0012"}};
  const Case cases[] = {
      {"api key: balance fetched with it, a string success refused", plain_key,
       R"({"signed_in":false,"email":null,"expires_at":null,"balance":null,"manual_key_present":false,)"
       R"("preferred_source":"manual","hosted_user_login_enabled":true})"},
      {"cookie with a line break: never sent", bad_cookie,
       R"({"signed_in":true,"email":null,"expires_at":"12","balance":{"plan_name":"Free","plan_limit":0.0,)"
       R"("plan_used":0.0,"plan_remaining":0.0,"purchases_total":0.0,"purchases_remaining":0.0,)"
       R"("total_available":0.0},"manual_key_present":false,"preferred_source":"oauth",)"
       R"("hosted_user_login_enabled":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the row of the case before, as both use the same user and provider.
    ASSERT_TRUE(s.upsert_provider_credential(seeded.user_id, "tarvik", c.write));
    auto response = get("/me/auth/status", seeded.key);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.body);
  }
  EXPECT_TRUE(requests_to("/v2/auth/refresh").empty());
  EXPECT_EQ(requests_to("/credits/balance").at(0).header("authorization"), "Bearer sk-manual");

  auto nobody = get("/me/auth/status");
  ASSERT_TRUE(nobody);
  // Status answers a caller without a key as signed out, not with a 401.
  EXPECT_EQ(nobody->status, 200);
  EXPECT_EQ(json::parse(nobody->body)["signed_in"], false);
}

TEST_F(AccountsTest, LogoutDeletesTheCredentialAndRevokesTheKeyAtOnce) {
  start_with({});
  const std::string key = sign_in().value("access_token", "");
  ASSERT_FALSE(key.empty());
  const std::string user_id = server::hosted_user_id_for_email("ada@example.com");
  // Makes sure there is a credential to delete, so that its absence after the logout means
  // something.
  ASSERT_TRUE(*store().load_provider_credential(user_id, "tarvik"));

  auto out = post("/me/auth/logout", json::object(), key);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  EXPECT_EQ(out->body, "");
  EXPECT_FALSE(*store().load_provider_credential(user_id, "tarvik"));
  // The revoked key is treated differently by the two routes: /me rejects it, while the status
  // route reports a signed-out user.
  for (const char* path : {"/me", "/me/auth/status"}) {
    SCOPED_TRACE(path);
    auto after = get(path, key);
    ASSERT_TRUE(after);
    if (std::string(path) == "/me") {
      EXPECT_EQ(after->status, 401);
      EXPECT_EQ(after->body, R"({"error":"invalid bearer token"})");
    } else {
      EXPECT_EQ(json::parse(after->body)["signed_in"], false);
    }
  }
  auto again = post("/me/auth/logout", json::object(), key);
  ASSERT_TRUE(again);
  // Logging out is not repeatable with the same key, because the first logout revoked it.
  EXPECT_EQ(again->status, 401);
}

TEST_F(AccountsTest, PreferredSource) {
  start_with({});
  const Seeded seeded;
  auto s = store();
  ASSERT_TRUE(s.issue_user_key(seeded.user_id, "x", seeded.key));
  auto put = [&](const json& body) {
    return client().Put("/me/providers/tarvik/preferred-source", {{"Authorization", "Bearer " + seeded.key}},
                        body.dump(), "application/json");
  };
  // Has to come before the first upsert below: this is the answer when the user has no row at all.
  auto none = put({{"source", "manual"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(none->body, R"({"error":"no tarvik credential configured"})");

  server_store::ProviderCredentialWrite cookie_only;
  cookie_only.auth_token = "tok";
  cookie_only.auth_method = "oauth";
  cookie_only.settings = server_store::ProviderSettings{{"refresh_cookie", "c"}};
  server_store::ProviderCredentialWrite with_expiry = cookie_only;
  // Replaces the copied settings as a whole, so this row has an expiry and no refresh cookie.
  with_expiry.settings = server_store::ProviderSettings{{"expires_at_ms", "99999999999999"}};
  struct Case {
    const char* name;
    server_store::ProviderCredentialWrite row;
    json body;
    int status;
    std::string answer;
    std::string auth_method;  // after the call
  };
  // Choosing manual leaves the row listed as oauth when it has an expiry, but a row with only a
  // cookie is listed as api_key afterwards. Blanks around the source are trimmed, while its case
  // matters. The message shows a tab as a backslash and a t, and JSON doubles that backslash. A
  // refused request leaves the listing as it was.
  const Case cases[] = {
      {"blanks around", with_expiry, {{"source", " manual "}}, 204, "", "oauth"},
      {"cookie without expiry", cookie_only, {{"source", "manual"}}, 204, "", "api_key"},
      {"other case", with_expiry, {{"source", "Manual"}}, 400,
       R"({"error":"source must be \"oauth\" or \"manual\", got \"Manual\""})", "oauth"},
      {"control character", with_expiry, {{"source", "o\tauth"}}, 400,
       R"({"error":"source must be \"oauth\" or \"manual\", got \"o\\tauth\""})", "oauth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the row before each case, so a change made by one does not reach the next.
    ASSERT_TRUE(s.upsert_provider_credential(seeded.user_id, "tarvik", c.row));
    auto response = put(c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.answer);
    auto listed = s.list_provider_credentials(seeded.user_id);
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_EQ((*listed)[0].auth_method, c.auth_method);
    if (c.status == 204) {
      auto row = s.load_provider_credential(seeded.user_id, "tarvik");
      EXPECT_EQ((*(*row)->settings)["preferred_source"], "manual");
      // Only the preference changes; the token stays, so the user can go back to it later.
      EXPECT_EQ((*row)->auth_token, "tok");
    }
  }
}

TEST(AccountRules, ValueReaders) {
  struct RetryCase {
    const char* value;
    std::optional<std::uint64_t> seconds;
  };
  // Only digits with an optional plus are accepted, without blanks. 18446744073709551616 is 2^64,
  // one more than fits, and gives nullopt instead of wrapping round.
  const RetryCase retries[] = {
      {"30", 30},   {"+30", 30}, {"+", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
      {" 30", std::nullopt}, {"18446744073709551616", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : retries) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(server::parse_retry_after(c.value), c.seconds);
  }
  struct ExpiryCase {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // Here a minus is allowed as well. 9223372036854775808 is 2^63, one past the largest int64,
  // while the same digits with a minus are exactly the smallest one and must be read.
  const ExpiryCase expiries[] = {
      {"1700000000000", 1700000000000}, {"+0012", 12}, {"-5", -5}, {"-", std::nullopt}, {"", std::nullopt},
      {"12a", std::nullopt}, {" 12", std::nullopt}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : expiries) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(server::parse_stored_expiry(c.text), c.value);
  }
  const std::int64_t now = 1'000'000;
  // The margin is 60,000 ms: a token with exactly that much left is kept, and one with a
  // millisecond less is refreshed.
  EXPECT_FALSE(server::token_needs_refresh(now + 60'000, now));
  EXPECT_TRUE(server::token_needs_refresh(now + 59'999, now));
  // The smallest int64 minus now would overflow, so the comparison has to hold at the ends of the
  // range too.
  EXPECT_TRUE(server::token_needs_refresh(std::numeric_limits<std::int64_t>::min(), now));
  EXPECT_FALSE(server::token_needs_refresh(std::numeric_limits<std::int64_t>::max(), now));
}

TEST(AccountRules, EmailsThatDifferInCaseOrBlanksShareOneUser) {
  const std::string id = server::hosted_user_id_for_email(server::normalize_email("ada@example.com"));
  EXPECT_TRUE(std::regex_match(id, std::regex("qx_[0-9a-f]{32}"))) << id;
  // The second address begins with a no-break space, which has to be trimmed like an ordinary
  // blank.
  for (const char* email : {" ADA@Example.Com\t", "\u00a0ada@EXAMPLE.com"}) {
    SCOPED_TRACE(email);
    EXPECT_EQ(server::hosted_user_id_for_email(server::normalize_email(email)), id);
  }
  // Lowering covers more than ASCII: É becomes é, and the dotted capital İ becomes an i followed
  // by a combining dot, so the text can grow in code points.
  EXPECT_EQ(server::normalize_email("\u00c9LODIE@\u0130.COM"), "\u00e9lodie@i\u0307.com");
  EXPECT_NE(server::hosted_user_id_for_email("bob@example.com"), id);
}

}  // namespace
}  // namespace server_test
