#pragma once

#include <cstddef>
#include <string>

#include "server/http.hpp"

namespace httplib {
class ContentReader;
struct Response;
}  // namespace httplib

namespace server {

/// The largest request body the server reads (the library's own default).
inline constexpr std::size_t kRequestBodyLimit = 2 * 1024 * 1024;

/// A FormReader over the HTTP library's streaming multipart reader for one
/// request being handled: parts come in the order sent. `used` is set at the
/// first call, so the caller knows whether the body is still unread. A read
/// that fails reports the status the library left in `response`, as text.
FormReader library_form_reader(const httplib::ContentReader& reader, const httplib::Response& response,
                               bool& used);

/// The text of a failed form read for the status the library left.
std::string form_read_error(int status);

}  // namespace server
