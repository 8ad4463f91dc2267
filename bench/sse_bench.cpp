// Server-sent-event decoding of a recorded answer stream fed in 1-byte,
// 64-byte and 64 KB chunks, beside a memchr scan for the line ends of the same
// bytes and beside reading the frames' JSON alone. Each figure is taken at
// 25, 50 and 100 MB: the decoder's cost must grow linearly with the stream,
// so its MB/s must hold steady from one size to the next.
//
// Then one event that carries a tool's whole input, 8 MiB of it, as a model
// may send it: plain text, and text sent as unicode escapes (as writers that
// keep to ASCII send everything past it). For each, the bytes the decoder
// asks of the allocator beside the input it decodes to (its floor: the
// least a reader that keeps the input holds), and its time beside a memchr
// scan of the same event.
//
//   sse_bench [MB ...]      sizes to run (default 25 50 100)
#include <chrono>
#include <cstdio>
#include <new>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "delta_text.hpp"

#include "api/sse.hpp"
#include "api/types.hpp"
#include "gateway/replies.hpp"
#include "gateway/script.hpp"

namespace {

// Bytes asked of operator new on this thread while `counting` is on.
thread_local bool counting = false;
thread_local std::size_t asked = 0;

void* allocate(std::size_t size) {
  if (counting) asked += size;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

std::string piece(unsigned& seed) { return bench::delta_piece(seed, 2, 10); }

// Whole answers, one after another, as the stand-in gateway writes them:
// message_start, a ping, a long text block, a tool call, message_delta and
// message_stop.
// Whole answers are added until there are at least `bytes`.
std::string recorded_stream(std::size_t bytes) {
  std::string wire;
  unsigned seed = 7;
  for (std::size_t n = 1; wire.size() < bytes; ++n) {
    gateway::Turn turn;
    gateway::TextPart text;
    for (int i = 0; i < 200; ++i) text.pieces.push_back(piece(seed));
    gateway::ToolCall call{"toolu_" + std::to_string(n), "bash", {"{\"command\":", "\"ls -la\",", "\"timeout\":", "30}"}};
    turn.content = {text, call};
    turn.usage = gateway::Usage{1200, 0, 300, 250};
    turn.ping = true;
    for (const auto& frame : gateway::stream_frames(turn, {"msg_" + std::to_string(n), "tarvik-beta"})) wire += frame;
  }
  return wire;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double mb_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// The least a framer must do: find every line end.
double memchr_rate(const std::string& wire, std::size_t& lines) {
  const auto start = Clock::now();
  lines = 0;
  const char* p = wire.data();
  const char* const end = p + wire.size();
  while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    ++lines;
    p = static_cast<const char*>(hit) + 1;
  }
  return mb_per_s(wire.size(), seconds_since(start));
}

struct Decoded {
  std::size_t events = 0;
  std::size_t errors = 0;
  double rate = 0;
};

Decoded decode_rate(const std::string& wire, std::size_t chunk) {
  Decoded out;
  api::SseParser parser;
  const auto take = [&](api::SseBatch batch) {
    out.events += batch.events.size();
    if (batch.error) ++out.errors;
  };
  const auto start = Clock::now();
  const std::string_view all(wire);
  for (std::size_t at = 0; at < all.size(); at += chunk) take(parser.push(all.substr(at, chunk)));
  take(parser.finish());
  out.rate = mb_per_s(wire.size(), seconds_since(start));
  return out;
}

// Reading each frame's data as an event, without any framing: the part of
// the decoder's cost that is JSON.
double json_only_rate(const std::string& wire, std::size_t& events) {
  std::vector<std::string> data;
  std::string_view rest(wire);
  while (!rest.empty()) {
    const auto end = rest.find("\n\n");
    const std::string_view frame = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto at = frame.find("data: ");
    if (at == std::string_view::npos || frame.find("event: ping") == 0 || end == std::string_view::npos) continue;
    data.emplace_back(frame.substr(at + 6));
  }
  events = 0;
  const auto start = Clock::now();
  for (const auto& d : data) {
    if (api::read_stream_event(d)) ++events;
  }
  return mb_per_s(wire.size(), seconds_since(start));
}

// One stream event whose input delta decodes to `characters` copies of
// `decoded`, written in the event as `escaped`.
struct LargeEvent {
  const char* name;
  std::string_view escaped;
  std::string_view decoded;
};

void large_events() {
  const LargeEvent shapes[] = {
      {"plain text", "z", "z"},
      {"ASCII as escapes", "\\u0041", "A"},
      {"Cyrillic as escapes", "\\u0436", "\xd0\xb6"},
      {"CJK as escapes", "\\u4e2d", "\xe4\xb8\xad"},
      {"emoji as pairs", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
  };
  const std::size_t input_bytes = std::size_t{8} << 20;
  std::printf("\none event carrying a tool's whole input (%zu MiB decoded)\n", input_bytes >> 20);
  std::printf("%-22s %10s %10s %10s %10s %10s %10s\n", "input", "event MB", "asked MB", "/input", "ms", "memchr ms",
              "/memchr");
  for (const auto& shape : shapes) {
    const std::size_t characters = input_bytes / shape.decoded.size();
    std::string event = R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")";
    event.reserve(event.size() + characters * shape.escaped.size() + 8);
    for (std::size_t i = 0; i < characters; ++i) event += shape.escaped;
    event += "\"}}";
    const std::size_t decoded = characters * shape.decoded.size();
    double best = 0, scan = 0;
    std::size_t least_asked = 0;
    for (int round = 0; round < 3; ++round) {
      asked = 0;
      counting = true;
      const auto start = Clock::now();
      auto read = api::read_stream_event(event);
      const double took = seconds_since(start);
      counting = false;
      const auto* delta = read ? std::get_if<api::ContentBlockDeltaEvent>(&*read) : nullptr;
      const auto* input = delta ? std::get_if<api::InputJsonDelta>(&delta->delta) : nullptr;
      if (!input || input->partial_json.size() != decoded) {
        std::fprintf(stderr, "%s: the event did not decode to its input\n", shape.name);
        std::exit(1);
      }
      if (round == 0 || took < best) best = took;
      if (round == 0 || asked < least_asked) least_asked = asked;
      std::size_t lines = 0;
      const double rate = memchr_rate(event, lines);
      const double scanned = static_cast<double>(event.size()) / 1e6 / rate;
      if (round == 0 || scanned < scan) scan = scanned;
    }
    std::printf("%-22s %10.1f %10.1f %10.2f %10.1f %10.2f %10.1f\n", shape.name, event.size() / 1e6,
                least_asked / 1e6, static_cast<double>(least_asked) / static_cast<double>(decoded), best * 1e3,
                scan * 1e3, best / scan);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes_mb;
  for (int i = 1; i < argc; ++i) sizes_mb.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes_mb.empty()) sizes_mb = {25, 50, 100};

  std::printf("%6s %10s %10s %10s %12s %12s %12s %10s\n", "MB", "events", "lines", "memchr", "64 KB", "64 B", "1 B",
              "JSON only");
  for (const std::size_t mb : sizes_mb) {
    const std::string wire = recorded_stream(mb * 1000 * 1000);
    std::size_t lines = 0;
    double memchr = 0;
    for (int i = 0; i < 3; ++i) memchr = std::max(memchr, memchr_rate(wire, lines));
    Decoded big;
    for (int i = 0; i < 3; ++i) {
      const auto run = decode_rate(wire, 64 * 1024);
      if (run.rate > big.rate) big = run;
    }
    const Decoded small = decode_rate(wire, 64);
    const Decoded tiny = decode_rate(wire, 1);
    std::size_t json_events = 0;
    const double json = json_only_rate(wire, json_events);
    if (small.events != big.events || tiny.events != big.events || json_events != big.events || big.errors != 0) {
      std::fprintf(stderr, "event counts differ: %zu %zu %zu %zu\n", big.events, small.events, tiny.events,
                   json_events);
      return 1;
    }
    std::printf("%6zu %10zu %10zu %10.0f %7.0f %3.0f%% %7.0f %3.0f%% %7.0f %3.0f%% %10.0f\n", mb, big.events, lines, memchr,
                big.rate, 100 * big.rate / memchr, small.rate, 100 * small.rate / memchr, tiny.rate,
                100 * tiny.rate / memchr, json);
  }
  std::printf("(MB/s of the stream; %% of memchr)\n");
  large_events();
  return 0;
}
