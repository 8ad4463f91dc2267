/*
 * Checks the web search tool at two levels. The first tests call its parsing helpers directly on
 * small strings: quoted values, redirect links, domain lists and the two ways of collecting hits
 * from a page. The WebSearchTest cases then run the whole search against a loopback server that
 * plays the search service. An environment variable names that server's address, so it has to be
 * set before run_web_search is called. The tests read the request that arrived and the JSON that
 * came back, whose "results" hold a commentary text first and the list of hits second.
 */
#include "exec/web_search.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/environment.hpp"
#include "loopback_server.hpp"

namespace {

using nlohmann::json;
using tools::SearchHit;

std::vector<std::string> urls_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> urls;
  for (const auto& hit : hits) urls.push_back(hit.url);
  return urls;
}

// The first character chooses the quote, and the value runs to the next one of the same kind, so
// the other kind may stand inside it. What follows the closing quote comes back untouched as the
// rest, leading space included. Input that does not open with a quote, or never closes it, gives
// no value; a lone quote counts as unclosed.
TEST(ExtractQuotedValue, SplitsAtTheMatchingQuote) {
  const auto dq = tools::extract_quoted_value("\"it's\" class=x");
  ASSERT_TRUE(dq);
  EXPECT_EQ(dq->value, "it's");
  EXPECT_EQ(dq->rest, " class=x");
  const auto sq = tools::extract_quoted_value("'a\"b'");
  ASSERT_TRUE(sq);
  EXPECT_EQ(sq->value, "a\"b");
  EXPECT_EQ(sq->rest, "");
  for (const char* bad : {"\"unterminated", "plain", "", "'"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tools::extract_quoted_value(bad));
  }
}

// Entities are decoded before the link is taken apart, which turns "&amp;rut=" into a separate
// parameter instead of a tail on the target. A link starting with "//" gets "https:", one starting
// with a single "/" gets the search service's origin, and other relative links or schemes such as
// javascript give no target.
TEST(DecodeDuckduckgoRedirect, ResolvesResultLinks) {
  struct Case {
    const char* link;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"https://example.com/a?x=1&amp;y=2", "https://example.com/a?x=1&y=2"},
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fp%3Fa%3D1&amp;rut=abc", "https://example.com/p?a=1"},
      {"/l/?uddg=https%3A%2F%2Fa.org%2F", "https://a.org/"},
      {"/l?kh=1&uddg=https%3A%2F%2Fb.org&uddg=https%3A%2F%2Fc.org", "https://b.org"},
      {"/l/?uddg=a+b%2Bc", "a b+c"},
      {"/l/?rut=abc", "https://duckduckgo.com/l/?rut=abc"},
      {"//cdn.example.com/x", "https://cdn.example.com/x"},
      {"/settings", "https://duckduckgo.com/settings"},
      {"page.html", std::nullopt},
      {"javascript:void(0)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(tools::decode_duckduckgo_redirect(c.link), c.target);
  }
}

// An entry matches its own host and hosts below it, never hosts above it or hosts that merely
// share letters. Entries are cleaned before they are compared, and an entry that is empty after
// cleaning must match nothing; otherwise one blank line in a list would let through or block the
// whole web.
TEST(HostMatchesList, MatchesDomainsAndTheirSubdomains) {
  struct Case {
    const char* name;
    const char* url;
    std::vector<std::string> domains;
    bool matches;
  };
  // " .Example.COM/ " is reduced to "example.com". The host "docs.example.com" then matches
  // because a dot stands before the shared ending, while "notexample.com" has a "t" there and
  // fails. An entry written as an address counts by its host alone, so its path "/docs/intro" does
  // not narrow the match to "/a".
  const Case cases[] = {
      {"entry with capitals, dot and slash", "https://example.com/x", {" .Example.COM/ "}, true},
      {"subdomain", "https://docs.example.com/x", {".Example.COM/"}, true},
      {"same letters without a dot", "https://notexample.com/", {"example.com"}, false},
      {"entry as a prefix of the host", "https://example.com.evil.org/", {"example.com"}, false},
      {"entry given as an address", "https://www.example.com/a", {"https://www.example.com/docs/intro"}, true},
      {"address entry is not widened", "https://example.com/", {"https://www.example.com/docs"}, false},
      {"later entry matches", "https://b.org/", {"a.org", "b.org"}, true},
      {"blank entries are skipped", "https://example.com/", {"", "  ", "..", "/"}, false},
      {"no entries", "https://example.com/", {}, false},
      {"link without host", "page.html", {"page.html"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools::host_matches_list(c.url, c.domains), c.matches);
  }
}

TEST(ExtractSearchHits, ReadsMarkedAnchorsAndStepsOverBrokenOnes) {
  // Six markers give three hits. The span's marker and the first anchor's yield one hit between
  // them, "relative.html" has no target and is stepped over, and the last anchor is dropped
  // because it never closes.
  const std::string page =
      // A marker takes the next href after it, here the following anchor's.
      "<span class=\"result__a\">no link</span>"
      "<a class=\"result__a\" href=\"https://one.example/\">First <b>hit</b></a>"
      "<a class=\"result__a\" href=\"relative.html\">skipped</a>"
      "<a class=\"result__a\" href='/l/?uddg=https%3A%2F%2Ftwo.example%2F'> Second &amp; more </a>"
      "<a class=\"result__a\" href=\"https://empty.example/\"></a>"
      "<a class=\"result__a\" href=\"https://unclosed.example/\">never closed";
  const auto hits = tools::extract_search_hits(page);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].title, "First hit");
  EXPECT_EQ(hits[0].url, "https://one.example/");
  EXPECT_EQ(hits[1].title, "Second & more");
  EXPECT_EQ(hits[1].url, "https://two.example/");
  // A marked anchor with no text is still a hit, with an empty title. The fallback below treats
  // the same situation the other way and drops the link.
  EXPECT_EQ(hits[2].title, "");
  EXPECT_EQ(hits[2].url, "https://empty.example/");
}

