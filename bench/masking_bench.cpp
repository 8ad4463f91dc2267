// Masks 1, 5 and 10 MB of tool-like output and prints the throughput of each
// size; the figures should stay level as the size grows (linear time).

#include <chrono>
#include <cstdio>
#include <string>

#include "engine/output_masking.hpp"

namespace {

// Log-like lines with a secret every few hundred lines, so the patterns both
// scan and replace.
std::string make_output(std::size_t bytes) {
  const char* lines[] = {
      "2024-05-31T12:00:01Z INFO  request handled path=/api/v1/items status=200 took=12ms\n",
      "    at com.example.service.Handler.process(Handler.java:118)\n",
      "DEBUG cache miss for key user:4821 token bucket refilled, password policy ok\n",
      "+ npm run build -- --mode production && echo done; export PATH=$HOME/bin:$PATH\n",
      "{\"id\": 17, \"name\": \"widget\", \"tags\": [\"a\", \"b\"], \"price\": 12.5}\n",
  };
  const char* secrets[] = {
      "OPENAI_API_KEY=sk-proj0123456789abcdefghijKLMN\n",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl\n",
      "DATABASE_URL=postgres://app:hunter2hunter2@db.internal:5432/app\n",
      "aws_access_key_id=AKIAIOSFODNN7EXAMPLE\n",
  };
  std::string out;
  out.reserve(bytes + 256);
  std::size_t n = 0;
  while (out.size() < bytes) {
    out += lines[n % 5];
    if (++n % 400 == 0) out += secrets[(n / 400) % 4];
  }
  out.resize(bytes);
  return out;
}

}  // namespace

int main() {
  // The regular expressions build their matching automata lazily; one pass
  // over real input first keeps that one-time cost out of the figures.
  runtime::mask_tool_output(make_output(1 << 20));
  for (std::size_t mb : {1, 5, 10}) {
    const std::string input = make_output(mb << 20);
    double best = 0;
    runtime::MaskedOutput masked;
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      masked = runtime::mask_tool_output(input);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (run == 0 || took.count() < best) best = took.count();
    }
    std::printf("%2zu MB: %7.3f s  %7.1f MB/s  (best of 5; pattern hits %u, %zu bytes out)\n", mb, best,
                static_cast<double>(mb) / best, masked.pattern_hits, masked.text.size());
  }
  return 0;
}
