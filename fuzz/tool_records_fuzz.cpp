// The built-in tools' input records on arbitrary text: each record read from
// the text, and from the value the text parses to.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "exec/tool_records.hpp"
#include "support/json_decode.hpp"

namespace {

template <class... Records>
void read_as_each(std::string_view text, const nlohmann::json* value) {
  ((void)support::decode_text<Records>(text), ...);
  if (value) ((void)support::decode_value<Records>(*value), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = support::parse_value(text);
  const nlohmann::json* value = parsed ? &*parsed : nullptr;
  using namespace tools;
  read_as_each<std::vector<TodoItem>, ConfigValue, ReadFileInput, WriteFileInput, EditFileInput,
               GlobSearchInputValue, WebFetchInput, WebSearchInput, TodoWriteInput, SkillInput, AgentInput,
               ToolSearchInput, NotebookEditInput, SleepInput, BriefInput, ConfigInput, ReplInput,
               ExecuteCodeInput, PowerShellInput, KnowledgeInput, AskUserInput, StructuredOutputInput>(text, value);
  return 0;
}
