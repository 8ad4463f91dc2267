// ACP request lines on arbitrary text, and the parameters of a prompt read
// from whatever a line carried; replies are written for every id read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acp/jsonrpc.hpp"
#include "fuzz_util.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto request = runtime::acp_server::read_request(line);
  if (!request) return 0;
  // Any params a client sends may be taken for a prompt's.
  if (const auto params = runtime::acp_server::read_prompt_params(request->params)) (void)runtime::acp_server::prompt_text(*params);
  const nlohmann::json id = request->id.value_or(nlohmann::json());
  const std::string reply = runtime::acp_server::response_line(id, request->params);
  fuzz::check(support::is_valid_utf8(reply), "a reply line is UTF-8");
  fuzz::check(reply.find('\n') == reply.size() - 1 || reply.find('\n') == std::string::npos,
              "a reply is one line");
  (void)runtime::acp_server::error_line(id, -32600, request->method);
  return 0;
}
