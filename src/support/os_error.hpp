#pragma once

#include <string>
#include <system_error>

namespace support {

/// The system's own text for an error number, as the tools report it:
/// "No such file or directory (os error 2)".
std::string os_error_text(int code);

/// The same form for an error code of the system or generic category.
std::string os_error_text(const std::error_code& error);

}  // namespace support
