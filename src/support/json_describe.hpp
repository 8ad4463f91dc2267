#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The words JSON error texts use for a value that was found ("integer `7`",
// "string \"a\"") and the two ways this program prints a double: plain
// decimal for those descriptions, shortest scientific-or-plain for JSON
// output.
namespace support {

/// "boolean `true`" / "boolean `false`".
std::string describe_bool(bool value);

/// "integer `7`", "integer `-7`".
std::string describe_unsigned(std::uint64_t value);
std::string describe_signed(std::int64_t value);

/// "floating point `1000.0`": see `format_float_plain`.
std::string describe_float(double value);

/// "string \"a\\\"b\"": the text quoted and escaped by `quote_debug`.
std::string describe_string(std::string_view value);

/// Shortest digits that read back as `value`, in plain decimal notation (never
/// an exponent), with ".0" appended when no '.' was written: 1e3 gives
/// "1000.0", 1e20 "100000000000000000000.0", 1.5e-7 "0.00000015", -0.0 "-0.0".
/// Non-finite values give "NaN", "inf" and "-inf".
std::string format_float_plain(double value);

/// Shortest digits that read back as `value`, laid out as JSON output writes
/// them; see the definition for the exact rule. Non-finite values give "null".
std::string format_float_json(double value);

/// `text` in double quotes with `"` and `\` escaped, \t \r \n \0 by letter,
/// and other control, format, separator (other than the space), private-use,
/// unassigned and combining characters as \u{hex}. Ill-formed UTF-8 is read
/// lossily first.
std::string quote_debug(std::string_view text);

}  // namespace support
