/*
 * Runs control_socket::serve_connection on its own thread against one end of a socket pair and
 * checks the newline-ended JSON replies that arrive at the other end. A test first sets limits or
 * stored rows, then calls serve(), then exchanges lines through send(), reply() or call(). Most
 * replies are parsed, but some are compared as raw text where the exact bytes matter. The spawn
 * callback starts no process; it records requests in the fixture, where the test reads them after
 * the reply. The future in served_ carries the connection's final result, which the tests about
 * endings inspect.
 */
#include "control/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "poll.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using control_socket::ConnectionContext;
using control_socket::MethodError;
using control_socket::SpawnedChild;
using control_socket::SpawnRequest;

// The request literals in the tests, and the one in authenticate(), spell this value out, so they
// must change together with it.
constexpr const char* kToken = "s3cret";

// One connection served on a thread over a socket pair; the test is the
// client on the other end.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_.reset(fds[0]);
    client_.reset(fds[1]);
  }

  // A thread may still be blocked waiting for input, so the client side is shut down to give it an
  // end of input before the wait. A test that has already called served_.get() leaves the future
  // invalid, and nothing is done here.
  void TearDown() override {
    if (served_.valid()) {
      ::shutdown(client_.get(), SHUT_RDWR);
      served_.wait();
    }
  }

  // The limits are copied at this moment, while the callback reaches the fixture through `this`.
  // Changing max_line_ or idle_timeout_ after serve() therefore has no effect, but spawn_error_
  // can be set between two requests.
  ConnectionContext context() {
    ConnectionContext c{kToken, store(), [this](const SpawnRequest& r) -> tl::expected<SpawnedChild, MethodError> {
                          // Recorded before the error is considered, so a spawn that is made to
                          // fail is counted in spawned_ too.
                          spawned_.push_back(r);
                          if (spawn_error_) return tl::make_unexpected(*spawn_error_);
                          return SpawnedChild{4242, "/opt/tarvik/bin/tarvik"};
                        }};
    c.max_line_bytes = max_line_;
    c.idle_timeout = idle_timeout_;
    return c;
  }

  // Opens the database on first use and returns the same store afterwards, so a test can add
  // sessions before serve() and the connection sees them.
  session_store::SessionStore& store() {
    if (!store_) store_ = session_store::SessionStore::open(dir_.path() / "sessions.db").value();
    return *store_;
  }

  // The capture `c = context()` is evaluated on the calling thread, so the store is already open
  // when the new thread starts. The same descriptor serves for both input and output.
  void serve() {
    served_ = std::async(std::launch::async, [this, c = context()] {
      auto served = control_socket::serve_connection(server_.get(), server_.get(), c);
      ::shutdown(server_.get(), SHUT_RDWR);  // as the server does: the peer sees the end
      return served;
    });
  }

  // A short write counts as a failure. The assertion returns only from this helper, so the calling
  // test carries on after it.
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(client_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The next reply line without its line feed; "<eof>" at the end.
  std::string reply() {
    std::string line;
    for (;;) {
      // One read may bring several replies; those after the first stay in buffered_ and are handed
      // out by later calls without touching the socket.
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      pollfd p{client_.get(), POLLIN, 0};
      // The five seconds apply to each wait for more bytes, not to the whole line.
      if (::poll(&p, 1, 5000) <= 0) return "<timeout>";
      char buf[4096];
      const ssize_t n = ::read(client_.get(), buf, sizeof buf);
      // Bytes left without a line feed at the end are returned once as they are; the call after
      // that gives "<eof>".
      if (n <= 0) return buffered_.empty() ? "<eof>" : std::exchange(buffered_, {});
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Suits only requests that get a reply. If reply() returns "<eof>" or "<timeout>", json::parse
  // throws and the test fails.
  json call(const std::string& line) {
    send(line + "\n");
    return json::parse(reply());
  }

  void authenticate() { ASSERT_EQ(call(R"({"id":0,"method":"authenticate","params":{"token":"s3cret"}})")["result"]["ok"], true); }

  support::TempDir dir_ = support::TempDir::create("control-connection").value();
  std::optional<session_store::SessionStore> store_;
  support::UniqueFd server_;
  support::UniqueFd client_;
  std::string buffered_;
  std::future<tl::expected<void, support::IoError>> served_;
  std::vector<SpawnRequest> spawned_;
  std::optional<MethodError> spawn_error_;
  std::size_t max_line_ = control_socket::kMaxRequestLine;
  std::chrono::milliseconds idle_timeout_ = control_socket::kIdleTimeout;
};

TEST_F(ConnectionTest, RepliesAreCompactWithSortedKeys) {
  serve();
  // Compared as text, because parsed JSON objects would be equal whatever their key order or
  // spacing.
  send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"authenticate\",\"params\":{\"token\":\"wrong\"}}\n");
  EXPECT_EQ(reply(), R"({"error":{"code":-32099,"message":"invalid token"},"id":1,"jsonrpc":"2.0"})");
  send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"authenticate\",\"params\":{\"token\":\"s3cret\"}}\n");
  EXPECT_EQ(reply(), R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})");
}

