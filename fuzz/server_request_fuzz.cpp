// A server request's outside parts, arbitrary: method and path through a
// router with literal and parameter segments, the bearer and tenant headers,
// and the body's JSON check. Fields are cut from the input by fuzz::Fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.hpp"
#include "server/auth.hpp"
#include "server/body.hpp"
#include "server/router.hpp"

namespace {

// Cuts each input into one request, matches it against a fixed route table and then hands it to
// the header and body checks. The table is built on first use and kept for the process, so later
// inputs pay only for matching. Two GET patterns overlap on /sessions/latest/events, one literal
// and one with a parameter.
const server::Router& router() {
  static const server::Router r = [] {
    server::Router built;
    const auto ok = [](const server::Request&) { return server::empty_response(204); };
    for (const char* pattern : {"/health", "/sessions", "/sessions/{id}", "/sessions/{id}/events",
                                "/sessions/{id}/messages/{message}", "/sessions/latest/events", "/users/{user}"}) {
      built.add("GET", pattern, ok);
    }
    built.add("POST", "/sessions", ok);
    built.add("DELETE", "/sessions/{id}", ok);
    return built;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields input(data, size);
  server::Request request;
  // Fields are taken in order, so changing this order or a length changes what existing seeds
  // mean.
  request.method = input.next(16);
  request.path = input.next(512);
  for (int i = 0; i < 2; ++i) {
    std::string name = input.next(64);
    std::string value = input.next(512);
    request.headers.emplace(std::move(name), std::move(value));
  }
  request.body = input.rest();

  const auto match = router().match(request.method, request.path);
  if (match.kind == server::Router::Kind::Found) {
    fuzz::check(match.handler != nullptr, "a found route has a handler");
    for (const auto& [name, value] : match.params) {
      // For /sessions/a/messages/b the values should be a and b; a slash would mean one parameter
      // had swallowed several segments.
      fuzz::check(value.find('/') == std::string::npos, "a parameter is one segment");
    }
  } else if (match.kind == server::Router::Kind::MethodNotAllowed) {
    // PUT /sessions is such a case: the path is registered, but only for GET and POST.
    fuzz::check(!match.allow.empty(), "a path without the method names the ones it has");
  }

  (void)server::bearer_token_from_headers(request);
  (void)server::resolve_tenant_id(request);
  (void)server::has_json_content_type(request);
  (void)server::content_type_refusal(request);
  (void)server::body_refusal(request, support::DecodeError{"unfit", false});
  return 0;
}
