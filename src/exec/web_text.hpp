#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Plain-text views of web pages for the model. The rules are deliberately
// crude and fixed: no parser, no script or style removal, six entities.
namespace tools {

/// The text outside tags, each run of white space written as one space,
/// entities decoded, then collapsed. A tag writes nothing in its place, so
/// words separated only by a tag run together. Never fails.
std::string html_to_text(std::string_view html);

/// `text` with "&amp;", "&lt;", "&gt;", "&quot;", "&#39;" and "&nbsp;"
/// replaced in that order, each pass over the whole text (so "&amp;lt;"
/// ends as "<"). No other entity is decoded.
std::string decode_html_entities(std::string_view text);

/// The white-space-separated words of `text` joined by single spaces, with
/// no leading or trailing space; empty when there are no words.
std::string collapse_whitespace(std::string_view text);

/// `text` unchanged when it has at most `max_chars` characters; otherwise
/// its first `max_chars` characters without trailing white space, followed
/// by "…".
std::string preview_text(std::string_view text, std::size_t max_chars);

}  // namespace tools
