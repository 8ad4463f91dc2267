#include "support/json_describe.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace support {

namespace {

// Shortest round-trip digits of a finite, non-zero |value|, with the decimal
// point `point` places from the left of `digits` (value = 0.digits * 10^point).
struct ShortestDigits {
  std::string digits;
  int point = 0;
};

ShortestDigits shortest_digits(double value) {
  char buf[64];
  // Scientific without a precision gives the shortest round-trip digits,
  // as "d.ddde±xx".
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  ShortestDigits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  out.point = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  return out;
}

bool is_escaped_in_debug(char32_t cp) {
  if (cp == ' ') return false;
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }

std::string describe_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }

std::string describe_float(double value) { return "floating point `" + format_float_plain(value) + "`"; }

std::string describe_string(std::string_view value) { return "string " + quote_debug(value); }

std::string format_float_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  const ShortestDigits d = shortest_digits(value);
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point < n) {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  } else {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    out += ".0";
  }
  return out;
}

// The float layout of the engine's JSON output (the common shortest-digits
// layout, so files stay byte-identical with those written before).
// With the shortest digits D (n of them) and the value 0.D * 10^p:
//   - D is a whole number and p <= 16: D, zeros up to p digits, ".0"
//     (1.0, 123456.0, 1e15 as 1000000000000000.0);
//   - 0 < p <= 16: D with the point after p digits (12.34);
//   - -5 < p <= 0: "0.", -p zeros, D (0.0001, 0.00001);
//   - otherwise scientific: first digit, "." and the rest when n > 1, "e",
//     p - 1 with a '-' when negative, no '+' and no leading zeros
//     (1e16, 1e20, 1.5e-7, 1e-6, 1.7976931348623157e308).
std::string format_float_json(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  const ShortestDigits d = shortest_digits(value);
  const int n = static_cast<int>(d.digits.size());
  const int p = d.point;
  if (p >= n && p <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(p - n), '0');
    out += ".0";
  } else if (p > 0 && p <= 16) {
    out += d.digits.substr(0, static_cast<std::size_t>(p));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(p));
  } else if (p > -5 && p <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-p), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(p - 1);
  }
  return out;
}

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8_at(text, pos);
    switch (cp) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (is_escaped_in_debug(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else if (cp == 0xFFFD) {
      append_utf8(out, cp);  // also what an ill-formed sequence becomes
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace support
