/*
 * Reads a hunk's lines one by one, first those held in the hunk and then those still lying as a
 * JSON array inside the tool's answer. A callback gets each line and can end the walk by returning
 * false.
 */
#include <utility>

#include <nlohmann/json.hpp>

#include "events/records.hpp"
#include "support/json_decode.hpp"

namespace events {

DiffLine diff_line(std::string patch_line) {
  DiffLine out{DiffLineKind::Context, {}};
  // "+x" becomes Added "x"; a line with no such marker stays whole as Context.
  if (!patch_line.empty() && (patch_line[0] == ' ' || patch_line[0] == '-' || patch_line[0] == '+')) {
    if (patch_line[0] == '-') out.kind = DiffLineKind::Removed;
    if (patch_line[0] == '+') out.kind = DiffLineKind::Added;
    patch_line.erase(0, 1);
  }
  out.text = std::move(patch_line);
  return out;
}

bool for_each_diff_line(const DiffInfo& diff, const DiffHunk& hunk, const std::function<bool(DiffLine)>& line) {
  for (const auto& held : hunk.lines) {
    if (!line(held)) return false;
  }
  if (!hunk.answer_lines) return true;
  const std::string_view answer = diff.answer.view();
  const TextSpan span = *hunk.answer_lines;
  // Subtracting after the offset check avoids wrapping: with 100 bytes, offset 90 and size 20, 20
  // > 10 refuses the span.
  if (span.offset > answer.size() || span.size > answer.size() - span.offset) return false;
  bool stopped = false;
  // One line decoded at a time: the array may be tens of megabytes.
  const auto status = support::decode_text_with(
      answer.substr(span.offset, span.size), [&](support::JsonSource& src) {
        return src.read_seq("an array of patch lines", [&](support::SeqAccess& elements) -> support::DecodeStatus {
          for (;;) {
            auto more = elements.next_element([&](support::JsonSource& element) -> support::DecodeStatus {
              auto value = element.read_any();
              if (!value) return tl::make_unexpected(std::move(value.error()));
              // Elements that are not strings are passed over without ending the walk.
              if (!value->is_string() || stopped) return {};
              if (!line(diff_line(std::move(value->get_ref<std::string&>())))) stopped = true;
              return {};
            });
            if (!more) return tl::make_unexpected(std::move(more.error()));
            if (!*more || stopped) return {};
          }
        });
      });
  // False covers both bad JSON and a callback that stopped; lines already handed over are not
  // taken back.
  return status && !stopped;
}

std::vector<DiffLine> diff_lines(const DiffInfo& diff, const DiffHunk& hunk) {
  std::vector<DiffLine> lines;
  for_each_diff_line(diff, hunk, [&](DiffLine line) {
    lines.push_back(std::move(line));
    return true;
  });
  return lines;
}

}  // namespace events
