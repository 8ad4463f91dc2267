// Raw request bytes through the transport's request parser, cut into pieces
// as the input says, the way the network may cut them. However a stream is
// cut it must read as the whole stream read at once, and it must never trip
// the HTTP library's own checks: this target compiles the parser with them
// on in every build type. (How a broken request fails may differ: the
// library finds a bad byte in a head as soon as it looks, and it looks only
// once the head is complete when the head came in pieces.)
//
// Input: the first byte chooses the cuts (0: one byte at a time; n: pieces
// of 1 to n bytes, drawn from the second byte), the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.hpp"
#include "server/limits.hpp"
#include "server/request_parser.hpp"

namespace {

using server::ParseFailure;
using server::RequestParser;

// What the transport would see: each request's head and body, then how
// reading ended.
std::string read_stream(std::string_view stream, const std::vector<std::size_t>& pieces, std::size_t budget) {
  std::string seen;
  RequestParser parser;
  std::size_t granted_total = 0;
  const auto grow = [&](std::size_t bytes) {
    if (granted_total + bytes > budget) return false;
    granted_total += bytes;
    return true;
  };
  parser.start(grow);
  std::size_t at = 0;
  std::size_t piece = 0;
  bool ended = false;
  while (!ended) {
    // Feed the next piece (possibly in parts, when the buffer is short).
    if (at >= stream.size()) {
      if (parser.started()) {
        const auto state = parser.finish();
        seen += state == RequestParser::State::kDone ? "done at the end\n" : "failed\n";
      }
      break;
    }
    std::size_t size = std::min(pieces.empty() ? stream.size() : pieces[piece++ % pieces.size()], stream.size() - at);
    const auto room = parser.prepare(size);
    size = std::min(size, room.size);
    std::copy_n(stream.data() + at, size, room.data);
    parser.commit(size);
    at += size;
    for (;;) {
      const auto state = parser.parse();
      if (state == RequestParser::State::kNeedMore) break;
      if (state == RequestParser::State::kFailed) {
        seen += "failed\n";
        ended = true;
        break;
      }
      if (state == RequestParser::State::kHead) {
        const auto& head = parser.head();
        seen += "head " + head.method + " " + head.target + " " + std::to_string(head.version) + "\n";
        for (const auto& [name, value] : head.headers) seen += name + ": " + value + "\n";
        if (head.content_length && *head.content_length > server::kRequestBodyLimit) {
          // The transport refuses such a body before reading it.
          seen += "declared over the limit\n";
          ended = true;
          break;
        }
        continue;
      }
      fuzz::check(parser.body_bytes() == granted_total, "a body kept what was granted");
      const std::string body = parser.take_body();
      fuzz::check(body.size() <= server::kRequestBodyLimit, "a body is within the limit");
      fuzz::check(granted_total == body.size(), "a body was granted its bytes as they came, and no more");
      seen += "body " + std::to_string(body.size()) + " " + body + "\n";
      granted_total = 0;
      parser.start(grow);
    }
  }
  fuzz::check(granted_total <= budget, "no more room granted than the budget");
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0];
  std::uint32_t state = data[1] * 2654435761u + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::size_t> pieces;
  for (std::size_t total = 0; total < stream.size();) {
    std::size_t piece = 1;
    if (mode > 0) {
      state = state * 1103515245u + 12345u;
      piece = 1 + (state >> 16) % mode;
    }
    pieces.push_back(piece);
    total += piece;
  }
  const std::size_t unbounded = static_cast<std::size_t>(-1);
  const std::string whole = read_stream(stream, {}, unbounded);
  const std::string cut = read_stream(stream, pieces, unbounded);
  if (whole != cut) {
    std::fprintf(stderr, "[fuzz] whole:\n%s\n[fuzz] in pieces:\n%s\n", whole.c_str(), cut.c_str());
  }
  fuzz::check(whole == cut, "a stream reads the same however it is cut");
  // A small budget: refusals, never more granted than it.
  (void)read_stream(stream, pieces, 64 * 1024);
  return 0;
}
