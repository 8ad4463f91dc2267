#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.hpp"
#include "server/limits.hpp"

// Reading a multipart/form-data body part by part, in the order the parts
// were sent.
namespace server {

/// The boundary a multipart/form-data Content-Type names; none when the type
/// is another or names none.
std::optional<std::string> form_boundary(std::string_view content_type);

/// A FormReader over a body already read whole. `over_limit`: the body was
/// larger than the limit and was not kept, so reading it fails at once.
FormReader buffered_form_reader(std::shared_ptr<const std::string> body, std::string boundary, bool over_limit);

}  // namespace server
