/*
 * Pins down the URL helpers: parsing into parts, loopback detection, percent and form coding,
 * editing of single parts and resolving references. Each test loops over sample inputs and names
 * the current one with SCOPED_TRACE, so a failure shows which input broke. Expected error messages
 * are compared whole, so rewording one fails these tests.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

namespace {

using support::Url;

TEST(Url, ParsesParts) {
  struct Case {
    const char* text;
    Url want;
  };
  // The second row shows what parsing normalizes: the scheme is lowered and /a/./b/../c shrinks to
  // /a/c, while the host keeps its case and %41 stays encoded. Its user:pw appears in none of the
  // parts. A bare "?" gives an empty query, which differs from no query at all.
  const Case cases[] = {
      {"http://example.com", {"http", "example.com", std::nullopt, "/", std::nullopt, std::nullopt}},
      {"HTTPS://user:pw@Example.COM:8443/a/./b/../c?x=1&y=%41#frag",
       {"https", "Example.COM", 8443, "/a/c", "x=1&y=%41", "frag"}},
      {"http://[::1]:3080/v1/chat", {"http", "[::1]", 3080, "/v1/chat", std::nullopt, std::nullopt}},
      {"http://127.0.0.1:0/?", {"http", "127.0.0.1", 0, "/", "", std::nullopt}},
      {"ftp://files.example/pub", {"ftp", "files.example", std::nullopt, "/pub", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = support::parse_url(c.text);
    // This must be an ASSERT: the lines below dereference the result, which holds no URL after a
    // failed parse.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->path, c.want.path);
    EXPECT_EQ(got->query, c.want.query);
    EXPECT_EQ(got->fragment, c.want.fragment);
  }
}

TEST(Url, RejectsInvalid) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each message quotes the input and then gives the reason. 65536 is the first port number past
  // the range.
  const Case cases[] = {
      {"", "invalid URL \"\": Bad scheme"},
      {"example.com/path", "invalid URL \"example.com/path\": Bad scheme"},  // no scheme
      {"http://", "invalid URL \"http://\": No host part in the URL"},
      {"http://exa mple.com/", "invalid URL \"http://exa mple.com/\": Bad hostname"},
      {"http://h:65536/",
       "invalid URL \"http://h:65536/\": Port number was not a decimal number between 0 and 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = support::parse_url(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(Url, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.10.2", true},  // the whole 127/8 block
      {"::1", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"::ffff:127.0.0.1", true},  // IPv4-mapped
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"[::2]", false},
      {"localhost.example.com", false},
      {"127.0.0.1.nip.io", false},  // resolves to loopback, but a name is not an address
      {"", false},
      {"[::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(support::is_loopback_host(c.host), c.loopback);
  }
}

TEST(Url, PercentEncoding) {
  EXPECT_EQ(support::percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(support::percent_encode("a b/c?d=e&f+g%"), "a%20b%2Fc%3Fd%3De%26f%2Bg%25");
  // The length is passed because the literal contains a NUL; without it the string would end after
  // C3 A9, and the bytes 00 and FF would go untested.
  EXPECT_EQ(support::percent_encode(std::string("\xC3\xA9\0\xFF", 4)), "%C3%A9%00%FF");

  struct Case {
    const char* text;
    std::string decoded;
  };
  // A malformed escape does not stop decoding: in "%zz%41" the first percent sign is kept and the
  // later %41 still becomes A.
  const Case cases[] = {
      {"a%20b%2fc", "a b/c"},  // either hex case
      {"a+b", "a+b"},          // no form decoding
      {"100%", "100%"},        // "%" without two hex digits stays
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%00x", std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(support::percent_decode(c.text), c.decoded);
  }

  // Holds every byte value once, NUL and bytes that are not valid UTF-8 included, so the round
  // trip below covers them all.
  const std::string all_bytes = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(support::percent_decode(support::percent_encode(all_bytes)), all_bytes);
}

TEST(Url, FormEncoding) {
  EXPECT_EQ(support::form_encode("AZaz09*-._"), "AZaz09*-._");
  // Unlike percent_encode, this turns a space into "+" and escapes "~". A real plus must become
  // %2B, or form_decode would read it back as a space.
  EXPECT_EQ(support::form_encode("a b~c+d&e=f"), "a+b%7Ec%2Bd%26e%3Df");
  EXPECT_EQ(support::form_encode("\xC3\xA9"), "%C3%A9");

  struct Case {
    const char* text;
    std::string decoded;
  };
  const Case cases[] = {
      {"a+b", "a b"},
      {"a%2Bb", "a+b"},  // an escaped "+" stays a plus
      {"%e2%82%ac+x", "\xE2\x82\xAC x"},
      {"%ff", "\xFF"},  // bytes are not checked
      {"100%", "100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(support::form_decode(c.text), c.decoded);
  }
  EXPECT_EQ(support::form_decode(support::form_encode("q = 1+1 & ~x")), "q = 1+1 & ~x");
}

TEST(Url, EditablePartsAreReadReplacedAndRemoved) {
  using Part = support::EditableUrl::Part;
  // The explicit port 80 is kept in the text although it is the default for http; only the
  // scheme's case and the "/./" change.
  auto url = support::EditableUrl::parse("HTTP://Example.com:80/a/./b?x=%2F#top");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url->get(Part::Scheme), "http");
  EXPECT_EQ(url->get(Part::Host), "Example.com");
  EXPECT_EQ(url->get(Part::Port), "80");
  EXPECT_EQ(url->get(Part::Query), "x=%2F");
  EXPECT_EQ(url->get(Part::Fragment), "top");
  EXPECT_EQ(url->text(), "http://Example.com:80/a/b?x=%2F#top");

  EXPECT_TRUE(url->set(Part::Scheme, "https"));
  // Setting nullopt removes a part together with its delimiter, so the text below has no ":", "?"
  // or "#" left over.
  EXPECT_TRUE(url->set(Part::Port, std::nullopt));
  EXPECT_TRUE(url->set(Part::Query, std::nullopt));
  EXPECT_TRUE(url->set(Part::Fragment, std::nullopt));
  EXPECT_EQ(url->get(Part::Port), std::nullopt);
  EXPECT_EQ(url->text(), "https://Example.com/a/b");
  EXPECT_FALSE(url->set(Part::Port, "http"));

  // Parsing fails exactly as parse_url does.
  for (const char* text : {"example.com/path", "http://", "mailto:me@example.com"}) {
    SCOPED_TRACE(text);
    const auto editable = support::EditableUrl::parse(text);
    const auto plain = support::parse_url(text);
    ASSERT_FALSE(editable);
    ASSERT_FALSE(plain);
    EXPECT_EQ(editable.error().message, plain.error().message);
  }
}

TEST(Url, JoinResolvesReferences) {
  struct Case {
    const char* base;
    const char* reference;
    const char* want;
  };
  // With "../c" against /a/b, the last segment b is dropped, ".." then removes a, and the result
  // is /c. A reference of only a query keeps the base path, and one starting with "//" keeps just
  // the base's scheme.
  const Case cases[] = {
      {"https://api.example/v1/", "models", "https://api.example/v1/models"},
      {"https://api.example/v1", "models", "https://api.example/models"},  // last segment replaced
      {"https://api.example/v1/", "/root", "https://api.example/root"},
      {"https://api.example/a/b", "../c", "https://api.example/c"},
      {"https://api.example/v1/", "?q=1", "https://api.example/v1/?q=1"},
      {"https://api.example/v1/", "//other.example/p", "https://other.example/p"},
      {"https://api.example/v1/", "http://elsewhere/x", "http://elsewhere/x"},
  };
  for (const auto& c : cases) {
    // Several rows share a base, so the trace needs both strings to tell them apart.
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    const auto got = support::join_url(c.base, c.reference);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }

  // A base without a scheme is an error, and the message quotes the base, not the reference.
  const auto bad_base = support::join_url("api.example", "x");
  ASSERT_FALSE(bad_base);
  EXPECT_EQ(bad_base.error().message, "invalid URL \"api.example\": Bad scheme");
}

}  // namespace
