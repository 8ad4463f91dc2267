/*
 * Formats an error's message with its number; a bare number is read as a generic-category (errno)
 * code.
 */
#include "support/os_error.hpp"

#include <fmt/format.h>

namespace support {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace support