// The fallback looks at ordinary anchors without the result marker, so it asks for more: a link
// that resolves to an absolute address and some visible text. Redirect links are still unwrapped,
// as the last anchor shows.
TEST(ExtractSearchHits, FallbackTakesAbsoluteLinksWithText) {
  const std::string page =
      "<p><a href=\"https://a.example/\">Alpha</a>"
      "<a href=\"http://b.example/x\"> <i>Beta</i> </a>"
      "<a href=\"https://c.example/\"> </a>"       // no text
      "<a href=\"page.html\">Relative</a>"         // not absolute
      "<a name=\"top\">Anchor without link</a>"
      "<a href=\"/l/?uddg=https%3A%2F%2Fd.example%2F\">Delta</a></p>";
  const auto hits = tools::extract_search_hits_from_generic_links(page);
  EXPECT_EQ(urls_of(hits), (std::vector<std::string>{"https://a.example/", "http://b.example/x", "https://d.example/"}));
  EXPECT_EQ(hits[1].title, "Beta");
}

std::string result_anchor(int n, const std::string& domain, const std::string& title) {
  return fmt::format(
      "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" "
      "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2F{}%2Fpage{}&amp;rut=r{}\">{}</a></h2></div>\n",
      domain, n, n, title);
}

class WebSearchTest : public ::testing::Test {
 protected:
  // Each route serves a fixed page for one group of tests. The routes are registered before the
  // server starts.
  void SetUp() override {
    auto& s = server_.server();
    // Thirteen anchors with twelve distinct addresses, since the first two share page1. That
    // leaves more than the limit of eight even after the duplicate is gone.
    s.Get("/html/", [](const httplib::Request&, httplib::Response& res) {
      std::string page = "<html><body>\n" + result_anchor(1, "first.example", "Result <b>1</b>") +
                         result_anchor(1, "first.example", "Duplicate of 1");
      for (int n = 2; n <= 12; ++n) page += result_anchor(n, "site.example", fmt::format("Result {}", n));
      res.set_content(page + "</body></html>", "text/html; charset=utf-8");
    });
    s.Get("/domains/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(result_anchor(1, "example.com", "a") + result_anchor(2, "docs.example.com", "b") +
                          result_anchor(3, "notexample.com", "c") + result_anchor(4, "other.org", "d"),
                      "text/html");
    });
    // No anchor here carries the result marker, which is what sends the search to its fallback.
    s.Get("/plain/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<a href=\"https://x.example/\">X</a><a href=\"/local\">local</a><a href=\"y\">Y</a>",
                      "text/html");
    });
    s.Get("/nothing/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<p>No results.</p>", "text/html");
    });
    server_.start();
  }

  // Runs a search against one of the routes and returns the parsed reply. A failed search is
  // recorded as a test failure and yields a null JSON value. Tests that expect an error call
  // run_web_search themselves.
  json search(const std::string& path, tools::WebSearchInput input) {
    env_.set("TARVIK_WEB_SEARCH_BASE_URL", server_.url(path));
    auto out = tools::run_web_search(std::move(input));
    EXPECT_TRUE(out) << out.error().message;
    return out ? json::parse(*out) : json();
  }

  // Needs a reply with both result items, because it reads the hits from the second one.
  static std::vector<std::string> hit_urls(const json& out) {
    std::vector<std::string> urls;
    for (const auto& hit : out["results"][1]["content"]) urls.push_back(hit["url"]);
    return urls;
  }

  runtime::EnvOverride env_;
  testing_support::LoopbackServer server_;
};

