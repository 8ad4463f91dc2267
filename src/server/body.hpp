#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "server/http.hpp"
#include "support/json_decode.hpp"

// Reading a JSON request body into a record, with the plain-text refusals
// every route shares: 415 without a JSON content type, 400 when the text is
// not JSON, 422 when it does not fit the record (a key given twice included).
namespace server {

/// True when the request's Content-Type is application/json or a +json type.
bool has_json_content_type(const Request& request);

/// The 415 refusal of a body without a JSON content type; none otherwise.
std::optional<Response> content_type_refusal(const Request& request);

/// Why a body the record reader refused was refused: 400 when it is not
/// JSON text (nested too deep included), else 422 with the reader's error.
Response body_refusal(const Request& request, const support::DecodeError& error);

/// The body as `T`; a refusal response otherwise. A body that fits is read
/// once; only a refused one is looked at again, to say why.
template <class T>
tl::expected<T, Response> json_body(const Request& request) {
  if (auto refused = content_type_refusal(request)) return tl::make_unexpected(std::move(*refused));
  auto decoded = support::decode_text<T>(request.body);
  if (!decoded) return tl::make_unexpected(body_refusal(request, decoded.error()));
  return std::move(*decoded);
}

/// As json_body, but a request without a Content-Type has no body: none.
template <class T>
tl::expected<std::optional<T>, Response> optional_json_body(const Request& request) {
  if (!request.header("content-type")) return std::optional<T>();
  auto decoded = json_body<T>(request);
  if (!decoded) return tl::make_unexpected(std::move(decoded.error()));
  return std::optional<T>(std::move(*decoded));
}

}  // namespace server
