#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

// Standard base64 (RFC 4648 section 4) with "=" padding. Decoding is strict:
// only the one canonical spelling of a byte string is accepted, so a stored
// secret can't be altered without the text changing too.
namespace support {

struct Base64Error {
  std::string message;
};

/// `bytes` in standard base64 with padding; the empty text for no bytes.
std::string base64_encode(std::string_view bytes);

/// The bytes spelt by `text`. Fails on a length that is not a multiple of
/// four, a byte outside the alphabet, padding anywhere but at the end, and
/// non-zero bits left over in the last symbol.
tl::expected<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace support
