/*
 * Checks web fetching from its pure steps up to whole calls. The URL preparation and the page
 * digest are tested as plain functions; the other fetch tests call run_web_fetch, mostly against
 * an HTTP server on loopback whose request log shows what was really sent. Loopback addresses keep
 * plain http, which lets that server work without TLS. The later tests add state around the call,
 * first a hosted context and then a cancel scope, and the cancel test puts WebSearch through the
 * same steps as WebFetch.
 */
#include "exec/web_fetch.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/environment.hpp"
#include "config/execution_context.hpp"
#include "exec/bash.hpp"
#include "exec/web_client.hpp"
#include "exec/web_search.hpp"
#include "loopback_server.hpp"

namespace {

using nlohmann::json;

TEST(PrepareFetchUrl, UpgradesPlainHttpExceptOnLoopbackNames) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // The upgrade changes the scheme and then drops the port if it was the http default: :80
  // disappears, so the request goes to the https default, while :8080 is kept. Escapes such as %2F
  // and %2B must stay as written, since decoding them would change the path or the query. The
  // scheme is matched without regard to case and comes out in lower case.
  const Case cases[] = {
      {"http://example.com/a?b=1", "https://example.com/a?b=1"},
      {"http://example.com:80/", "https://example.com/"},
      {"http://example.com:8080/x", "https://example.com:8080/x"},
      {"http://example.com/a%2Fb?c=%2B#top", "https://example.com/a%2Fb?c=%2B#top"},
      {"https://example.com/", "https://example.com/"},
      {"HTTP://localhost:3000/x", "http://localhost:3000/x"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"http://[::1]:9/", "http://[::1]:9/"},
      // Only the usual loopback address keeps http; the rest of the block
      // is treated like any host.
      {"http://127.0.0.2/", "https://127.0.0.2/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = tools::prepare_fetch_url(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, c.expected);
  }
}

TEST(PrepareFetchUrl, RefusesOtherSchemesAndRelativeAddresses) {
  struct Case {
    const char* input;
    const char* error;
  };
  // An address with a known form but another scheme is told apart from one with no scheme at all.
  // The scheme is named in lower case, so FTP appears as `ftp`.
  const Case cases[] = {
      {"file:///etc/passwd", "unsupported URL scheme `file`: WebFetch fetches only http and https addresses"},
      {"FTP://example.com/x", "unsupported URL scheme `ftp`: WebFetch fetches only http and https addresses"},
      {"gopher://example.com/", "unsupported URL scheme `gopher`: WebFetch fetches only http and https addresses"},
      {"example.com/page", "invalid URL \"example.com/page\": Bad scheme"},
      {"/relative/path", "invalid URL \"/relative/path\": Bad scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = tools::prepare_fetch_url(c.input);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), c.error);
  }
}

TEST(DigestPage, FollowsThePrompt) {
  // Longer than the 900 characters that a summary keeps, so the ellipsis has to appear.
  const std::string long_text(1000, 'x');
  struct Case {
    const char* name;
    std::string prompt;
    std::string content_type;
    std::string body;
    std::string digest;
  };
  // U+0130 takes two bytes in UTF-8 but three once lower-cased, so after two of them a position
  // found in a lower-cased copy lies two bytes too far for the original page. The last case shows
  // that &amp; is decoded before the angle brackets: &amp;lt; becomes &lt; and then <. Runs of
  // white space shrink to one space, and an empty page gives an empty digest without the "Title: "
  // label.
  const Case cases[] = {
      {"title element in capitals", "What is the Title?", "text/html; charset=utf-8",
       "<HTML><TITLE> Fish &amp;\n Chips </TITLE><body>menu</body>",
       "Title: Fish & Chips"},
      {"title after text that lower-casing lengthens", "title", "text/html", "\u0130\u0130<title>ok</title>",
       "Title: ok"},
      {"empty title element falls back to the text", "title", "text/html", "<title> </title><p>Body text</p>",
       "Title: Body text"},
      {"plain text title is the first non-blank line", "give me the title", "text/plain",
       "\r\n   \r\n  First line  \r\nsecond", "Title: First line"},
      {"title prompt on an empty page", "title", "text/plain", "   ", ""},
      {"summarize", "Summarize this", "text/plain", long_text,
       std::string(900, 'x') + "\u2026"},
      {"summary, short page", "a summary please", "text/html", "<p>a  b</p>", "a b"},
      {"other prompts", "Who wrote it?", "text/plain", "  Anne\n  wrote it ",
       "Prompt: Who wrote it?\nContent preview:\nAnne wrote it"},
      {"html only when the type says so in lower case", "x", "TEXT/HTML", "<b>bold</b>",
       "Prompt: x\nContent preview:\n<b>bold</b>"},
      {"entities decoded in html text", "x", "text/html", "&amp;lt;tag&amp;gt;",
       "Prompt: x\nContent preview:\n<tag>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools::digest_page(c.prompt, c.content_type, c.body), c.digest);
  }
}

class WebFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/page", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<html><head><TITLE>Caf&eacute; &amp; Bar</TITLE></head><body>Hi</body></html>",
                      "text/html; charset=utf-8");
      res.set_header("X-UA", req.get_header_value("User-Agent"));
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<h1>Page not here</h1>", "text/html");
    });
    // 299 is a success code without a standard reason phrase, which brings out the fallback text.
    s.Get("/odd-status", [](const httplib::Request&, httplib::Response& res) {
      res.status = 299;
      res.set_content("fine", "text/plain");
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      // A hex escape takes in every hex digit that follows, so what comes next matters: here a
      // space, the q and the end of the literal stop the three escapes.
      res.set_content("caf\xe9 \x93quoted\x94", "text/plain; charset=ISO-8859-1");
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/page"); });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    // Redirects to itself, so only the client's own limit can end the chain.
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 307); });
    s.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      // One byte past the limit, the smallest body that has to fail.
      res.set_content(std::string(tools::kWebFetchBodyLimit + 1, 'a'), "text/plain");
    });
    // Started after the routes are in place, so no handler is added while a request could be
    // served.
    server_.start();
  }

  // A failed fetch is recorded as a test failure and gives a null JSON value.
  json fetch(const std::string& path, const std::string& prompt) {
    auto out = tools::run_web_fetch({server_.url(path), prompt});
    EXPECT_TRUE(out) << out.error().message;
    return out ? json::parse(*out) : json();
  }

  // The prompt is fixed because these calls should fail before any page is digested.
  std::string fetch_error(const std::string& url) {
    auto out = tools::run_web_fetch({url, "title"});
    EXPECT_FALSE(out);
    return out ? std::string() : out.error().message;
  }

  testing_support::LoopbackServer server_;
};

