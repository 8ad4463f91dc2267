/*
 * Checks, decodes, repairs, cuts, trims and case-maps UTF-8 text. Decoding and repair rest on
 * sequence_length, which decides where a character or a damaged stretch ends; counting, splitting
 * and trimming step through text with decode_utf8_at and so agree on what one character is.
 * is_valid_utf8 applies the same byte ranges in a faster loop of its own, so a change to one must
 * be made in the other. Functions returning string_view point into the caller's text, which must
 * outlive the result. Case mapping beyond ASCII is done by ICU.
 */
#include "support/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace support {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed sequence starting at `pos`, or 0 with `bad` set to
// the length of the maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) {
  // Bytes are read as unsigned because plain char may be signed, and 0x80 and up would then fail
  // the comparisons below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte only. Some lead bytes narrow them: after 0xE0 it must be at least
  // 0xA0 and after 0xF0 at least 0x90, or the character would have fitted in a shorter sequence.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    // Cannot start a sequence: a stray continuation byte (0x80-0xBF), 0xC0 or 0xC1, which could
    // only begin overlong forms, or 0xF5 and up. `bad` is still 1, so one byte is skipped.
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (pos + i >= s.size()) {
      // Text ends inside the sequence. E2 82 at the end gives `bad` 2, so both bytes together
      // count as one damaged character.
      bad = i;
      return 0;
    }
    const unsigned char b = byte(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is left out of the damaged part because it may start a character
      // itself: in E2 41, only E2 is replaced and "A" survives.
      bad = i;
      return 0;
    }
  }
  return need;
}

}  // namespace

