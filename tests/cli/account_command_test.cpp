// The account commands end to end: the built program against the stand-in
// account service, in a temporary home; the prompt and the logout's effect
// on the process in process.
#include "cli/account_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/account_credential.hpp"
#include "api/account_facts.hpp"
#include "api/account_status.hpp"
#include "config/environment.hpp"
#include "config/secret_store.hpp"
#include "env_scope.hpp"
#include "piped_text.hpp"
#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::piped;

// Given to the test process and to the program it starts, so that a value encrypted by one can be
// decrypted by the other.
constexpr const char* kSecretKey = "account-test-key";

class AccountTest : public ::testing::Test {
 protected:
  // The directories come first: the program runs in the workspace, and some tests write the
  // credentials file straight into the config directory.
  void SetUp() override {
    fs::create_directories(config_home());
    fs::create_directories(workspace());
    env_.set("HOME", home().string())
        .set("TARVIK_CONFIG_HOME", config_home().string())
        .set("TARVIK_SECRET_KEY", kSecretKey);
    // Keys and addresses from the developer's own shell must not reach the code that tests call in
    // process. The started program gets a separate list of variables in tarvik().
    for (const char* name : {"USERPROFILE", "TARVIK_API_KEY", "TARVIK_AUTH_TOKEN", "TARVIK_AUTH_URL",
                             "TARVIK_ACCOUNT_API_URL", "TARVIK_BILLING_URL", "TARVIK_BASE_URL", "TARVIK_MODE"}) {
      env_.unset(name);
    }
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path config_home() const { return home() / ".tarvik"; }
  fs::path credentials() const { return config_home() / "credentials.json"; }
  fs::path workspace() const { return dir_.path() / "ws"; }

  // The stand-in on `script` (JSON text), or on its own answers.
  void start(std::string_view script = R"({"replies": []})") {
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is
    // recorded and the test goes on without a running server.
    auto parsed = gateway::parse_script(script);
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto port = server_->start(std::move(*parsed));
    ASSERT_TRUE(port) << port.error().message;
  }

  // A fresh stand-in, its replies and its record unused.
  void restart(std::string_view script) {
    // The new server may listen at another address. A test that has put the address into env_ must
    // set it again after this call, as StatusBodyRefreshAndSendFailure does; tarvik() asks for
    // base_url() on each run and needs no such step.
    server_ = std::make_unique<gateway::Gateway>();
    start(script);
  }

  // Runs the built program to its end and hands back its exit code and output. The input is the
  // text typed at the prompts, one line per answer, and extra adds variables or replaces the usual
  // ones.
  support::ProcessResult tarvik(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                                std::map<std::string, std::string> extra = {}) {
    support::Command command;
    // TARVIK_EXE has to be defined by the build as the path of the program.
    command.argv = {TARVIK_EXE};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = workspace();
    // With replace set, the program gets the variables below in place of the test's own, which is
    // why PATH has to be listed too.
    command.env.replace = true;
    command.env.set = {{"HOME", home().string()},
                       {"TARVIK_CONFIG_HOME", config_home().string()},
                       {"TARVIK_SECRET_KEY", kSecretKey},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                       {"TARVIK_AUTH_URL", server_->base_url()},
                       {"TARVIK_ACCOUNT_API_URL", server_->base_url()},
                       {"TARVIK_BILLING_URL", server_->base_url()}};
    // Applied last, so that a test can override an address, as PlainHttpAccountServiceIsRefused
    // does. A variable can be made empty this way but not removed.
    for (auto& [name, value] : extra) command.env.set[name] = value;
    // The deadline keeps a program that waits for more input from holding up the test run for
    // good.
    auto result = support::run_process(command, {.input = std::move(input), .deadline = std::chrono::seconds(60)});
    EXPECT_TRUE(result) << result.error().message;
    // If the program could not be run, the failure is already recorded and the caller gets a
    // default result, so that no test reads a value out of an error.
    return result.value_or(support::ProcessResult{});
  }

  // A saved account entry as a sign-in leaves it.
  void save_entry(const std::string& token, std::optional<std::string> cookie, std::optional<std::int64_t> expires) {
    // Works in two steps: this call creates the entry with its encrypted token, then the file is
    // loaded again, extended and written back. The order matters, since the second step edits what
    // the first one wrote. A cookie or expiry of nullopt leaves its key out, which tests use to
    // keep the program from refreshing.
    ASSERT_TRUE(runtime::save_managed_provider_credential("Tarvik", "TARVIK_AUTH_TOKEN", token, "oauth"));
    auto root = runtime::load_credentials_root_json();
    ASSERT_TRUE(root);
    // A reference into root, so the edits below are part of what is written back.
    auto& entry = (*root)["providers"]["Tarvik"];
    if (cookie) entry["refresh_cookie_encrypted"] = runtime::encrypt_secret(*cookie).value();
    // An absolute time in milliseconds on the clock of api::now_ms(), not a duration; an expired
    // token is saved as now_ms() - 1000.
    if (expires) entry["expires_at_ms"] = *expires;
    entry["email"] = "ann@example.com";
    ASSERT_TRUE(runtime::write_credentials_root_json(*root));
  }

  // Reads the file again on each call and so shows what the program wrote last. A missing entry
  // gives a JSON null and no failure; only a file that can't be loaded fails the test.
  json entry() const {
    auto root = runtime::load_credentials_root_json();
    EXPECT_TRUE(root);
    return root ? root->value("/providers/Tarvik"_json_pointer, json()) : json();
  }

  // Takes the JSON string as it is stored. A value that isn't a string makes get throw, and one
  // that doesn't decrypt fails the test and gives an empty string.
  static std::string decrypt(const json& value) {
    auto plain = runtime::decrypt_secret(value.get<std::string>());
    EXPECT_TRUE(plain);
    return plain.value_or("");
  }

  // Gives the requests in the order the server recorded them, such as "GET /ai/account". Tests
  // compare the whole list, so an extra, missing or reordered request shows.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& request : server_->requests()) lines.push_back(request.method + " " + request.path);
    return lines;
  }

