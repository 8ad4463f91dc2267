// A file tool's answer as the orchestrator's worker reads its diff, and the
// end event written from it: where the answer reads as a patch, the event
// carries each hunk's lines as a document of the answer gives them, and the
// event written in pieces is the event written whole.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "events/ui_event.hpp"
#include "fuzz_util.hpp"
#include "orchestrator/worker_executor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const support::SharedText answer(std::string(reinterpret_cast<const char*>(data), size));
  const auto diff = orchestrator::worker::extract_diff(answer);
  if (!diff) return 0;

  // The lines, read out line by line, are those a document of the answer
  // holds (where the document reader takes the text too).
  const auto document = nlohmann::json::parse(answer.view(), nullptr, false);
  if (!document.is_discarded() && document.is_object() && document.contains("structuredPatch")) {
    const auto& patch = document["structuredPatch"];
    fuzz::check(patch.is_array() && patch.size() == diff->hunks.size(), "one hunk for each of the patch's");
    for (std::size_t i = 0; i < diff->hunks.size(); ++i) {
      const auto lines = events::diff_lines(*diff, diff->hunks[i]);
      std::size_t k = 0;
      for (const auto& line : patch[i]["lines"]) {
        if (!line.is_string()) continue;
        fuzz::check(k < lines.size(), "no line of the hunk is lost");
        const auto want = events::diff_line(line.get<std::string>());
        fuzz::check(lines[k].kind == want.kind && lines[k].text == want.text, "each line as the document reads it");
        ++k;
      }
      fuzz::check(k == lines.size(), "no line is added to the hunk");
    }
  }

  const events::UiEvent end =
      events::ToolCallEnd{"agent-1", "toolu_1", "out", false, std::chrono::milliseconds(1), *diff};
  const std::string whole = events::write_ui_event(end);
  fuzz::check(!nlohmann::json::parse(whole, nullptr, false).is_discarded(), "the event is JSON");
  std::string buffer;
  std::string pieces;
  const bool written = events::append_ui_event(buffer, end, [&](std::string& out) {
    pieces += out;
    out.clear();
    return true;
  });
  fuzz::check(written && pieces + buffer == whole, "the event in pieces is the event whole");
  return 0;
}
