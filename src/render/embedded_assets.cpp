/*
 * Yields an asset's text, copied as stored or inflated by zlib into a buffer of the recorded size.
 */
#include "render/embedded_assets.hpp"

#include <zlib.h>

namespace tarvik::render {

std::optional<std::string> embedded_text(std::string_view data, std::size_t inflated_size) {
  if (inflated_size == 0) return std::string(data);
  std::string out(inflated_size, '\0');
  uLongf size = static_cast<uLongf>(inflated_size);
  const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                            static_cast<uLong>(data.size()));
  // `uncompress` sets `size` to the bytes written, so a short result is refused too.
  if (rc != Z_OK || size != inflated_size) return std::nullopt;
  return out;
}

}  // namespace tarvik::render