  // Members are destroyed in reverse order: the server goes first, then the environment scope, and
  // the directory last, when nothing uses it any more.
  support::TempDir dir_ = support::TempDir::create("account-test").value();
  testing_support::EnvScope env_;
  std::unique_ptr<gateway::Gateway> server_ = std::make_unique<gateway::Gateway>();
};

// Follows one sign-in from the typed answers through both requests to the saved entry. The address
// is typed in mixed case and has to be lower-cased before it is sent and shown.
TEST_F(AccountTest, LoginSendsTheExactBodiesAndSavesTheEncryptedEntry) {
  start();
  // Taken before the run to give the expiry a lower bound: the saved time must be at least one
  // hour, 3,600,000 ms, after this moment, however long the run takes.
  const auto before = api::now_ms();
  const auto result = tarvik({"login"}, "Ann@Example.COM\n123456\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v2/auth/passwordless/start");
  // The bodies are compared as text, so their keys have to stay in alphabetical order. The second
  // body repeats the members of the first and adds the typed code and the session to confirm.
  EXPECT_EQ(requests[0].body,
            R"({"application":"tarvik","client":"tarvik-cli","email":"ann@example.com","intent":"signin","tarvik":true})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].path, "/v2/auth/passwordless/confirm");
  EXPECT_EQ(requests[1].body,
            R"({"application":"tarvik","client":"tarvik-cli","code":"123456","email":"ann@example.com",)"
            R"("intent":"signin","session":"session-1","tarvik":true})");
  // Both steps happen before there is a token, so neither request may carry an authorization
  // header.
  for (const auto& request : requests) EXPECT_FALSE(request.header("authorization"));

  // The answers come from a pipe and are not echoed, so each label is followed directly by the
  // line break that the program prints itself.
  EXPECT_EQ(result.out,
            piped("\n  \x1b[38;5;45m\x1b[1mTarvik CLI \x1b[0m\x1b[2m— Account sign in\x1b[0m\n\n"
            "  Email: \n  Sent a verification code to \x1b[1mann@example.com\x1b[0m.\n\n"
            "  Code: \n  \x1b[38;5;45m✓\x1b[0m \x1b[1mSigned in as ann@example.com\x1b[0m\n\n"
            "  You can now run:\n"
            "    \x1b[1mtarvik\x1b[0m                 start the TUI\n"
            "    \x1b[1mtarvik \"<prompt>\"\x1b[0m      one-shot prompt\n"
            "    \x1b[1mtarvik account status\x1b[0m  show plan + credits\n\n"
            "  \x1b[2mYour JWT and refresh metadata are saved at ~/.tarvik/credentials.json.\x1b[0m\n"
            "  \x1b[2mThe CLI refreshes the JWT before calling api.tarvik.dev.\x1b[0m\n\n"));

  const json saved = entry();
  // The prefix marks the encrypted form. Checking it and then decrypting shows both that the value
  // isn't stored in clear and that it can be recovered with the same key.
  EXPECT_TRUE(saved["api_key_encrypted"].get<std::string>().starts_with("enc:v1:"));
  EXPECT_EQ(decrypt(saved["api_key_encrypted"]), "standin.jwt.1");
  EXPECT_TRUE(saved["refresh_cookie_encrypted"].get<std::string>().starts_with("enc:v1:"));
  EXPECT_EQ(decrypt(saved["refresh_cookie_encrypted"]), "refresh-1");
  EXPECT_EQ(saved["env_var"], "TARVIK_AUTH_TOKEN");
  EXPECT_EQ(saved["auth_method"], "oauth");
  EXPECT_EQ(saved["email"], "ann@example.com");
  EXPECT_EQ(saved["token_issuer"], server_->base_url());
  EXPECT_GE(saved["expires_at_ms"].get<std::int64_t>(), before + 3'600'000);
  // The token, the cookie and the code never appear in the file in clear.
  const auto text = support::read_file(credentials()).value().value();
  for (const char* secret : {"standin.jwt.1", "refresh-1", "123456"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The mask keeps the nine permission bits and drops the file type; 0600 lets only the owner read
  // and write the file.
  struct stat info {};
  ASSERT_EQ(::stat(credentials().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AccountTest, LoginFailures) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    std::string input;
    std::string err;
    // The number of requests that must have arrived: 0 when the e-mail is missing, 1 when the
    // start request went out but the confirmation never did.
    std::size_t requests;
  };
  // A session that is a number counts as no session. --email= counts as given but empty, so the
  // program fails without falling back to the prompt, though the input holds an address. The empty
  // code is noticed only after the start request, hence its count of 1.
  const Case cases[] = {
      {"429 on start",
       R"({"replies": [], "account": {"POST /v2/auth/passwordless/start": [{"status": 429, "text": "slow down"}]}})",
       {"login"}, "ann@example.com\n",
       "error: sign-in start failed: HTTP 429 Too Many Requests: slow down\n\nRun `tarvik --help` for usage.\n", 1},
      {"no session", R"({"replies": [], "account": {"POST /v2/auth/passwordless/start": [{"body": {"session": 7}}]}})",
       {"login"}, "ann@example.com\n",
       "error: upstream did not return a verification session\n\nRun `tarvik --help` for usage.\n", 1},
      {"end of input at the e-mail", R"({"replies": []})", {"login"}, "",
       "error: email is required\n\nRun `tarvik --help` for usage.\n", 0},
      {"--email= alone", R"({"replies": []})", {"account", "login", "--email="}, "ann@example.com\n",
       "error: email is required\n\nRun `tarvik --help` for usage.\n", 0},
      {"empty code", R"({"replies": []})", {"login"}, "ann@example.com\n\n",
       "error: verification code is required\n\nRun `tarvik --help` for usage.\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so that the request count starts from zero and the row's own
    // replies are in place.
    restart(c.script);
    const auto result = tarvik(c.args, c.input);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(server_->requests().size(), c.requests);
    // No failed sign-in may leave a credentials file behind, not even one that got as far as
    // asking for the code.
    EXPECT_FALSE(fs::exists(credentials()));
  }
}

// A credentials file that does not read is the user's to mend: the error
// names it, and the sign-in leaves it as it was.
TEST_F(AccountTest, LoginWithAnUnreadableCredentialsFileNamesItAndKeepsIt) {
  // Cut off in the middle of an object, so the parser runs into the end of the text, and that is
  // what the error has to say after the path.
  const std::string broken = "{\"providers\": {\"Tarvik\": ";
  fs::create_directories(config_home());
  ASSERT_TRUE(support::write_file_atomic(credentials(), broken));
  start();
  const auto result = tarvik({"login"}, "ann@example.com\n123456\n");
  EXPECT_EQ(result.exit_code, 1);
  // The start and the end of the message are checked apart, which leaves the parser's wording in
  // between open.
  EXPECT_TRUE(result.err.starts_with("error: " + credentials().string() + ": EOF while parsing")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n\nRun `tarvik --help` for usage.\n")) << result.err;
  // The text must be the same byte for byte. Writing a new file over it would lose whatever other
  // entries the user could still rescue.
  EXPECT_EQ(support::read_file(credentials()).value(), broken);
}

// A start reply that already brings an access token completes the sign-in: no code is asked for
// and no confirm request is sent.
TEST_F(AccountTest, LoginWithTheEmailOptionAndATokenInTheStartReply) {
  start(R"({"replies": [], "account": {"POST /v2/auth/passwordless/start": [
             {"body": {"tarVik": {"accessToken": "direct.jwt.1", "email": "other@example.com"}}}]}})");
  // No input is given, so the run can succeed only if neither the e-mail nor the code is read from
  // the prompt.
  const auto result = tarvik({"account", "login", "--email", "ANN@example.com"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(request_lines(), std::vector<std::string>{"POST /v2/auth/passwordless/start"});
  // The two addresses differ on purpose. The message shows the one from the option, lower-cased,
  // while the saved entry takes the one from the reply.
  EXPECT_NE(result.out.find("Signed in as ann@example.com"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Email: "), std::string::npos);
  EXPECT_EQ(decrypt(entry()["api_key_encrypted"]), "direct.jwt.1");
  EXPECT_EQ(entry()["email"], "other@example.com");
}

TEST_F(AccountTest, PlainHttpAccountServiceIsRefused) {
  start();
  // Names under .invalid are reserved and never resolve, so the run can't reach a real host even
  // if the address were let through.
  const auto result = tarvik({"login"}, "ann@example.com\n", {{"TARVIK_AUTH_URL", "http://account.invalid"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "error: refusing to talk to the account service over plain http at account.invalid; use an https URL"
            "\n\nRun `tarvik --help` for usage.\n");
}

// The report asks ai/account, then ai/models, then credits/balance, and shows the first that
// answers. If none does, the message quotes the last failure, here the 401 from credits/balance.
TEST_F(AccountTest, StatusReport) {
  struct Case {
    const char* name;
    std::string script;
    std::string out;
  };
  // In the full payload the blank e-mail is passed over for user.email, which is trimmed to bo@x.
  // The plan comes from balance.plan.name, also trimmed. The credits are the text " 42.5 " and
  // appear as 42, and the models are counted, giving 3.
  const Case cases[] = {
      {"every endpoint fails",
       R"({"replies": [], "account": {"GET /ai/account": [{"status": 500, "text": "a"}],
           "GET /ai/models": [{"status": 503, "text": "b"}], "GET /credits/balance": [{"status": 401, "text": "no"}]}})",
       "\n  \x1b[38;5;208m!\x1b[0m  Could not reach Tarvik account API: credits/balance returned HTTP 401 Unauthorized: "
       "no\n     OTP JWTs are refreshed from account.tarvik.dev; API keys are sent as x-api-key.\n"
       "     Run \x1b[1mtarvik account login\x1b[0m again if the JWT refresh cookie has expired.\n\n"},
      {"the second endpoint answers",
       R"({"replies": [], "account": {"GET /ai/account": [{"status": 500, "text": "a"}]}})",
       "\n  \x1b[1mTarvik account\x1b[0m\n    Auth:           Web JWT (TARVIK_AUTH_TOKEN)\n"
       "    API:            api.tarvik.dev/ai/models\n    Email:          ann@example.com\n"
       "    Models visible: 1\n    Default model:  tarvik-beta\n\n"},
      {"a full payload",
       R"({"replies": [], "account": {"GET /ai/account": [{"body": {"email": "   ", "user": {"email": " bo@x "},
           "balance": {"plan": {"name": " Pro "}}, "credits": " 42.5 ", "models": [1, 2, 3]}}]}})",
       "\n  \x1b[1mTarvik account\x1b[0m\n    Auth:           Web JWT (TARVIK_AUTH_TOKEN)\n"
       "    API:            api.tarvik.dev/ai/account\n    Email:          bo@x\n    Plan:           Pro\n"
       "    Credits left:   \x1b[38;5;45m42\x1b[0m\n    Models visible: 3\n    Default model:  tarvik-beta\n\n"},
  };
  // No cookie and no expiry: neither start-up nor the report refreshes.
  save_entry("a.b.c", std::nullopt, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The subcommand, no subcommand and an empty one must all give the same report.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"account", "status"},
                                                 std::vector<std::string>{"account"},
                                                 std::vector<std::string>{"account", ""}}) {
      // Inside the inner loop, because a run uses up the scripted replies and the next spelling
      // needs them again.
      restart(c.script);
      const auto result = tarvik(args);
      // The exit code is 0 even in the row where every endpoint fails; the failure is told in the
      // output only.
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.out, piped(c.out));
    }
  }
}

