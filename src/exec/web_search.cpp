/*
 * Runs a web search by fetching a results page and picking the links out of its HTML with plain
 * string searches. run_web_search builds the address, fetches it and collects hits by the result
 * marker, turning to ordinary anchors only when that finds nothing. filter_hits then applies the
 * domain lists, drops repeated addresses and caps the count. Both extractors rely on read_anchor,
 * whose views point into the page text, so that text has to outlive them. The answer lists a
 * commentary first and the block of hits second.
 */
#include "exec/web_search.hpp"

#include <chrono>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/service_settings.hpp"
#include "support/json_write.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"
#include "exec/web_client.hpp"
#include "exec/web_text.hpp"

namespace tools {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal and does
// not throw.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A form field read back, as text.
std::string form_decode(std::string_view text) { return support::utf8_lossy(support::form_decode(text)); }

// The first value of parameter `name` in a form-encoded query.
std::optional<std::string> form_parameter(std::string_view query, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(pos, end - pos);
    // Advanced before the checks below, so that each `continue` moves on to the next pair.
    pos = end + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    // The key is decoded before the comparison, so a name written with escapes still matches.
    if (form_decode(key) != name) continue;
    // A bare key without "=" gives an empty string, which callers can tell from the nullopt of an
    // absent parameter.
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// `base` with "q={query}" appended after any parameters it already has. The
// query is put back as text because curl lower-cases the escapes of a query
// part that is set on its own.
tl::expected<std::string, std::string> search_url(const std::string& base, std::string_view query) {
  auto parsed = support::EditableUrl::parse(base);
  if (!parsed) return tl::make_unexpected(parsed.error().message);
  using Part = support::EditableUrl::Part;
  // Both parts are saved and then cleared, because the stem must end before "?" for the pieces to
  // be joined by hand. A base ending in "/html/?kl=de#top" with the query "rust" ends in
  // "/html/?kl=de&q=rust#top".
  const std::string existing = parsed->get(Part::Query).value_or("");
  const auto fragment = parsed->get(Part::Fragment);
  parsed->set(Part::Query, std::nullopt);
  parsed->set(Part::Fragment, std::nullopt);
  const auto stem = parsed->text();
  if (!stem) return tl::make_unexpected(fmt::format("invalid URL \"{}\"", base));
  std::string out = *stem + "?" + (existing.empty() ? "" : existing + "&") + "q=" + support::form_encode(query);
  if (fragment) out += "#" + *fragment;
  return out;
}

// One anchor: the quoted href value and the text between ">" and "</a>".
struct Anchor {
  // A view into the page, valid only while that text lives, with its entities still encoded.
  std::string_view href;
  std::size_t text_start = 0;
  std::size_t text_end = 0;  // where "</a>" starts
};

// Tells extract_search_hits where to go on: just after the start of the marker for NoHref, after
// the ">" for NoClose.
enum class AnchorGap { NoHref, NoClose };

// Reads the anchor whose marker starts at `marker`. NoHref: "href=", its
// quoted value or the ">" is missing; NoClose: only "</a>" is missing, with
// the position after ">" in `resume`.
tl::expected<Anchor, AnchorGap> read_anchor(std::string_view page, std::size_t marker, std::size_t& resume) {
  constexpr std::string_view kHref = "href=";
  // The search only runs forward, so the href has to be written after the marker.
  const std::size_t href = page.find(kHref, marker);
  if (href == std::string_view::npos) return tl::make_unexpected(AnchorGap::NoHref);
  const auto quoted = extract_quoted_value(page.substr(href + kHref.size()));
  if (!quoted) return tl::make_unexpected(AnchorGap::NoHref);
  // `rest` is a suffix of the page, so the sizes give its offset: a 100-byte page with 40 bytes
  // left puts it at 60.
  const std::size_t after_quote = page.size() - quoted->rest.size();
  // Starting behind the closing quote keeps a ">" inside the address from being taken for the end
  // of the tag.
  const std::size_t gt = page.find('>', after_quote);
  if (gt == std::string_view::npos) return tl::make_unexpected(AnchorGap::NoHref);
  resume = gt + 1;
  const std::size_t close = page.find("</a>", gt + 1);
  if (close == std::string_view::npos) return tl::make_unexpected(AnchorGap::NoClose);
  return Anchor{quoted->value, gt + 1, close};
}

std::string anchor_title(std::string_view page, const Anchor& anchor) {
  // The copy is made within this expression, while the text returned by html_to_text still exists.
  return std::string(support::trim_unicode(html_to_text(page.substr(anchor.text_start, anchor.text_end - anchor.text_start))));
}

std::optional<std::string> url_host(std::string_view text) {
  const auto url = support::parse_url(text);
  if (!url || url->host.empty()) return std::nullopt;
  return url->host;
}

std::string_view strip_dots_and_slashes(std::string_view entry) {
  // Turns ".example.com/" into "example.com", so list entries in either style compare equal to a
  // host.
  entry = support::trim_unicode(entry);
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  return entry;
}

std::vector<SearchHit> filter_hits(std::vector<SearchHit> hits, const std::optional<std::vector<std::string>>& allowed,
                                   const std::optional<std::vector<std::string>>& blocked) {
  std::vector<SearchHit> kept;
  std::unordered_set<std::string> seen;
  for (auto& hit : hits) {
    // A list that is given but empty differs by kind: an empty allowed list drops all hits, an
    // empty blocked list drops none. A hit without a readable host fails the allowed list and
    // passes the blocked one.
    if (allowed && !host_matches_list(hit.url, *allowed)) continue;
    if (blocked && host_matches_list(hit.url, *blocked)) continue;
    // Addresses are compared as exact text and the first hit wins, with its title. The set holds
    // its own copy, so moving the hit afterwards does not disturb it.
    if (!seen.insert(hit.url).second) continue;
    kept.push_back(std::move(hit));
    // The cap counts kept hits, so rejected and repeated ones do not use it up.
    if (kept.size() == kMaxSearchHits) break;
  }
  return kept;
}

std::string commentary(std::string_view query, const std::vector<SearchHit>& hits) {
  // Also the answer when hits were found but the domain lists removed them all.
  if (hits.empty()) return fmt::format("No web search results matched the query {}.", query);
  std::string lines;
  for (const auto& hit : hits) {
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("- [{}]({})", hit.title, hit.url);
  }
  return fmt::format("Search results for {}. Include a Sources section in the final answer.\n{}", query, lines);
}

std::string write_output(const WebSearchOutput& output) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["query"] = output.query;
  out["results"] = nlohmann::ordered_json::array();
  // The element conversion is to_json for WebSearchResultItem, which writes the commentary as a
  // bare string.
  for (const auto& item : output.results) out["results"].push_back(item);
  out["durationSeconds"] = output.duration_seconds;
  return support::to_pretty(out);
}

}  // namespace