TEST_F(ConnectionTest, NothingButAuthenticateIsServedBeforeTheToken) {
  serve();
  struct Case {
    const char* name;
    std::string line;
    std::string expected;
  };
  // All cases share one connection, so each also shows that the refusals before it did not close
  // it. A request that is not an object has no id to echo and gets null.
  const Case cases[] = {
      {"list keeps its id", R"({"id":7,"method":"list"})",
       R"({"error":{"code":-32099,"message":"unauthorized: call `authenticate` first"},"id":7,"jsonrpc":"2.0"})"},
      {"not an object", "[1,2]",
       R"({"error":{"code":-32099,"message":"unauthorized: call `authenticate` first"},"id":null,"jsonrpc":"2.0"})"},
      {"token with white space", R"({"id":"a","method":"authenticate","params":{"token":" s3cret"}})",
       R"({"error":{"code":-32099,"message":"invalid token"},"id":"a","jsonrpc":"2.0"})"},
      {"token of another case", R"({"id":2,"method":"authenticate","params":{"token":"S3CRET"}})",
       R"({"error":{"code":-32099,"message":"invalid token"},"id":2,"jsonrpc":"2.0"})"},
      {"token not a string", R"({"id":3,"method":"authenticate","params":{"token":1}})",
       R"({"error":{"code":-32099,"message":"invalid token"},"id":3,"jsonrpc":"2.0"})"},
      {"method names are case-sensitive", R"({"id":4,"method":"Authenticate","params":{"token":"s3cret"}})",
       R"({"error":{"code":-32099,"message":"unauthorized: call `authenticate` first"},"id":4,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.line + "\n");
    EXPECT_EQ(reply(), c.expected);
  }
  // Still open, and the right token works after all those failures.
  EXPECT_EQ(call(R"({"id":5,"method":"authenticate","params":{"token":"s3cret"}})")["result"]["ok"], true);
}

TEST_F(ConnectionTest, ParseErrorsComeFirstAndBlankLinesGetNoReply) {
  serve();
  // Three lines go out at once: an empty one, one of spaces and a carriage return, and a broken
  // one. A reply to either blank line would arrive first and fail the checks below. The client is
  // not authenticated yet, so -32700 instead of -32099 shows that parsing comes before the token
  // check.
  send("\n   \r\n{nope\n");
  const json before = json::parse(reply());
  EXPECT_EQ(before["id"], nullptr);
  EXPECT_EQ(before["error"]["code"], -32700);
  EXPECT_EQ(before["error"]["message"].get<std::string>().rfind("parse: ", 0), 0u);
  // Two values on one line are not one request.
  EXPECT_EQ(call(R"({"id":1} {"id":2})")["error"]["code"], -32700);
  authenticate();
  EXPECT_EQ(call("tru")["error"]["code"], -32700);
  // A bare string is valid JSON, so it gets past parsing and is answered as a request with an
  // empty method name and a null id.
  send("\"text\"\n");
  EXPECT_EQ(reply(),
            R"({"error":{"code":-32601,"message":"method not found: "},"id":null,"jsonrpc":"2.0"})");
}

TEST_F(ConnectionTest, UnknownMethodsAreNamed) {
  serve();
  authenticate();
  EXPECT_EQ(call(R"({"id":9,"method":"reboot"})")["error"],
            (json{{"code", -32601}, {"message", "method not found: reboot"}}));
  // A method that is not a string is treated as an empty name, so the message stops after the
  // colon and space.
  EXPECT_EQ(call(R"({"id":9,"method":5})")["error"]["message"], "method not found: ");
}

TEST_F(ConnectionTest, ListGivesSummariesNewestFirstWithItsLimitClamped) {
  // 1005 rows in one statement; each has its own update time.
  {
    auto db = support::sqlite::Database::open((dir_.path() / "sessions.db").string()).value();
    // The insert below needs the sessions table, and in this new folder nothing but opening the
    // store creates it.
    store();
    // The recursion stops at i = 1005, which gives that row the latest updated_at, 10000 + 1005 =
    // 11005. The row count lies above the cap of 1000, so clamping shows in the number of results.
    ASSERT_TRUE(db.exec(
        "INSERT INTO sessions(session_id, conversation_id, created_at, updated_at, model, cwd, status, "
        "message_count, session_json) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
        "SELECT 's' || i, 'c' || i, i, 10000 + i, 'm', '/w', 'idle', i, '{}' FROM n"));
  }
  serve();
  authenticate();
  const json first = call(R"({"id":1,"method":"list","params":{"limit":1}})")["result"]["sessions"];
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (json{{"sessionId", "s1005"},
                            {"conversationId", "c1005"},
                            {"createdAt", 1005},
                            {"updatedAt", 11005},
                            {"model", "m"},
                            {"cwd", "/w"},
                            {"status", "idle"},
                            {"messageCount", 1005}}));
  struct Case {
    const char* params;
    std::size_t count;
  };
  // 5000 is cut to 1000, while 0 is honoured and gives an empty list. Negative, fractional, string
  // or absent limits fall back to 100, and so does 1e1: it equals 10 but parses as a
  // floating-point number.
  const Case cases[] = {
      {R"({"limit":5000})", 1000}, {R"({"limit":-1})", 100}, {R"({"limit":2.5})", 100}, {R"({"limit":"10"})", 100},
      {R"({"limit":1e1})", 100},   {"{}", 100},              {"[3]", 100},               {R"({"limit":0})", 0},
      {R"({"limit":7})", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // Doubled braces are fmt's escape for single ones, and the inner pair is the placeholder:
    // `{"limit":7}` gives `{"id":2,"method":"list","params":{"limit":7}}`.
    const json result = call(fmt::format(R"({{"id":2,"method":"list","params":{}}})", c.params))["result"];
    ASSERT_TRUE(result["sessions"].is_array());
    EXPECT_EQ(result["sessions"].size(), c.count);
  }
}

TEST_F(ConnectionTest, LoadSessionGivesTheStoredSession) {
  // The count of 2 disagrees with the empty messages array on purpose of the check below:
  // messageCount has to come from the stored column, not from counting the session's messages.
  session_store::NewSession good{"s-good", "c-1", "m1", "/work", "be brief", 2, R"({"version":1,"messages":[]})"};
  session_store::NewSession broken{"s-broken", "c-2", "m2", "/w2", "", 0, "{not json"};
  ASSERT_TRUE(store().create_session(good));
  ASSERT_TRUE(store().create_session(broken));
  serve();
  authenticate();
  EXPECT_EQ(call(R"({"id":1,"method":"loadSession","params":{"sessionId":"s-good"}})")["result"],
            (json{{"sessionId", "s-good"},
                  {"conversationId", "c-1"},
                  {"model", "m1"},
                  {"cwd", "/work"},
                  {"systemPrompt", "be brief"},
                  {"status", "idle"},
                  {"messageCount", 2},
                  {"session", {{"version", 1}, {"messages", json::array()}}}}));
  // Stored text that does not parse yields a null session inside a normal result, not an error
  // reply.
  EXPECT_EQ(call(R"({"id":2,"method":"loadSession","params":{"sessionId":"s-broken"}})")["result"]["session"],
            nullptr);

  struct Case {
    const char* params;
    int code;
    const char* message;
  };
  // An empty, absent or non-string id is a parameter error, -32602; only a usable id that matches
  // no row gives -32004.
  const Case cases[] = {
      {R"({"sessionId":""})", -32602, "missing sessionId"},
      {"{}", -32602, "missing sessionId"},
      {R"({"sessionId":3})", -32602, "missing sessionId"},
      {R"({"sessionId":"nope"})", -32004, "no such session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(call(fmt::format(R"({{"id":3,"method":"loadSession","params":{}}})", c.params))["error"],
              (json{{"code", c.code}, {"message", c.message}}));
  }
}

TEST_F(ConnectionTest, SpawnPassesItsIdsAndModel) {
  serve();
  authenticate();
  // Without params the server makes up an id of 64 lowercase hex digits and uses it for both the
  // session and the conversation. Reading spawned_ here needs no lock, since the callback ran
  // before the reply was sent.
  const json fresh = call(R"({"id":1,"method":"spawn"})")["result"];
  ASSERT_EQ(spawned_.size(), 1u);
  const std::string id = spawned_[0].conversation_id;
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(spawned_[0].session_id, id);
  EXPECT_EQ(spawned_[0].model, std::nullopt);
  EXPECT_EQ(fresh, (json{{"sessionId", id}, {"conversationId", id}, {"pid", 4242},
                         {"binary", "/opt/tarvik/bin/tarvik"}}));

  // A conversation id given alone doubles as the session id. An empty model is passed on as an
  // empty string, distinct from the nullopt of an absent one.
  call(R"({"id":2,"method":"spawn","params":{"conversationId":"c","model":""}})");
  ASSERT_EQ(spawned_.size(), 2u);
  EXPECT_EQ(spawned_[1].conversation_id, "c");
  EXPECT_EQ(spawned_[1].session_id, "c");
  EXPECT_EQ(spawned_[1].model, std::optional<std::string>(""));

  // An empty conversation id counts as given: it is neither generated nor filled from the session
  // id.
  call(R"({"id":3,"method":"spawn","params":{"conversationId":"","sessionId":"s","model":"m"}})");
  ASSERT_EQ(spawned_.size(), 3u);
  EXPECT_EQ(spawned_[2].conversation_id, "");
  EXPECT_EQ(spawned_[2].session_id, "s");
  EXPECT_EQ(spawned_[2].model, std::optional<std::string>("m"));

  spawn_error_ = MethodError{-32002, "spawn failed: No such file or directory (os error 2)"};
  EXPECT_EQ(call(R"({"id":4,"method":"spawn"})")["error"],
            (json{{"code", -32002}, {"message", "spawn failed: No such file or directory (os error 2)"}}));
}

TEST_F(ConnectionTest, ShutdownAnswersThenEndsTheConnection) {
  serve();
  authenticate();
  // Both requests are queued in one write and the client keeps its side open, so the connection
  // has to end because of shutdown, not because input ran out.
  send(R"({"id":1,"method":"shutdown"})" "\n" R"({"id":2,"method":"list"})" "\n");
  EXPECT_EQ(reply(), R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})");
  ASSERT_EQ(served_.wait_for(testing_support::kPollLimit), std::future_status::ready);
  EXPECT_TRUE(served_.get());
}

