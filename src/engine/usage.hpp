#pragma once

#include <cstdint>
#include <limits>

namespace runtime {

/// Token counts the model reported for one reply (or a running total).
struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_read_input_tokens = 0;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

/// a + b, pinned at the largest count instead of wrapping: a long session's
/// total must never fall back to a small number.
inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return b > max - a ? max : a + b;
}

/// Field-wise saturating sum.
inline TokenUsage add_usage(const TokenUsage& a, const TokenUsage& b) {
  return TokenUsage{saturating_add(a.input_tokens, b.input_tokens),
                    saturating_add(a.output_tokens, b.output_tokens),
                    saturating_add(a.cache_creation_input_tokens, b.cache_creation_input_tokens),
                    saturating_add(a.cache_read_input_tokens, b.cache_read_input_tokens)};
}

}  // namespace runtime