TEST_F(WebFetchTest, ReportsTheDigestAndTheResponse) {
  // Starts at /moved so that the answer must report the final address, not the one asked for.
  auto out = tools::run_web_fetch({server_.url("/moved"), "page title"});
  ASSERT_TRUE(out) << out.error().message;
  const json record = json::parse(*out);
  // Parsed a second time because plain json sorts its keys, which would hide the order in which
  // they were written.
  const auto ordered = nlohmann::ordered_json::parse(*out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "code", "codeText", "result", "durationMs", "url"}));
  EXPECT_EQ(record["code"], 200);
  EXPECT_EQ(record["codeText"], "OK");
  EXPECT_EQ(record["url"], server_.url("/page"));
  // Only six entities are decoded; &eacute; stays as written.
  EXPECT_EQ(record["result"], "Fetched " + server_.url("/page") + "\nTitle: Caf&eacute; & Bar");
  // The size of the whole page as served, not of the shorter digest.
  EXPECT_EQ(record["bytes"], 77);
  EXPECT_TRUE(record["durationMs"].is_number_unsigned());
  // The last request logged is the one for /page, so the agent name must also be sent after a
  // redirect.
  EXPECT_EQ(server_.requests().back().get_header_value("User-Agent"), "tarvik-tools/0.1");
}