// `pos` must be below text.size(). It moves forward by at least one byte even on damaged input,
// which is what lets the loops built on this function end.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos) {
  std::size_t bad = 0;
  const std::size_t n = sequence_length(text, pos, bad);
  if (n == 0) {
    pos += bad;
    return kReplacement;
  }
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
  char32_t cp;
  switch (n) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    // The lead byte gives 4 bits and the others 6 each: E2 82 AC yields 0x2000 | 0x80 | 0x2C,
    // which is U+20AC.
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  pos += n;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Sixteen ASCII bytes at a time: most text searched or read is ASCII.
    while (end - p >= 16) {
      std::uint64_t a = 0, b = 0;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      // A byte outside ASCII has its top bit set, so one test of the two words joined covers all
      // sixteen, whatever the machine's byte order. On a hit, the code below advances by one
      // character and the block test is tried again.
      if (((a | b) & 0x8080808080808080ULL) != 0) break;
      p += 16;
    }
    // The block loop may have consumed the last byte, and `*p` must not be read at the end.
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const std::ptrdiff_t left = end - p;
    if (in(c, 0xC2, 0xDF)) {
      // The length is tested before p[1] is touched; the short-circuit keeps a sequence cut off by
      // the end of the text from being read past it.
      if (left < 2 || !in(p[1], 0x80, 0xBF)) return false;
      p += 2;
    } else if (in(c, 0xE0, 0xEF)) {
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      if (left < 3 || !in(p[1], lo, hi) || !in(p[2], 0x80, 0xBF)) return false;
      p += 3;
    } else if (in(c, 0xF0, 0xF4)) {
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      if (left < 4 || !in(p[1], lo, hi) || !in(p[2], 0x80, 0xBF) || !in(p[3], 0x80, 0xBF)) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them first means that only
  // well-formed bytes are appended.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC splits into 2, 2 and 0x2C, written as E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0, bad = 0;
  while (pos < text.size()) {
    const std::size_t n = sequence_length(text, pos, bad);
    if (n == 0) {
      // One replacement per damaged part, not per byte. It takes three bytes, so the result can be
      // longer than the input despite the reserve above.
      append_utf8(out, kReplacement);
      pos += bad;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Past the size check above, `max_bytes` is a valid index, so text[cut] is the first byte left
  // out. For 61 E2 82 AC and a limit of 3, `cut` steps from 3 to 1 and only "a" is kept.
  std::size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the character that
  // straddles the limit.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::size_t utf8_prefix_bytes_for_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  // Only the advance of `pos` matters here. A damaged part counts as one character, as it does in
  // utf8_char_count.
  for (std::size_t i = 0; i < max_chars && pos < text.size(); ++i) decode_utf8_at(text, pos);
  return pos;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    decode_utf8_at(text, pos);
    ++count;
  }
  return count;
}

bool is_unicode_whitespace(char32_t cp) {
  // ASCII answered here: tool output and prompts are mostly ASCII, and the
  // property look-up per character dominated scans of large texts.
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

std::vector<std::string_view> split_unicode(std::string_view text, bool (*is_separator)(char32_t)) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (is_separator(decode_utf8_at(text, pos))) {
      // Runs of separators, and those at either end, produce no empty pieces: splitting " a  b" at
      // spaces gives "a" and "b".
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = pos;
    }
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trim_start_unicode(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding moves `next`, not `pos`, so the first character that is not white space stays in
    // the result.
    std::size_t next = pos;
    const char32_t cp = decode_utf8_at(text, next);
    if (!is_unicode_whitespace(cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end_unicode(std::string_view text) {
  // Decoding backwards through ill-formed bytes is ambiguous, so the tail is
  // walked forward, remembering where the last non-space character ended.
  // A byte below 0x80 always decodes alone, so the walk can start right
  // after the last ASCII byte that is not white space instead of at the
  // beginning of a text that may be megabytes long.
  std::size_t safe = text.size();
  // Bytes from 0x80 up are stepped over without judging them, since one byte does not tell which
  // character it belongs to. If no stopping byte is found, `safe` reaches 0 and the whole text is
  // walked.
  while (safe > 0) {
    const auto c = static_cast<unsigned char>(text[safe - 1]);
    if (c < 0x80 && !is_unicode_whitespace(c)) break;
    --safe;
  }
  // For "ab", a no-break space (C2 A0) and a space, the walk starts at 2, meets only white space
  // and leaves `end` at 2. Damaged bytes decode to U+FFFD, which is not white space, so they are
  // kept.
  std::size_t pos = safe, end = safe;
  while (pos < text.size()) {
    const char32_t cp = decode_utf8_at(text, pos);
    if (!is_unicode_whitespace(cp)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) { return trim_end_unicode(trim_start_unicode(text)); }

// Only A to Z change, whatever the locale; bytes of multi-byte characters are all above 0x7F and
// pass untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

namespace {

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseFn fn) {
  // ICU gets well-formed text: damaged input is repaired first, so even the fallback returns below
  // carry U+FFFD in place of bad bytes.
  const std::string input = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  if (input.empty()) return input;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return input;
  // Case mapping can grow the text (ß → SS); retry with the size ICU asks for.
  std::string out(input.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions do nothing when handed a status that already holds a failure, so the overflow
    // of the first attempt has to be cleared.
    status = U_ZERO_ERROR;
    const int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                         static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow `n` is the full length needed. With 20 bytes of input the buffer is 36; if ICU
      // asks for 40, the second attempt gets 41, the extra byte leaving room for a terminator.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return input;
    // Cuts the zero padding, leaving just the bytes ICU wrote.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return input;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return map_case(text, &ucasemap_utf8ToLower); }
std::string unicode_upper(std::string_view text) { return map_case(text, &ucasemap_utf8ToUpper); }

// The dots count towards the limit: "abcdefgh" with a limit of 5 becomes "ab...". Text has at
// least as many bytes as characters, so a byte size within the limit settles the matter without
// decoding.
std::string utf8_truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
  // Counting only as far as the limit: the text may be far longer.
  if (text.size() <= max_chars || utf8_prefix_bytes_for_chars(text, max_chars) == text.size()) {
    return std::string(text);
  }
  // Below 4 there is no room for a character and three dots, so the text is simply cut: a limit of
  // 3 gives "abc".
  if (max_chars < 4) return std::string(text.substr(0, utf8_prefix_bytes_for_chars(text, max_chars)));
  return std::string(text.substr(0, utf8_prefix_bytes_for_chars(text, max_chars - 3))) + "...";
}

}  // namespace support