// Refusals from all three endpoints lead to one refresh and one more round. When the new token is
// refused as well, the report gives up and shows the later answer, "still no".
TEST_F(AccountTest, StatusRefusedEverywhereRefreshesOnceAndRetries) {
  // The expiry is an hour away, so nothing refreshes ahead of time and the refresh seen below can
  // come only from the refusals.
  save_entry("a.b.c", "cookie-1", api::now_ms() + 3'600'000);
  start(R"({"replies": [], "account": {
      "GET /ai/account": [{"status": 401}, {"status": 401}], "GET /ai/models": [{"status": 401}, {"status": 401}],
      "GET /credits/balance": [{"status": 401, "text": "no"}, {"status": 401, "text": "still no"}]}})");
  const auto result = tarvik({"account", "status"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Three requests, one refresh and three more make seven. The second round of 401 replies must
  // not start another refresh, or the command could go on without end.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /ai/account", "GET /ai/models", "GET /credits/balance",
                                                        "POST /v2/auth/refresh", "GET /ai/account", "GET /ai/models",
                                                        "GET /credits/balance"}));
  EXPECT_NE(result.out.find("credits/balance returned HTTP 401 Unauthorized: still no\n"), std::string::npos)
      << result.out;
  const auto requests = server_->requests();
  // Index 3 is the refresh, so index 4 is the first request that can carry the new token.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer a.b.c");
  EXPECT_EQ(requests[4].header("authorization"), "Bearer standin.jwt.r1");
  EXPECT_EQ(decrypt(entry()["api_key_encrypted"]), "standin.jwt.r1");
}

