/*
 * Exercises page fetching, JSON fetching, knowledge queries and HTML text extraction. The network
 * tests talk to a local HTTP server whose routes are registered in SetUp before it starts. What
 * the client sent is checked through the requests that server recorded and, for the POST route,
 * through copies the handler keeps under a mutex. One rule runs through the results: an HTTP error
 * status still counts as an answer, while a failed transfer, a body that is not JSON or a refused
 * address becomes an error with a message.
 */
#include "repl/web_requests.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "loopback_server.hpp"
#include "support/http_status.hpp"

namespace tarvik {
namespace {

class WebRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = web_.server();
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<h1>gone</h1>", "text/html");
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      // The byte 0xE9 is é in Latin-1 but is not valid UTF-8 when a space follows it, so this page
      // forces the client to repair the text.
      res.set_content(std::string("caf\xe9 ok"), "text/html");
    });
    s.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/missing"); });
    // Redirects to itself, so following it can only end at the client's redirect limit.
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/data", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content(R"({"b":[1,2],"a":"x"})", "application/json");
    });
    s.Post("/v1/knowledge/query", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test body reads posted_ on its own, so both
      // sides take mu_.
      std::lock_guard lock(mu_);
      posted_.push_back(req);
      res.status = 401;
      res.set_content("denied", "text/plain");
    });
    web_.start();
  }
  std::string header_of(std::size_t request, const std::string& name) {
    // Works on a copy of the recorded requests; at() throws for an index that was not recorded,
    // which fails the test instead of reading past the end.
    const auto requests = web_.requests();
    return requests.at(request).get_header_value(name);
  }

  testing_support::LoopbackServer web_;
  std::mutex mu_;
  std::vector<httplib::Request> posted_;
};

TEST_F(WebRequestsTest, PagesComeBackWhateverTheirStatus) {
  const auto page = fetch_page(web_.url("/missing"));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 404);
  EXPECT_EQ(support::status_line_text(page->status), "404 Not Found");
  EXPECT_EQ(page->body, "<h1>gone</h1>");
  EXPECT_EQ(header_of(0, "User-Agent"), "tarvik-cli/1.0");

  const auto redirected = fetch_page(web_.url("/hop"));
  ASSERT_TRUE(redirected) << redirected.error().message;
  // 404 rather than a 3xx status shows that the redirect to /missing was followed.
  EXPECT_EQ(redirected->status, 404);

  const auto lossy = fetch_page(web_.url("/latin1"));
  ASSERT_TRUE(lossy) << lossy.error().message;
  // The invalid byte is replaced by U+FFFD, the three bytes EF BF BD, and the text around it
  // survives.
  EXPECT_EQ(lossy->body, "caf\xEF\xBF\xBD ok");
}

TEST_F(WebRequestsTest, FailuresCarryTheClientsText) {
  struct Case {
    const char* name;
    std::string url;
    std::string needle;
  };
  // An empty needle is found in any string, so the last row only requires that there is some
  // message; its wording depends on the system.
  const Case cases[] = {
      {"no scheme", "example.com/page", "invalid URL"},
      {"endless redirects", web_.url("/loop"), "redirect"},
      {"nothing listening", "http://127.0.0.1:9/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = fetch_page(c.url);
    ASSERT_FALSE(page);
    EXPECT_FALSE(page.error().message.empty());
    EXPECT_NE(page.error().message.find(c.needle), std::string::npos) << page.error().message;
  }
}

TEST_F(WebRequestsTest, JsonIsParsedOrTheRequestFails) {
  const auto data = fetch_json(web_.url("/data"));
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(data->status, 201);
  // Compares parsed values, so the different key order in the two texts does not matter.
  EXPECT_EQ(data->value, nlohmann::json::parse(R"({"a":"x","b":[1,2]})"));
  EXPECT_EQ(header_of(0, "Accept"), "application/json");
  EXPECT_EQ(header_of(0, "User-Agent"), "tarvik-cli/1.0");

  // An HTML error page is no JSON, whatever its status says.
  const auto html = fetch_json(web_.url("/missing"));
  ASSERT_FALSE(html);
  // rfind with position 0 can match only at the start, which makes this a prefix check that leaves
  // the parser's own wording open.
  EXPECT_EQ(html.error().message.rfind("error decoding response body: ", 0), 0u) << html.error().message;
}

TEST_F(WebRequestsTest, KnowledgeQueriesPostTheFixedBody) {
  // The first query contains quotes, so it shows that the text is escaped as JSON and not pasted
  // into the body.
  for (const std::string query : {"how to \"grow\"", "other"}) {
    const auto answer = query_knowledge(query, web_.url("/v1/knowledge/query"), "sk-test");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(answer->body, "denied");
  }
  std::lock_guard lock(mu_);
  ASSERT_EQ(posted_.size(), 2u);
  // The body is compared as exact text: compact, keys in alphabetical order, and nothing but the
  // query differing between the two posts.
  EXPECT_EQ(posted_[0].body, R"({"max_results":10,"mode":"progressive","query":"how to \"grow\""})");
  EXPECT_EQ(posted_[1].body, R"({"max_results":10,"mode":"progressive","query":"other"})");
  EXPECT_EQ(posted_[0].get_header_value("Authorization"), "Bearer sk-test");
  EXPECT_EQ(posted_[0].get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(posted_[0].get_header_value("User-Agent"), "tarvik-cli/1.0");
}

TEST(KnowledgeQuery, TheKeyNeverTravelsInPlainTextToAnotherHost) {
  // Refused before any connection: nothing listens at that address anyway.
  const auto refused = query_knowledge("q", "http://kb.invalid:8000/v1/knowledge/query", "sk-secret");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "refusing to send the API key over plain http to kb.invalid; use an https address");
}

TEST(ScrapeText, TagsAreStrippedAndMatchesExtracted) {
  // Each tag turns into one space and nothing is collapsed: the closing b and p tags leave the two
  // spaces at the end.
  EXPECT_EQ(strip_html_tags("<p class=\"a\">Hi <b>there</b></p>"), " Hi  there  ");
  // A lone closing bracket also becomes a space, which with its two neighbours makes three.
  EXPECT_EQ(strip_html_tags("a > b"), "a   b");
  struct Case {
    const char* name;
    std::string fragment;
    const char* tag;
    std::optional<std::string> expected;
  };
  // A fragment begins just after the tag's name. The expected text lies between the first closing
  // bracket and the next opening one, trimmed, or runs to the end if there is none; when nothing
  // is left the result is nullopt, as for the paragraph that opens with bold.
  const Case cases[] = {
      {"heading with a class", " class=\"title\">Title</h1>\n<p>x</p>", "h1", "Title"},
      {"plain paragraph", ">  some text  </p>", "p", "some text"},
      {"paragraph starting with bold", "><b>bold</b> rest</p>", "p", std::nullopt},
      {"no closing bracket", " class=\"x\"", "h1", std::nullopt},
      {"empty element", "></h2>", "h2", std::nullopt},
      {"no closing tag", ">tail", "h1", "tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_selector_match(c.fragment, c.tag), c.expected);
  }
}

}  // namespace
}  // namespace tarvik