TEST_F(WebFetchTest, ErrorStatusesAreDigestedLikeAnyPage) {
  // An error status is still a successful fetch: the call returns a record, and the page text is
  // there for the reader.
  const json missing = fetch("/missing", "what does it say");
  EXPECT_EQ(missing["code"], 404);
  EXPECT_EQ(missing["codeText"], "Not Found");
  EXPECT_EQ(missing["result"],
            "Fetched " + server_.url("/missing") + "\nPrompt: what does it say\nContent preview:\nPage not here");

  const json odd = fetch("/odd-status", "x");
  EXPECT_EQ(odd["code"], 299);
  EXPECT_EQ(odd["codeText"], "Unknown");
}

TEST_F(WebFetchTest, DecodesTheDeclaredCharset) {
  const json page = fetch("/latin1", "summary");
  // Labelled Latin-1 is read as browsers do, so 0x93/0x94 are curly quotes.
  EXPECT_EQ(page["result"], "Fetched " + server_.url("/latin1") + "\ncaf\u00e9 \u201cquoted\u201d");
  // Counts the text after decoding. The server sends 13 bytes, one per character; in UTF-8 the é
  // takes two and each curly quote three, which makes 18.
  EXPECT_EQ(page["bytes"], std::string("caf\u00e9 \u201cquoted\u201d").size());
}

TEST_F(WebFetchTest, OnlyHttpAndHttpsAreFollowed) {
  // The scheme is checked on the first address and again on a redirect's target, with a different
  // message for each.
  EXPECT_EQ(fetch_error(server_.url("/to-file")),
            "redirect to unsupported URL scheme `file`: only http and https addresses are fetched");
  EXPECT_EQ(fetch_error("file:///etc/passwd"),
            "unsupported URL scheme `file`: WebFetch fetches only http and https addresses");
}

TEST_F(WebFetchTest, FollowsAtMostTenRedirects) {
  const auto before = server_.requests().size();
  EXPECT_EQ(fetch_error(server_.url("/loop")), "too many redirects (more than 10)");
  // One request for the address itself and ten for the redirects followed; the eleventh answer is
  // again a redirect, and that one is refused.
  EXPECT_EQ(server_.requests().size() - before, 11u);
}

TEST_F(WebFetchTest, AddressWithoutSchemeSendsNothing) {
  const auto before = server_.requests().size();
  EXPECT_EQ(fetch_error("127.0.0.1/page"), "invalid URL \"127.0.0.1/page\": Bad scheme");
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(WebFetchTest, BodyPastTheLimitFails) {
  EXPECT_EQ(fetch_error(server_.url("/huge")),
            "response body exceeds the limit of " + std::to_string(tools::kWebFetchBodyLimit) + " bytes");
}

// What a hosted turn's WebFetch would reach on the server's own host: every
// spelling that leads to loopback is refused on the address connected to,
// before any request is sent.
TEST_F(WebFetchTest, AHostedTurnReachesNothingOnTheServersHost) {
  const std::string base = server_.url("");
  // The last colon in the base address is the one before the port; the first belongs to the
  // scheme.
  const std::string port = base.substr(base.rfind(':') + 1);
  runtime::HostedExecutionContext context;
  context.working_dir = context.config_home = "/nonexistent";
  context.hosted = true;
  // The guard needs a name: an unnamed one would be destroyed at the end of this statement, before
  // the first fetch.
  const auto guard = runtime::enter_hosted_execution_context(context);
  struct Case {
    std::string url;
    const char* refused;  // the address named in the error
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/page", "127.0.0.1"},
      {"http://localhost:" + port + "/page", nullptr},  // a name: judged on what it resolves to
      {"http://127.1:" + port + "/page", "127.0.0.1"},
      {"http://2130706433:" + port + "/page", "127.0.0.1"},
      {"http://0.0.0.0:" + port + "/page", "0.0.0.0"},
      {"http://[::1]:" + port + "/page", "::1"},
      {"http://[::ffff:127.0.0.1]:" + port + "/page", "::ffff:127.0.0.1"},
  };
  const auto before = server_.requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string error = fetch_error(c.url);
    if (c.refused) {
      EXPECT_EQ(error, std::string("refused to connect to ") + c.refused + ": not a public address");
    } else {
      EXPECT_TRUE(error.starts_with("refused to connect to ")) << error;
    }
  }
  EXPECT_EQ(server_.requests().size(), before);
}