TEST_F(ConnectionTest, EndOfInputEndsTheConnectionQuietly) {
  serve();
  send(R"({"id":1,"method":"list"})");  // the last line needs no line feed
  ::shutdown(client_.get(), SHUT_WR);
  // Only the client's sending half was closed, so this reply to the unterminated line can still be
  // read.
  EXPECT_EQ(json::parse(reply())["error"]["code"], -32099);
  EXPECT_EQ(reply(), "<eof>");
  EXPECT_TRUE(served_.get());
}

TEST_F(ConnectionTest, InputThatCannotBeFollowedEndsTheConnectionWithItsReason) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  // The x's exceed the bound before any line feed arrives, the spaces in a complete line of 102
  // bytes. In the last two cases the client stays open, so it is the silence that ends them, not
  // an end of input.
  const Case cases[] = {
      {"not UTF-8", "{\"id\":1,\"method\":\"\xff\"}\n", "stream did not contain valid UTF-8"},
      {"line over the bound without a line feed", std::string(200, 'x'), "request line longer than 64 bytes"},
      {"line over the bound", std::string(100, ' ') + "{}\n", "request line longer than 64 bytes"},
      {"half a line, then silence", "{\"id\":1,\"meth", "no complete request line within 200 ms"},
      {"nothing at all", "", "no complete request line within 200 ms"},
  };
  // Both limits must be set before serve() copies them.
  max_line_ = 64;
  idle_timeout_ = std::chrono::milliseconds(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its connection, so the next needs a new socket pair. The previous thread has
    // finished by then, because its result was taken with get(); otherwise its descriptor would be
    // replaced while in use.
    SetUp();
    buffered_.clear();
    serve();
    send(c.bytes);
    ASSERT_EQ(served_.wait_for(testing_support::kPollLimit), std::future_status::ready);
    auto result = served_.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.reason);
  }
}

TEST_F(ConnectionTest, ReplyToAPeerThatHasGoneIsAWriteError) {
  // The request is still queued for the server when the client has gone.
  send(R"({"id":1,"method":"list"})" "\n");
  // Closing before serve() fixes the order: the server can still read the queued request, but its
  // reply finds no peer. Serving first would let the reply go out before the close.
  client_.reset();
  serve();
  auto result = served_.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("os error"), std::string::npos) << result.error().message;
}

}  // namespace
