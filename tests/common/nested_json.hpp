#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text nested `depth` deep: `open` that many times, `inner`, then `close`
// as many times. Arrays by default.
inline std::string nested_json(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                               std::string_view inner = "") {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}