// Differs from the test above in leaving the hosted flag at its default, so entering a context
// does not by itself close off loopback.
TEST_F(WebFetchTest, ALocalServersTurnStillReachesLoopback) {
  runtime::HostedExecutionContext context;
  context.working_dir = context.config_home = "/nonexistent";
  const auto guard = runtime::enter_hosted_execution_context(context);
  EXPECT_EQ(fetch("/page", "title")["code"], 200);
}

// A server that takes a request and answers nothing until the test lets it
// go: far longer than the tools' own time limit.
class SilentServer {
 public:
  SilentServer() {
    server_.server().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++taken_;
      changed_.notify_all();
      // Waiting gives up the lock, so the test thread can read taken_ and the destructor can set
      // released_. The 60 s cap keeps a handler from waiting without end.
      changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    server_.start();
  }
  // Sets the flag under the lock, so a handler cannot check it, find it false and then miss the
  // wake-up. This body runs before the members are destroyed, so the held request is already
  // released when server_ stops.
  ~SilentServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
  }

  std::string url(const std::string& path) const { return server_.url(path); }

  bool await_request(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    // Tests the count and not just the signal, so a request that came in before this call is
    // noticed too. Gives false when the limit passes.
    return changed_.wait_for(lock, limit, [this] { return taken_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // This and released_ are read and written under mu_, because the handler runs on a server
  // thread.
  int taken_ = 0;
  bool released_ = false;
  // Last: it stops, waiting for a held request, before the state it uses goes.
  testing_support::LoopbackServer server_;
};

// A tool that waits on the network ends on the call's cancel, not on its
// own time limit: the answer is the cancel's, and it comes at once.
TEST(WebToolsCancel, ASilentServerDoesNotHoldACancelledCall) {
  struct Case {
    const char* name;
    std::function<runtime::ToolOutcome(SilentServer&)> run;
  };
  // Declared before the table because the WebSearch case holds a reference to it.
  runtime::EnvOverride env;
  const Case cases[] = {
      {"WebFetch", [](SilentServer& server) { return tools::run_web_fetch({server.url("/slow"), "title"}); }},
      {"WebSearch",
       [&env](SilentServer& server) {
         env.set("TARVIK_WEB_SEARCH_BASE_URL", server.url("/search/"));
         return tools::run_web_search({"anything", std::nullopt, std::nullopt});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so its count of requests starts at zero.
    SilentServer server;
    std::atomic<bool> cancelled{false};
    // Declared after server and cancelled on purpose. The future from std::async waits for its
    // task when destroyed, so if an assertion leaves the loop early, the task ends while both of
    // them still exist.
    auto call = std::async(std::launch::async, [&] {
      // Opened on the thread that runs the tool; the callback only reads an atomic flag, which the
      // test thread sets later.
      runtime::CommandCancelScope scope([&cancelled] { return cancelled.load(); });
      return c.run(server);
    });
    // The cancel must hit a call that is already waiting for an answer. Set earlier, it might be
    // noticed before anything was sent, and the wait on the network would go untested.
    ASSERT_TRUE(server.await_request(std::chrono::seconds(30)));
    // Taken before the flag is set, so the measured time covers the whole reaction to the cancel.
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancelled = true;
    // Bounded only so that a fault fails the test instead of hanging it;
    // the tool's own limit (20 s) would answer "timed out", not this.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    const auto outcome = call.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "request cancelled");
    // Leaves room for a slow machine while staying well apart from a timeout: with a limit of 20
    // s, the answer has to come within 5 s.
    EXPECT_LT(took, tools::build_http_client().total_timeout / 4);
  }
}

}  // namespace