TEST_F(WebSearchTest, ReturnsAtMostEightDistinctHits) {
  env_.set("TARVIK_WEB_SEARCH_BASE_URL", server_.url("/html/"));
  auto text = tools::run_web_search({"rust & c++ lang", std::nullopt, std::nullopt});
  ASSERT_TRUE(text) << text.error().message;
  // The plain json type sorts object keys, so the order of the written keys can be checked only
  // with ordered_json.
  const auto ordered = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "results", "durationSeconds"}));
  EXPECT_TRUE(ordered["durationSeconds"].is_number_float());

  const json out = json::parse(*text);
  EXPECT_EQ(server_.requests().back().target, "/html/?q=rust+%26+c%2B%2B+lang");
  ASSERT_EQ(out["results"].size(), 2u);
  EXPECT_EQ(out["results"][1]["tool_use_id"], "web_search_1");
  const json hits = out["results"][1]["content"];
  // Duplicates go before the limit is applied: cutting the first eight anchors and then removing
  // the repeat would leave seven hits ending at page7.
  ASSERT_EQ(hits.size(), 8u);
  EXPECT_EQ(hits[0], json::parse(R"({"title": "Result 1", "url": "https://first.example/page1"})"));
  EXPECT_EQ(hits[7]["url"], "https://site.example/page8");

  std::string commentary = "Search results for rust & c++ lang. Include a Sources section in the final answer.\n";
  commentary += "- [Result 1](https://first.example/page1)";
  for (int n = 2; n <= 8; ++n) commentary += fmt::format("\n- [Result {}](https://site.example/page{})", n, n);
  EXPECT_EQ(out["results"][0], commentary);
}

// The configured address may already have a query, in which case q is joined with "&" instead of a
// second "?".
TEST_F(WebSearchTest, QueryIsAddedAfterExistingParameters) {
  search("/html/?kl=us-en", {"a b", std::nullopt, std::nullopt});
  EXPECT_EQ(server_.requests().back().target, "/html/?kl=us-en&q=a+b");
}

TEST_F(WebSearchTest, FiltersByDomainLists) {
  using Domains = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    Domains allowed;
    Domains blocked;
    std::vector<std::string> urls;
  };
  // The blocked list is applied to what the allowed list kept: page1 and page2 pass "example.com",
  // then page2 is removed. A missing allowed list means no restriction, but an empty one keeps
  // nothing, so the last case spells out the vector to get an optional that holds an empty list.
  const Case cases[] = {
      {"allowed with subdomains", Domains{{".Example.COM/"}}, std::nullopt,
       {"https://example.com/page1", "https://docs.example.com/page2"}},
      {"blocked after allowed", Domains{{"example.com"}}, Domains{{"https://docs.example.com/"}},
       {"https://example.com/page1"}},
      {"blocked only", std::nullopt, Domains{{"example.com", "other.org"}}, {"https://notexample.com/page3"}},
      {"allowed but empty keeps nothing", Domains{std::vector<std::string>{}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hit_urls(search("/domains/", {"q", c.allowed, c.blocked})), c.urls);
  }
}

// The second item stays in place with an empty content array, so a reader can index both items
// without first checking for hits.
TEST_F(WebSearchTest, NoHitsStillGivesTwoResultItems) {
  const json out = search("/nothing/", {"nothing here", std::nullopt, std::nullopt});
  EXPECT_EQ(out["results"],
            json::parse(R"(["No web search results matched the query nothing here.",
                             {"tool_use_id": "web_search_1", "content": []}])"));
}

TEST_F(WebSearchTest, FallsBackToOrdinaryLinks) {
  const json out = search("/plain/", {"q", std::nullopt, std::nullopt});
  // "/local" is made absolute on the search service's origin, as result
  // links are; "y" is relative and left out.
  EXPECT_EQ(hit_urls(out), (std::vector<std::string>{"https://x.example/", "https://duckduckgo.com/local"}));
}

TEST_F(WebSearchTest, BadSearchAddressFails) {
  env_.set("TARVIK_WEB_SEARCH_BASE_URL", "not a url");
  auto out = tools::run_web_search({"q", std::nullopt, std::nullopt});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "invalid URL \"not a url\": Bad scheme");
}

}  // namespace
