/*
 * Strips HTML down to one line of plain text and cuts text to a number of characters. html_to_text
 * drops the tags, then passes its result through the entity decoder and last through the
 * white-space collapser, so a space that comes from "&nbsp;" is merged as well. Characters are
 * tested as code points, but what is kept is copied as its original bytes.
 */
#include "exec/web_text.hpp"

#include <array>
#include <utility>

#include "support/strings.hpp"
#include "support/utf8.hpp"

namespace tools {

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  bool after_space = false;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t start = pos;
    const char32_t cp = support::decode_utf8_at(html, pos);
    if (cp == U'<') {
      in_tag = true;
    } else if (cp == U'>') {
      // A ">" is dropped outside tags too, and a "<" that is never closed swallows the rest: "a <
      // b" gives "a".
      in_tag = false;
    } else if (in_tag) {
      continue;
    } else if (support::is_unicode_whitespace(cp)) {
      if (!after_space) out += ' ';
      after_space = true;
    } else {
      out.append(html.substr(start, pos - start));
      after_space = false;
    }
  }
  // Decoding waits until the tags are gone, so "&lt;b&gt;" survives as the text "<b>".
  return collapse_whitespace(decode_html_entities(out));
}

std::string decode_html_entities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities{{
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&nbsp;", " "},
  }};
  std::string out(text);
  for (const auto& [entity, replacement] : kEntities) out = support::replace_all(out, entity, replacement);
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = support::decode_utf8_at(text, pos);
    if (support::is_unicode_whitespace(cp)) {
      // Stays false until a word is written, which drops leading space; trailing space is never
      // written, as no character follows it.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string preview_text(std::string_view text, std::size_t max_chars) {
  if (support::utf8_char_count(text) <= max_chars) return std::string(text);
  const std::string_view head = text.substr(0, support::utf8_prefix_bytes_for_chars(text, max_chars));
  // Trimming comes before the ellipsis: "ab cd" cut to 3 gives "ab…".
  std::string out(support::trim_end_unicode(head));
  out += "\u2026";
  return out;
}

}  // namespace tools