std::optional<QuotedValue> extract_quoted_value(std::string_view text) {
  if (text.empty() || (text.front() != '"' && text.front() != '\'')) return std::nullopt;
  // The closing quote must be of the same kind as the opening one, so a value in double quotes may
  // hold single ones. Both returned views lie in `text`, which the offset arithmetic of
  // read_anchor depends on.
  const std::size_t close = text.find(text.front(), 1);
  if (close == std::string_view::npos) return std::nullopt;
  return QuotedValue{text.substr(1, close - 1), text.substr(close + 1)};
}

std::optional<std::string> decode_duckduckgo_redirect(std::string_view link) {
  if (starts_with(link, "http://") || starts_with(link, "https://")) return decode_html_entities(link);
  std::string absolute;
  // Has to be tested before "/", which would match these links too and put the origin in front of
  // a host.
  if (starts_with(link, "//")) {
    absolute = fmt::format("https:{}", link);
  } else if (starts_with(link, "/")) {
    absolute = fmt::format("{}{}", kWebSearchOrigin, link);
  } else {
    return std::nullopt;
  }
  const auto url = support::parse_url(absolute);
  if (!url) return std::nullopt;
  if (url->path == "/l/" || url->path == "/l") {
    // A "/l/" link carries its real target in "uddg": "/l/?uddg=https%3A%2F%2Fexample.com" gives
    // the address of example.com. Without that parameter the wrapping address itself is returned.
    if (auto target = form_parameter(url->query.value_or(""), "uddg")) return decode_html_entities(*target);
  }
  return absolute;
}

