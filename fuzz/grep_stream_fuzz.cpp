// One file searched as the grep tool streams it, against the same search of
// the whole text at once: where every line fits the line bound (and, when
// counting, every match fits the reach), the answers must be the same
// wherever the reads cut the text; a file that is not UTF-8 is left out.
//
// Input: a byte choosing the bounds, a byte choosing the request, the
// pattern up to the first byte 0x01, then the file's text.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec/grep_stream.hpp"
#include "fuzz_util.hpp"
#include "support/fd.hpp"
#include "support/utf8.hpp"

namespace {

// The longest match a whole-text count takes, as count_matches walks them.
std::size_t longest_match(const runtime::TextMatcher& matcher, std::string_view text) {
  std::size_t longest = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto found = matcher.find_in(text, pos, text.size());
    if (!found) break;
    longest = std::max(longest, found->second - found->first);
    pos = found->second > found->first ? found->second : found->second + 1;
  }
  return longest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t cut = input.find('\x01');
  if (cut == std::string_view::npos) return 0;
  const std::string pattern(input.substr(0, cut));
  const std::string_view text = input.substr(cut + 1);

  runtime::GrepBounds bounds;
  bounds.chunk = 4 + data[0] % 8;
  bounds.line = bounds.chunk + 5 + (data[0] >> 3) % 40;
  bounds.held = std::size_t{1} << 30;
  const std::uint8_t ask = data[1];
  runtime::GrepFileRequest request;
  request.count = (ask & 1) != 0;
  request.content = !request.count && (ask & 2) != 0;
  request.before = (ask >> 2) & 3;
  request.after = (ask >> 4) & 3;
  request.prefix = "f";
  const bool multiline = (ask & 0x40) != 0;

  auto matcher = runtime::TextMatcher::compile(pattern, {false, multiline});
  if (!matcher) return 0;
  support::UniqueFd fd(::memfd_create("grep-stream-fuzz", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 0;
  ::lseek(fd.get(), 0, SEEK_SET);
  runtime::GrepFileFound got;
  runtime::GrepFileReader reader(bounds);
  const runtime::GrepVerdict verdict = reader.search(fd.get(), text.size(), *matcher, request, got);

  const bool utf8 = support::is_valid_utf8(text);
  fuzz::check((verdict == runtime::GrepVerdict::skipped) == !utf8, "a file is left out exactly when it is not UTF-8");
  if (!utf8) return 0;

  if (request.count) {
    if (longest_match(*matcher, text) > bounds.line) return 0;
    fuzz::check(got.count == matcher->count_matches(text), "a count within the reach is the whole text's");
    return 0;
  }
  const auto lines = runtime::split_text_lines(text);
  for (const auto& line : lines) {
    if (line.size() > bounds.line) return 0;
  }
  std::vector<std::size_t> hits;
  matcher->matching_lines(text, hits);
  fuzz::check(got.matched == !hits.empty(), "a file matches as the whole text does");
  if (!request.content) return 0;
  std::string want;
  std::size_t count = 0;
  for (const std::size_t hit : hits) {
    const std::size_t last = std::min(lines.size() - 1, hit + request.after);
    for (std::size_t k = hit > request.before ? hit - request.before : 0; k <= last; ++k) {
      if (count++ > 0) want += '\n';
      want += "f:" + std::to_string(k + 1) + ":" + std::string(lines[k]);
    }
  }
  fuzz::check(got.lines == want && got.line_count == count, "the reported lines are the whole text's");
  return 0;
}
