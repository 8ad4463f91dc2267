/*
 * Runs the scrape and JSON commands against a local HTTP server and compares what they print.
 * SetUp registers the routes, starts the server and points the command context at the capture,
 * which take() reads and empties. Failed fetches, error statuses and missing arguments show up in
 * the printed text, while the command itself still returns success.
 */
#include "repl/web_commands.hpp"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_fixtures.hpp"
#include "loopback_server.hpp"

namespace tarvik {
namespace {

using ::testing::HasSubstr;

class WebCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    // Sends the User-Agent header back in the page, so the test can see how the client names
    // itself.
    s.Get("/page", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<html><h1>Title</h1><p>a</p><p>b</p>\n\n   \n<p>UA " + req.get_header_value("User-Agent") +
                          "</p></html>",
                      "text/html");
    });
    s.Get("/long", [](const httplib::Request&, httplib::Response& res) {
      std::string body;
      for (int i = 0; i < 80; ++i) body += "line " + std::to_string(i) + "\n  \n";
      res.set_content(body, "text/plain");
    });
    s.Get("/items", [](const httplib::Request&, httplib::Response& res) {
      std::string body = "<h1 class=\"x\">Hello <b>World</b></h1><h1x>prefix</h1x><h10>ten</h10>";
      for (int i = 0; i < 25; ++i) body += "<title>t" + std::to_string(i) + "</title>";
      res.set_content(body, "text/html");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<h1>Gone</h1>", "text/html");
    });
    s.Get("/api", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(R"({"zeta":1,"accept":")" + req.get_header_value("Accept") + R"(","list":[true]})",
                      "application/json");
    });
    server_.start();
    ctx_.out = out_.file();
  }

  std::string scrape(const std::string& path, std::optional<std::string> selector = std::nullopt) {
    EXPECT_TRUE(run_scrape(ctx_, server_.url(path), selector));
    return out_.take();
  }

  testing_support::LoopbackServer server_;
  fixtures::CapturedOut out_;
  CommandContext ctx_;
};

TEST_F(WebCommandsTest, ScrapeShowsThePageText) {
  // A tag becomes one space, so the html and h1 tags give two spaces before "Title", and the blank
  // lines in the page are dropped.
  EXPECT_EQ(scrape("/page"), "  Fetching " + server_.url("/page") +
                                 "...\n  Status: 200 OK\n  Title  a  b \n UA tarvik-cli/1.0  \n");
  const std::string long_page = scrape("/long");
  EXPECT_THAT(long_page, HasSubstr("\nline 49\n"));
  EXPECT_THAT(long_page, ::testing::Not(HasSubstr("line 50")));
}

TEST_F(WebCommandsTest, ScrapeWithASelector) {
  EXPECT_THAT(scrape("/page", "h1"), ::testing::EndsWith("  Status: 200 OK\n  [0] Title\n"));
  // The text stops at the next ">", and the bare prefix also matches <h1x>
  // and <h10>.
  EXPECT_THAT(scrape("/items", "h1"), ::testing::EndsWith("  [0] Hello\n  [1] prefix\n  [2] ten\n"));
  // The leading dot is ignored, so ".title" finds the title tags. Of the 25 in the page, the first
  // 20 are shown, numbered 0 to 19.
  const std::string titles = scrape("/items", ".title");
  EXPECT_THAT(titles, HasSubstr("  [0] t0\n"));
  EXPECT_THAT(titles, ::testing::EndsWith("  [19] t19\n"));
  EXPECT_THAT(scrape("/page", "..nav"), ::testing::EndsWith("  No matches for selector: ..nav\n"));
  // An error status does not stop the scrape; the body of the 404 page is still searched.
  EXPECT_THAT(scrape("/missing", "h1"), ::testing::EndsWith("  Status: 404 Not Found\n  [0] Gone\n"));
}

TEST_F(WebCommandsTest, JsonIsPrettyPrinted) {
  ASSERT_TRUE(run_json(ctx_, server_.url("/api")));
  // Keys come out sorted, not in the order sent, and the echoed Accept header shows that the
  // command asks for JSON.
  EXPECT_EQ(out_.take(), "  Fetching " + server_.url("/api") +
                             "...\n  Status: 200 OK\n\n{\n  \"accept\": \"application/json\",\n  \"list\": [\n    true\n"
                             "  ],\n  \"zeta\": 1\n}\n");
  ASSERT_TRUE(run_json(ctx_, server_.url("/page")));
  EXPECT_THAT(out_.take(), HasSubstr("...\n  Fetch failed: error decoding response body: "));
}

TEST_F(WebCommandsTest, FailuresAndUsageArePrinted) {
  // Nothing is expected to listen on port 1, so the connection fails without leaving the machine.
  ASSERT_TRUE(run_scrape(ctx_, std::string("http://127.0.0.1:1/"), std::nullopt));
  EXPECT_THAT(out_.take(), HasSubstr("  Fetch failed: "));
  ASSERT_TRUE(run_scrape(ctx_, std::nullopt, std::nullopt));
  EXPECT_EQ(out_.take(), "Usage: /scrape <url> [css-selector]\n  Example: /scrape https://example.com h1\n");
  ASSERT_TRUE(run_json(ctx_, std::nullopt));
  EXPECT_THAT(out_.take(), ::testing::StartsWith("Usage: /json <url>\n  Example: /json https://"));
}

}  // namespace
}  // namespace tarvik