std::vector<SearchHit> extract_search_hits(std::string_view page) {
  constexpr std::string_view kMarker = "result__a";
  std::vector<SearchHit> hits;
  std::size_t pos = 0;
  while (true) {
    const std::size_t marker = page.find(kMarker, pos);
    if (marker == std::string_view::npos) break;
    // read_anchor sets `resume` only once it has passed the ">" of the tag.
    std::size_t resume = marker + 1;
    const auto anchor = read_anchor(page, marker, resume);
    if (!anchor) {
      // Both choices lie beyond `marker`, so the scan makes progress after a failed read.
      pos = anchor.error() == AnchorGap::NoHref ? marker + 1 : resume;
      continue;
    }
    // Skips the four characters of "</a>".
    pos = anchor->text_end + 4;
    std::string title = anchor_title(page, *anchor);
    // A hit with an empty title is kept here, unlike in the generic scan. Links that are neither
    // http(s) nor start with "/" are dropped.
    if (auto link = decode_duckduckgo_redirect(anchor->href)) hits.push_back({std::move(title), std::move(*link)});
  }
  return hits;
}

std::vector<SearchHit> extract_search_hits_from_generic_links(std::string_view page) {
  std::vector<SearchHit> hits;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = page.find("<a", pos);
    if (start == std::string_view::npos) break;
    std::size_t resume = 0;
    const auto anchor = read_anchor(page, start, resume);
    if (!anchor) {
      // Either kind of gap resumes right after "<a", so `resume` is not used in this scan.
      pos = start + 2;
      continue;
    }
    pos = anchor->text_end + 4;
    std::string title = anchor_title(page, *anchor);
    if (title.empty()) continue;
    // An href that cannot be decoded is kept as written, and the scheme test below then drops it,
    // as with "#top" or "mailto:".
    std::string link = decode_duckduckgo_redirect(anchor->href).value_or(std::string(anchor->href));
    if (starts_with(link, "http://") || starts_with(link, "https://")) {
      hits.push_back({std::move(title), std::move(link)});
    }
  }
  return hits;
}

bool host_matches_list(std::string_view url, const std::vector<std::string>& domains) {
  const auto host_text = url_host(url);
  if (!host_text) return false;
  const std::string host = support::ascii_lower(*host_text);
  for (const auto& raw : domains) {
    const std::string_view trimmed = support::trim_unicode(raw);
    // An entry may be a full URL, of which only the host counts; otherwise the trimmed entry
    // itself is used.
    const auto entry_host = url_host(trimmed);
    const std::string entry =
        support::ascii_lower(strip_dots_and_slashes(entry_host ? std::string_view(*entry_host) : trimmed));
    // ends_with accepts an empty suffix, so a blank entry would match any host ending in a dot.
    if (entry.empty()) continue;
    if (host == entry) return true;
    // Subdomains match only at a dot: for "example.com", "docs.example.com" has one at index 16 -
    // 11 - 1 = 4, while "notexample.com" has a "t" in that place. The size test keeps the index
    // from wrapping.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

runtime::ToolOutcome run_web_search(WebSearchInput input) {
  const auto start = std::chrono::steady_clock::now();
  WebHttpClient client = build_http_client();
  client.max_body_bytes = kWebSearchBodyLimit;
  const std::string base = runtime::web_search_base_url().value_or(std::string(kDefaultWebSearchUrl));
  const auto url = search_url(base, input.query);
  if (!url) return tl::make_unexpected(runtime::ToolError{url.error()});
  const auto response = http_get(client, *url);
  if (!response) return tl::make_unexpected(runtime::ToolError{response.error()});

  const std::string page = response_text(*response);
  std::vector<SearchHit> hits = extract_search_hits(page);
  // The search address always has a host here: parse_url refuses one without.
  if (hits.empty()) hits = extract_search_hits_from_generic_links(page);
  // Filtering comes after the fallback is decided, so lists that remove all marked hits do not
  // trigger the generic scan.
  hits = filter_hits(std::move(hits), input.allowed_domains, input.blocked_domains);

  WebSearchOutput output;
  output.query = input.query;
  // The commentary has to be built before the next statement moves `hits` away.
  output.results.push_back(WebSearchResultItem{commentary(input.query, hits)});
  output.results.push_back(WebSearchResultItem{WebSearchResults{"web_search_1", std::move(hits)}});
  output.duration_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return write_output(output);
}

}  // namespace tools