// The report refreshes ahead of the first request only when the token has
// less than a minute left, and a request that can't be sent ends the fetch.
TEST_F(AccountTest, StatusBodyRefreshAndSendFailure) {
  start();
  // This test calls the API code in its own process, so the addresses go into the test's
  // environment and not through tarvik().
  env_.set("TARVIK_AUTH_URL", server_->base_url())
      .set("TARVIK_ACCOUNT_API_URL", server_->base_url())
      .set("TARVIK_BILLING_URL", server_->base_url());
  struct Case {
    const char* name;
    std::int64_t left_ms;
    std::vector<std::string> requests;
  };
  // The rows lie on both sides of the 60,000 ms limit. Time that passes before the check only
  // shortens what is left, so the 61 s row has about a second to spare before it would refresh
  // too.
  const Case cases[] = {
      {"59 s left: refreshed first", 59'000, {"POST /v2/auth/refresh", "GET /ai/account"}},
      {"61 s left: used as it is", 61'000, {"GET /ai/account"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart(R"({"replies": []})");
    env_.set("TARVIK_AUTH_URL", server_->base_url()).set("TARVIK_ACCOUNT_API_URL", server_->base_url());
    // The credential is built by hand and nothing is saved first, so the time left is exactly what
    // the row says.
    api::TarvikAccountCredential credential{api::now_ms() + c.left_ms, "a.b.c", "TARVIK_AUTH_TOKEN", "cookie-1",
                                            std::nullopt, false};
    auto status = api::run_account_status(credential);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(request_lines(), c.requests);
    EXPECT_EQ(status->payload["source"], "ai/account");
  }

  // Nothing listens on the API base; the billing base is never asked.
  restart(R"({"replies": []})");
  // Port 1 on the local machine is expected to have no listener, so the connection fails. The
  // billing address still points at the live server, which would record a request if the fetch
  // went on to credits/balance.
  env_.set("TARVIK_ACCOUNT_API_URL", "http://127.0.0.1:1").set("TARVIK_BILLING_URL", server_->base_url());
  // Without an expiry or a cookie there is nothing to refresh, so the first request is the one to
  // ai/account.
  auto status = api::run_account_status(
      {std::nullopt, "a.b.c", "TARVIK_AUTH_TOKEN", std::nullopt, std::nullopt, false});
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message.starts_with("ai/account request failed: ")) << status.error().message;
  // An error status and a failed connection are handled differently: after a 500 the next endpoint
  // is tried, as StatusReport shows, but after a failed connection none is.
  EXPECT_TRUE(server_->requests().empty());
}

// The refresh belongs to the start of the program and not to one command: whoami sends no request
// of its own, so the single request seen here is the refresh.
TEST_F(AccountTest, ExpiredTokenIsRefreshedOnceAtStartUp) {
  save_entry("old.jwt.x", "cookie-1", api::now_ms() - 1000);
  start();
  const auto result = tarvik({"whoami"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /v2/auth/refresh");
  // The cookie is saved encrypted and has to be sent in its decrypted form.
  EXPECT_EQ(requests[0].header("cookie"), "_h2p_xinzq_dutubwc=cookie-1");
  EXPECT_EQ(requests[0].body, "{}");
  const json saved = entry();
  EXPECT_EQ(decrypt(saved["api_key_encrypted"]), "standin.jwt.r1");
  // The reply brings a new cookie, which replaces the old one together with the token, while the
  // e-mail in the entry is kept.
  EXPECT_EQ(decrypt(saved["refresh_cookie_encrypted"]), "refreshed-1");
  EXPECT_EQ(saved["email"], "ann@example.com");

  // Now fresh: the next start sends nothing.
  EXPECT_EQ(tarvik({"whoami"}).exit_code, 0);
  // The count is still 1 because the first run saved a new expiry along with the token; without it
  // each start would refresh again.
  EXPECT_EQ(server_->requests().size(), 1u);
}

// A refresh that fails at start-up must not stop the command or print an error; the old token and
// cookie stay for a later try.
TEST_F(AccountTest, FailingStartUpRefreshLeavesTheSavedEntryUntouched) {
  save_entry("old.jwt.x", "cookie-1", api::now_ms() - 1000);
  start(R"({"replies": [], "account": {"POST /v2/auth/refresh": [{"status": 401, "text": "expired"}]}})");
  // The whole text is compared, so even a rewrite that keeps the same values in another form would
  // show.
  const auto before = support::read_file(credentials()).value().value();
  const auto result = tarvik({"whoami"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(request_lines(), std::vector<std::string>{"POST /v2/auth/refresh"});
  EXPECT_EQ(support::read_file(credentials()).value().value(), before);
}

TEST_F(AccountTest, ACookieWithControlCharactersIsNeverSent) {
  // A line break inside a header value would end the header there and turn the rest of the cookie
  // into a header of its own.
  save_entry("old.jwt.x", "abc\r\nX-Injected: 1", api::now_ms() - 1000);
  start();
  const auto before = support::read_file(credentials()).value().value();
  EXPECT_EQ(tarvik({"whoami"}).exit_code, 0);
  // The streamed part is evaluated only when the check fails, so front() is called only when there
  // is at least one request.
  EXPECT_TRUE(server_->requests().empty()) << request_lines().front();
  EXPECT_EQ(support::read_file(credentials()).value().value(), before);
}

// Refused by name before any request, whatever the HTTP client would make
// of it.
TEST_F(AccountTest, ARefreshWithAControlCharacterCookieIsRefused) {
  start();
  env_.set("TARVIK_AUTH_URL", server_->base_url());
  // The three values cover a line break, DEL (0x7F) and a tab, so the rule is about control
  // characters in general and not only those that end a header line.
  for (const char* cookie : {"abc\r\nX-Injected: 1", "abc\x7f", "a\tb"}) {
    SCOPED_TRACE(cookie);
    auto refreshed = api::refresh_tarvik_account_token(std::nullopt, cookie);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message,
              "the saved refresh cookie holds control characters; run `tarvik login` to sign in again");
  }
  // Checked once after the loop, as a request from any of the three cookies would still be in the
  // record.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(AccountTest, LogoutRemovesTheCredentialsFile) {
  save_entry("a.b.c", "cookie-1", std::nullopt);
  // A key of another provider, to show that logout deletes the whole file and every entry in it,
  // unlike account logout below.
  ASSERT_TRUE(runtime::save_managed_provider_credential("openai", "OPENAI_API_KEY", "sk-other", "api_key"));
  start();
  const auto result = tarvik({"logout"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            piped("\n  \x1b[38;5;45m✓\x1b[0m \x1b[1mLogged out successfully.\x1b[0m\n\n"
            "  Run \x1b[1mtarvik login\x1b[0m to sign in again.\n\n"));
  EXPECT_FALSE(fs::exists(credentials()));
}

TEST_F(AccountTest, AccountLogoutRemovesOnlyTheAccountEntry) {
  ASSERT_TRUE(runtime::save_managed_provider_credential("openai", "OPENAI_API_KEY", "sk-other", "api_key"));
  save_entry("a.b.c", std::nullopt, std::nullopt);
  start();
  // The surplus word is ignored, and the entry is removed as if it weren't there.
  auto result = tarvik({"account", "logout", "extra"});
  EXPECT_EQ(result.out, piped("\n  \x1b[38;5;45m✓\x1b[0m \x1b[1mSigned out.\x1b[0m\n\n"));
  auto root = runtime::load_credentials_root_json().value();
  EXPECT_FALSE(root["providers"].contains("Tarvik"));
  EXPECT_TRUE(root["providers"].contains("openai"));
  // The entry is gone by now, so a second run has to say so and not claim another sign-out.
  result = tarvik({"account", "logout"});
  EXPECT_EQ(result.out, "\n  Not signed in (no Tarvik credential to remove).\n\n");
}

TEST_F(AccountTest, WhoamiMasksTheKey) {
  const std::string header = "\n  \x1b[38;5;45m\x1b[1mTarvik CLI \x1b[0m\x1b[2m— Account Status\x1b[0m\n\n";
  // Builds the text for a found key, so the rows differ only in the masked key and in the [active]
  // mark.
  const auto found = [&](const std::string& key, bool active) {
    return header + "  \x1b[38;5;46m✓\x1b[0m \x1b[1mTarvik\x1b[0m" + (active ? " \x1b[38;5;46m[active]\x1b[0m" : "") +
           "\n    \x1b[2mKey:\x1b[0m  " + key + "  \x1b[2m(TARVIK_API_KEY / TARVIK_AUTH_TOKEN)\x1b[0m\n\n" +
           "  \x1b[2mTarvik authenticated.\x1b[0m\n  \x1b[2mModel:\x1b[0m tarvik-beta\n\n";
  };
  struct Case {
    const char* name;
    // nullopt means that there is no file at all, which gives another message than a file without
    // a usable key.
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    std::string out;
  };
  // A key of twelve or ten characters shows its first and last four, so 0123456789 becomes
  // 0123...6789. Five or eight characters give only ****, since four and four of eight would show
  // the whole key. Without active_provider, Tarvik counts as active. An empty TARVIK_API_KEY still
  // counts as set and hides TARVIK_AUTH_TOKEN, and a file that isn't JSON is no error here.
  const Case cases[] = {
      {"no file", std::nullopt, {},
       header + "  \x1b[2mNo Tarvik credentials configured. Run \x1b[0m\x1b[1mtarvik login\x1b[0m\x1b[2m to get "
                "started.\x1b[0m\n\n"},
      {"twelve-character key in the environment", "{}", {{"TARVIK_API_KEY", "abcd1234wxyz"}},
       found("abcd...wxyz", true)},
      {"five-character preview", R"({"providers": {"Tarvik": {"api_key_preview": "abcde"}}})", {}, found("****", true)},
      {"eight-character preview", R"({"providers": {"Tarvik": {"api_key_preview": "abcdefgh"}}})", {},
       found("****", true)},
      {"another provider active", R"({"active_provider": "other", "providers": {"Tarvik": {"api_key": "0123456789"}}})",
       {}, found("0123...6789", false)},
      {"empty key hides the token", "not json",
       {{"TARVIK_API_KEY", ""}, {"TARVIK_AUTH_TOKEN", "tok-123456789"}},
       header + "  \x1b[2m✗ Tarvik\x1b[0m\n\n  \x1b[2mNo Tarvik account is logged in.\x1b[0m\n"
                "  \x1b[2mRun \x1b[0m\x1b[1mtarvik login\x1b[0m\x1b[2m or set \x1b[0m\x1b[1mTARVIK_API_KEY\x1b[0m"
                "\x1b[2m.\x1b[0m\n\n"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the row before; a missing file is no error for fs::remove, so the first
    // row passes here too.
    fs::remove(credentials());
    if (c.file) {
      ASSERT_TRUE(support::write_file_atomic(credentials(), *c.file));
    }
    const auto result = tarvik({"whoami"}, std::nullopt, c.env);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, piped(c.out));
  }
}

// The usage goes to the error stream and standard output stays empty, yet the exit code is 0, so a
// script can't tell an unknown word by the code.
TEST_F(AccountTest, UnknownAccountWordShowsTheUsage) {
  start();
  const auto result = tarvik({"account", "foo"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "\n  unknown subcommand `foo`\n\n  Usage:\n    tarvik account login [--email <addr>]\n"
            "    tarvik account logout\n    tarvik account status\n\n");
}

// The process's own environment loses every provider key, not only the
// saved file.
TEST_F(AccountTest, LogoutClearsTheKeysFromTheProcess) {
  // TARVIK_MODE isn't a key but has to go with the others.
  const char* names[] = {"TARVIK_AUTH_TOKEN", "TARVIK_API_KEY", "TARVIK_MODE",  "ARDENT_API_KEY",
                         "OPENAI_API_KEY",    "GEMINI_API_KEY", "XAI_API_KEY"};
  for (const char* name : names) env_.set(name, "secret-value");
  save_entry("a.b.c", std::nullopt, std::nullopt);
  std::FILE* out = std::tmpfile();
  // Called in process, because a started program could clear only its own copy of the environment.
  // The output goes to a temporary file to keep it out of the test's own.
  ASSERT_TRUE(run_logout({0, out, out}));
  std::fclose(out);
  for (const char* name : names) EXPECT_FALSE(support::env_raw(name)) << name;
  EXPECT_FALSE(fs::exists(credentials()));
}

TEST(AccountPrompt, ReadsFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // " Ann " with its line break is 6 bytes and "123" with its own is 4, which makes 10. The write
  // end is closed next, so a third read meets the end of the input.
  ASSERT_EQ(::write(fds[1], " Ann \n123\n", 10), 10);
  ::close(fds[1]);
  std::FILE* out = std::tmpfile();
  // The spaces around the answer are trimmed. The prompt must also stop at the line break: if it
  // read ahead into a buffer of its own, "123" would be lost to the next call.
  EXPECT_EQ(prompt_line("  Email: ", fds[0], out), "Ann");
  // Asking for hidden input has to work on a pipe as well, which has no terminal mode to change.
  EXPECT_EQ(prompt_line("  Code: ", fds[0], out, true), "123");
  // The end of the input gives an empty answer, the same as an empty line; LoginFailures relies on
  // this for its "email is required" row.
  EXPECT_EQ(prompt_line("  Code: ", fds[0], out, true), "");
  std::fclose(out);
  ::close(fds[0]);
}

// The code typed at a terminal is not echoed, and the terminal's mode is
// back as it was afterwards.
TEST(AccountPrompt, HidesTheCodeOnATerminal) {
  // The pseudo-terminal stands in for a person's screen and keyboard: what is written to the
  // master arrives as typed input on the slave, and what the terminal echoes can be read from the
  // master. O_NOCTTY keeps it from becoming the controlling terminal of the test.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // grantpt and unlockpt have to succeed before the slave side can be opened.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // The test means something only if the terminal echoes to begin with; otherwise the code would
  // stay hidden whatever the prompt did.
  ASSERT_TRUE(before.c_lflag & ECHO);

  std::FILE* out = std::tmpfile();
  // The prompt blocks until a line arrives, so it runs on a thread of its own while this one
  // watches the terminal and types.
  auto answer = std::async(std::launch::async, [&] { return prompt_line("  Code: ", slave, out, true); });
  // Typed only once echo is off, as a person would after seeing the label.
  termios now{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Terminal settings belong to the device, so the change made on the prompt's thread is visible
  // here. The loop looks every 5 ms and gives up after 10 s, so a prompt that never turns echo off
  // fails the check below and doesn't hang.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
  } while ((now.c_lflag & ECHO) && std::chrono::steady_clock::now() < deadline);
  EXPECT_FALSE(now.c_lflag & ECHO);
  // Typed in any case, so that the prompt returns and the test ends.
  ASSERT_EQ(::write(master, "654321\n", 7), 7);
  // get() waits until the prompt has returned, so the settings read further down are those it left
  // behind.
  EXPECT_EQ(answer.get(), "654321");

  std::string echoed;
  char buffer[256];
  pollfd ready{master, POLLIN, 0};
  // Collects what the terminal sent back until it has been quiet for 100 ms. A line break may
  // still be among it; only the digits of the code must not be.
  while (::poll(&ready, 1, 100) > 0) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    echoed.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(echoed.find("654321"), std::string::npos) << echoed;
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  // Compares all the local flags and not just ECHO, so any other flag that the prompt changed has
  // to be restored as well.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  std::fclose(out);
  ::close(slave);
  ::close(master);
}

TEST_F(AccountTest, StartupAccountFacts) {
  start();
  runtime::EnvOverride env;
  // The two slashes at the end of the base address must not reach the request, whose path is
  // expected as /keys and not ///keys.
  env.set("TARVIK_BASE_URL", server_->base_url() + "//").set("TARVIK_AUTH_TOKEN", "t.o.k").unset("TARVIK_API_KEY");
  // A local user name that differs from the account's, to show that the name from the account
  // wins.
  env.set("USER", "local");
  EXPECT_EQ(api::fetch_startup_account_info("tarvik-beta"),
            (api::StartupAccountInfo{"Stand-in User", "tarvik-beta", "Tarvik Inc", "Stand-in User", "user@example.com",
                                     "$12.50", "Stand-in", "Stand-in Org"}));
  // When the token's two requests tell enough, the API key's endpoints are not asked at all.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /keys", "GET /credits/balance"}));
  EXPECT_EQ(server_->requests()[0].header("authorization"), "Bearer t.o.k");

  // Nothing to send with: no request, the local user's name.
  runtime::EnvOverride bare;
  // With USER gone the name is taken from USERNAME. TARVIK_API_KEY was already unset above, so no
  // credential is left to send.
  bare.unset("TARVIK_AUTH_TOKEN").unset("USER").set("USERNAME", "ann");
  EXPECT_EQ(api::fetch_startup_account_info("m"),
            (api::StartupAccountInfo{"ann", "m", "Tarvik Inc", "ann", std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt}));
  EXPECT_EQ(server_->requests().size(), 2u);

  // The token told nothing: the API key's records are asked, and the plan
  // from the key information stays.
  restart(R"({"replies": [], "account": {"GET /keys": [{"body": {"plan": "Team"}}],
            "GET /credits/balance": [{"status": 500}], "GET /v1/me": [{"body": {}}]}})");
  runtime::EnvOverride key;
  // With both credentials set, the token is tried first and the key only after the token's replies
  // have given no name.
  key.set("TARVIK_BASE_URL", server_->base_url()).set("TARVIK_AUTH_TOKEN", "t").set("TARVIK_API_KEY", "k");
  key.set("USER", "");
  const auto info = api::fetch_startup_account_info("m");
  EXPECT_EQ(info.display_name, "Stand-in User");
  // The plan came from the first reply, to /keys; the failed balance request and the key's later
  // replies must not clear it.
  EXPECT_EQ(info.plan, "Team");
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /keys", "GET /credits/balance", "GET /v1/me",
                                                        "GET /v1/organizations"}));
  // Index 2 is the first request made with the API key, which travels in a header of its own and
  // not as a bearer token.
  EXPECT_EQ(server_->requests()[2].header("x-api-key"), "k");
  EXPECT_EQ(server_->requests()[2].header("ardent-version"), "2023-06-01");
}

}  // namespace
}  // namespace tarvik
