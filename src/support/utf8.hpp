#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace support {

/// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values
/// past U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// `text` with every ill-formed sequence replaced by U+FFFD, one replacement
/// per maximal ill-formed subpart (the Unicode-recommended practice).
std::string utf8_lossy(std::string_view text);

/// The longest prefix of `text` that is at most `max_bytes` long and does not
/// end inside a multi-byte character. On ill-formed input the cut still never
/// exceeds `max_bytes`.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

/// Byte length of the first `max_chars` scalar values of `text` (all of it
/// when shorter). Ill-formed bytes count as one character each.
std::size_t utf8_prefix_bytes_for_chars(std::string_view text, std::size_t max_chars);

/// `text` when it has at most `max_chars` scalar values; else its first
/// `max_chars` - 3 characters and "..." (its first `max_chars` characters
/// when `max_chars` is below 4). The result never exceeds `max_chars`.
std::string utf8_truncate_with_ellipsis(std::string_view text, std::size_t max_chars);

/// Number of Unicode scalar values in `text`; each ill-formed subpart counts
/// as one (it would become one U+FFFD).
std::size_t utf8_char_count(std::string_view text);

/// True for code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

/// The pieces of `text` between the characters for which `is_separator`
/// holds, empty pieces dropped. An ill-formed byte is tested as U+FFFD.
std::vector<std::string_view> split_unicode(std::string_view text, bool (*is_separator)(char32_t));

/// `text` without leading and trailing White_Space characters.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);

/// ASCII-only lower-casing: other bytes are left as they are.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

/// Full Unicode lower-casing (context-sensitive, so a final sigma becomes ς).
/// Ill-formed input is made lossy first.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

/// Appends `cp` encoded as UTF-8.
void append_utf8(std::string& out, char32_t cp);

/// Decodes one scalar value at `pos`. Returns U+FFFD and advances past the
/// maximal ill-formed subpart when the input is ill-formed there.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);

}  // namespace support
