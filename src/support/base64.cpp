/*
 * Turns bytes into padded base64 text and back, both directions resting on one alphabet string.
 * The encoder indexes it directly, while the decoder uses a reverse table built from it at compile
 * time, so the two can't drift apart. Decoding checks length, then padding, then each symbol, then
 * the leftover bits, and returns an error instead of partial output.
 */
#include "support/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace support {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kInvalid = -1;

// Every byte value gets an entry, so the decoder can look up any input byte without a range check;
// those outside the alphabet, "=" included, stay kInvalid.
constexpr std::array<int, 256> make_reverse() {
  std::array<int, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return table;
}

constexpr std::array<int, 256> kReverse = make_reverse();

tl::unexpected<Base64Error> fail(std::string message) {
  return tl::make_unexpected(Base64Error{std::move(message)});
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes of 0x80 and above from sign-extending over their
    // neighbours.
    const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                            (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero bits: "A" (65) gives symbols 16 and 16, so "QQ==".
    const std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                            (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

tl::expected<std::string, Base64Error> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(fmt::format("invalid base64 length {}", text.size()));
  std::size_t padding = 0;
  // The length check leaves at least four characters here, so size() - 2 can't wrap. Any other "="
  // fails the table lookup below.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_len = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = kReverse[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) {
      return fail(fmt::format("invalid base64 symbol {} at offset {}",
                              static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
    }
    // Old bits shift out of the top harmlessly: at most 12 are pending at once.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, or two different texts would spell the same
  // bytes.
  if ((acc & ((1u << bits) - 1)) != 0) {
    // For "QR==" acc is 1041, leaving 1 in the low four bits, so it fails at offset 1. Empty text
    // keeps acc zero and never gets here.
    return fail(fmt::format("invalid base64 last symbol at offset {}", data_len - 1));
  }
  return out;
}

}  // namespace support
