// The server-sent-event parser on an arbitrary body cut into arbitrary
// chunks. The events, and whether a frame fails, must not depend on where the
// chunks were cut.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/sse.hpp"
#include "fuzz_util.hpp"

namespace {

// Every event the body yields, stopping at the first failing frame; false
// when a frame failed.
bool collect(api::SseBatch batch, std::vector<api::StreamEvent>& events) {
  for (auto& event : batch.events) events.push_back(std::move(event));
  return !batch.error.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte gives the number of cuts and the next bytes their chunk
  // lengths; the body follows. Mutations of the cut points and of the body
  // stay apart.
  std::size_t at = 0;
  std::vector<std::size_t> cuts;
  const std::size_t cut_count = size > 0 ? data[at++] % 17 : 0;
  for (std::size_t i = 0; i < cut_count && at < size; ++i) cuts.push_back(data[at++] % 65);
  const std::string body(reinterpret_cast<const char*>(data) + at, size - at);

  std::vector<api::StreamEvent> whole_events;
  api::SseParser whole;
  bool whole_ok = collect(whole.push(body), whole_events);
  if (whole_ok) whole_ok = collect(whole.finish(), whole_events);

  std::vector<api::StreamEvent> chunked_events;
  api::SseParser chunked;
  bool chunked_ok = true;
  at = 0;
  for (const std::size_t cut : cuts) {
    if (at >= body.size() || !chunked_ok) break;
    const std::size_t length = std::min(cut, body.size() - at);
    chunked_ok = collect(chunked.push(std::string_view(body).substr(at, length)), chunked_events);
    at += length;
  }
  if (chunked_ok && at < body.size()) chunked_ok = collect(chunked.push(std::string_view(body).substr(at)), chunked_events);
  if (chunked_ok) chunked_ok = collect(chunked.finish(), chunked_events);

  fuzz::check(whole_ok == chunked_ok, "a frame fails however the body is cut");
  fuzz::check(whole_events == chunked_events, "the events do not depend on the cuts");
  return 0;
}
