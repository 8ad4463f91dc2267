#include "server/body.hpp"

#include <cctype>

#include "support/json_parse.hpp"

namespace server {

namespace {

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool has_json_content_type(const Request& request) {
  const auto value = request.header("content-type");
  if (!value) return false;
  const std::string mime = lower_trimmed(std::string_view(*value).substr(0, value->find(';')));
  if (mime == "application/json") return true;
  return mime.rfind("application/", 0) == 0 && mime.size() > 5 && mime.compare(mime.size() - 5, 5, "+json") == 0;
}

std::optional<Response> content_type_refusal(const Request& request) {
  if (!has_json_content_type(request)) {
    return text_response(415, "Expected request with `Content-Type: application/json`");
  }
  return std::nullopt;
}

Response body_refusal(const Request& request, const support::DecodeError& error) {
  // Checked without building the value: a body of brackets nested a million
  // deep would cost a thousand times its size as a value, and more again to
  // free. The check stops at the first bracket too deep, as the reader did.
  if (auto checked = support::check_json_bounded(request.body); !checked) {
    return text_response(400, "Failed to parse the request body as JSON: " + checked.error().message);
  }
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + error.message);
}

}  // namespace server
