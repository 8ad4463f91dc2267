#include "repl/tool_display.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "render/terminal_renderer.hpp"
#include "support/json_decode.hpp"
#include "support/json_parse.hpp"
#include "support/json_scan.hpp"
#include "support/json_write.hpp"
#include "support/overloaded.hpp"
#include "support/strings.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

using nlohmann::json;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kGrey = "\x1b[38;5;245m";
constexpr std::string_view kRed = "\x1b[38;5;203m";
constexpr std::string_view kGreen = "\x1b[38;5;70m";
constexpr std::string_view kOk = "\x1b[1;32m✓\x1b[0m";
constexpr std::string_view kFail = "\x1b[1;31m✗\x1b[0m";
constexpr std::string_view kTruncatedNotice =
    "\x1b[2m… output truncated for display; full result preserved in session.\x1b[0m";

enum class Family { Shell, Read, Write, Edit, Glob, Grep, WebSearch, Other };

Family family_of(std::string_view name) {
  struct Row {
    std::string_view a;
    std::string_view b;
    Family family;
  };
  static constexpr Row kRows[] = {
      {"bash", "Bash", Family::Shell},        {"Read", "read_file", Family::Read},
      {"Write", "write_file", Family::Write}, {"Edit", "edit_file", Family::Edit},
      {"Glob", "glob_search", Family::Glob},  {"Grep", "grep_search", Family::Grep},
      {"WebSearch", "web_search", Family::WebSearch},
  };
  for (const auto& row : kRows) {
    if (name == row.a || name == row.b) return row.family;
  }
  return Family::Other;
}

// Model and tool text placed in a block: no control character but line
// break and tab may reach the terminal.
std::string safe(std::string_view text) { return support::neutralize_controls(text); }

// The first `chars` characters of safe(text) (and perhaps more), made from
// only as much of `text` as they can come from: a line of megabytes is
// not copied whole to show its start. A character is at most four bytes,
// and each byte or character becomes at least one.
std::string safe_head(std::string_view text, std::size_t chars) {
  const std::size_t bytes = chars > (SIZE_MAX - 8) / 4 ? text.size() : 4 * chars + 8;
  return safe(text.substr(0, std::min(bytes, text.size())));
}

// A payload larger than this is read for display in part: a file tool's
// answer carries the file's old text and a patch of up to millions of
// lines, of which a block shows a few, and a document of every line would
// cost several times the answer.
constexpr std::size_t kWholeDisplayPayload = std::size_t{1} << 20;
// What such a reading keeps: the first elements of each array, each string
// nested inside a member's value cut to this many bytes, and not the old
// text of a file (no block shows it).
constexpr std::size_t kDisplayArrayItems = 64;
constexpr std::size_t kDisplayNestedString = 64 * 1024;
constexpr std::size_t kDisplayDepth = 128;
constexpr std::size_t kNotJson = std::string_view::npos;

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// The end of the string starting at `at` (its opening quote), or kNotJson.
std::size_t string_end(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  for (;;) {
    i = support::next_json_special(text, i);
    if (i >= text.size()) return kNotJson;
    if (text[i] == '"') return i + 1;
    if (text[i] != '\\') return kNotJson;  // a raw control character
    i += 2;
  }
}

// The end of the value starting at `at`, stepped over without being read;
// kNotJson where it plainly is not JSON.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return kNotJson;
  const char first = text[at];
  if (first == '"') return string_end(text, at);
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        i = string_end(text, i);
        if (i == kNotJson) return kNotJson;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return kNotJson;
  }
  std::size_t i = at;
  while (i < text.size() && std::string_view(",:}] \t\r\n").find(text[i]) == std::string_view::npos) ++i;
  return i == at ? kNotJson : i;
}

// Raw bytes of a nested string decoded for its display: an escape is at
// most six bytes a byte it gives, so a string longer than this gives more
// than kDisplayNestedString, and is cut within what this decodes.
constexpr std::size_t kNestedStringHeadBytes = 6 * kDisplayNestedString + 12;

bool high_surrogate_escape(std::string_view escape) {
  if (escape.size() < 6 || escape[0] != '\\' || escape[1] != 'u') return false;
  unsigned value = 0;
  for (const char c : escape.substr(2, 4)) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                  : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value >= 0xD800 && value <= 0xDBFF;
}

// The head of the JSON string `span` (quotes included, escapes checked by
// string_end) to about `bytes`, its opening quote and no closing one: cut
// after a whole escape (a surrogate pair's two together) and a whole UTF-8
// character, so that it decodes as the start of the string does. A patch
// line may be megabytes; its display needs its first characters only.
std::string_view string_head(std::string_view span, std::size_t bytes) {
  const std::size_t last = span.size() - 1;  // the closing quote
  std::size_t i = 1;
  while (i < last && i < bytes) {
    if (span[i] != '\\') {
      ++i;
    } else if (span[i + 1] != 'u') {
      i += 2;
    } else {
      i += high_surrogate_escape(span.substr(i)) && high_surrogate_escape(span.substr(i + 6)) == false &&
                   span.substr(i + 6, 2) == "\\u"
               ? 12
               : 6;
    }
  }
  i = std::min(i, last);
  while (i > 1 && (static_cast<unsigned char>(span[i]) & 0xC0) == 0x80) --i;
  return span.substr(0, i);
}

// The head of a long nested string, decoded.
support::Decoded<std::string> decode_head(std::string_view span) {
  const std::string_view head = string_head(span, kNestedStringHeadBytes);
  std::string closed;
  closed.reserve(head.size() + 1);
  closed.append(head).push_back('"');
  return support::decode_text<std::string>(closed);
}

// The value at `at` as a display needs it (see kDisplayArrayItems); `at`
// moves past it. `depth` 0 is the payload itself, 1 a member's value.
std::optional<json> display_value(std::string_view text, std::size_t& at, std::size_t depth) {
  if (depth > kDisplayDepth) return std::nullopt;
  at = skip_space(text, at);
  const std::size_t end = value_end(text, at);
  if (end == kNotJson) return std::nullopt;
  const std::string_view span = text.substr(at, end - at);
  const char first = text[at];
  if (first == '"') {
    auto read = depth >= 2 && span.size() > kNestedStringHeadBytes ? decode_head(span)
                                                                    : support::decode_text<std::string>(span);
    if (!read) return std::nullopt;
    at = end;
    if (depth >= 2 && read->size() > kDisplayNestedString) {
      read->resize(support::utf8_prefix_bytes_for_chars(*read, kDisplayNestedString / 4));
      *read += "…";
    }
    return json(std::move(*read));
  }
  if (first != '{' && first != '[') {
    auto read = support::parse_json_bounded(span);
    if (!read) return std::nullopt;
    at = end;
    return std::move(*read);
  }
  const bool object = first == '{';
  const char close = object ? '}' : ']';
  json out = object ? json::object() : json::array();
  ++at;
  at = skip_space(text, at);
  if (at < text.size() && text[at] == close) {
    ++at;
    return out;
  }
  for (;;) {
    if (object) {
      at = skip_space(text, at);
      if (at >= text.size() || text[at] != '"') return std::nullopt;
      const std::size_t key_end = string_end(text, at);
      if (key_end == kNotJson) return std::nullopt;
      auto key = support::decode_text<std::string>(text.substr(at, key_end - at));
      if (!key) return std::nullopt;
      at = skip_space(text, key_end);
      if (at >= text.size() || text[at] != ':') return std::nullopt;
      at = skip_space(text, at + 1);
      if (depth == 0 && *key == "originalFile") {
        at = value_end(text, at);
        if (at == kNotJson) return std::nullopt;
      } else {
        auto value = display_value(text, at, depth + 1);
        if (!value) return std::nullopt;
        out[*key] = std::move(*value);
      }
    } else if (out.size() < kDisplayArrayItems) {
      auto value = display_value(text, at, depth + 1);
      if (!value) return std::nullopt;
      out.push_back(std::move(*value));
    } else {
      at = value_end(text, skip_space(text, at));
      if (at == kNotJson) return std::nullopt;
    }
    at = skip_space(text, at);
    if (at >= text.size()) return std::nullopt;
    if (text[at] == close) {
      ++at;
      return out;
    }
    if (text[at] != ',') return std::nullopt;
    ++at;
  }
}

// A payload that is not JSON is shown as the string it is.
json parse_payload(std::string_view text) {
  if (text.size() > kWholeDisplayPayload) {
    std::size_t at = 0;
    auto read = display_value(text, at, 0);
    if (read && skip_space(text, at) == text.size()) return std::move(*read);
    return json(std::string(text));
  }
  auto parsed = support::parse_json_bounded(text);
  return parsed ? std::move(*parsed) : json(std::string(text));
}

// A view into `value`, which outlives it: a file's content may be
// megabytes, and a display reads it without a copy.
std::optional<std::string_view> string_at(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// Only a plain non-negative integer counts; a fraction, an exponent or a
// value past 64 bits reads as a float and is absent.
std::optional<std::uint64_t> count_at(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool has_key(const json& value, const char* key) { return value.is_object() && value.contains(key); }

bool is_blank(std::string_view text) { return support::trim_unicode(text).empty(); }

// Calls `each` with each line as a line break ends it ("\r" before "\n" is
// dropped, and a final line break does not start an empty last line) until
// it returns false.
template <class Each>
void for_each_line(std::string_view text, Each each) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      each(text.substr(start));
      return;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!each(line)) return;
    start = end + 1;
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

// What split_lines(text).size() is, without a list of millions of lines.
std::size_t count_lines(std::string_view text) {
  std::size_t count = 0;
  for_each_line(text, [&](std::string_view) {
    ++count;
    return true;
  });
  return count;
}

std::string first_strings(const json& value, const char* key, std::size_t limit) {
  std::vector<std::string> names;
  if (value.is_object()) {
    const auto it = value.find(key);
    if (it != value.end() && it->is_array()) {
      for (const auto& element : *it) {
        if (names.size() == limit) break;
        if (element.is_string()) names.push_back(safe(element.get<std::string>()));
      }
    }
  }
  return support::join(names, "\n");
}

std::string frame(std::string_view tool_name, std::string_view detail) {
  std::string border;
  for (std::size_t i = 0; i < tool_name.size() + 8; ++i) border += "─";
  return fmt::format("{0}╭─ \x1b[1;36m{1}\x1b[0;38;5;245m ─╮{2}\n{0}│{2} {3}\n{0}╰{4}╯{2}", kGrey, tool_name, kReset,
                     detail, border);
}

std::string call_detail(Family family, const json& input, std::string_view raw_input) {
  switch (family) {
    case Family::Shell: {
      const auto command = string_at(input, "command");
      if (!command || command->empty()) return "";
      return fmt::format("\x1b[48;5;236;38;5;255m $ {} {}", truncate_for_summary(safe(*command), 160), kReset);
    }
    case Family::Read:
      return fmt::format("{}📄 Reading {}…{}", kDim, safe(extract_tool_path(input)), kReset);
    case Family::Write: {
      const auto content = string_at(input, "content");
      const std::size_t lines = content ? count_lines(*content) : 0;
      return fmt::format("\x1b[1;32m✏️ Writing {}{} {}({} lines){}", safe(extract_tool_path(input)), kReset, kDim,
                         lines, kReset);
    }
    case Family::Edit: {
      // The snake-case key wins whenever it is there, even holding a non-string.
      const auto old_text = has_key(input, "old_string") ? string_at(input, "old_string") : string_at(input, "oldString");
      const auto new_text = has_key(input, "new_string") ? string_at(input, "new_string") : string_at(input, "newString");
      const auto preview = format_patch_preview(old_text.value_or(""), new_text.value_or(""));
      return fmt::format("\x1b[1;33m📝 Editing {}{}{}", safe(extract_tool_path(input)), kReset,
                         preview ? "\n" + *preview : "");
    }
    case Family::Glob:
    case Family::Grep:
      return fmt::format("🔎 {} {}\n{}in {}{}", family == Family::Glob ? "Glob" : "Grep",
                         safe(string_at(input, "pattern").value_or("?")), kDim,
                         safe(string_at(input, "path").value_or(".")), kReset);
    case Family::WebSearch:
      return safe(string_at(input, "query").value_or("?"));
    case Family::Other:
      return safe(summarize_tool_payload(raw_input));
  }
  return "";
}

std::string shell_result(const json& output) {
  std::string head = fmt::format("{} {}bash{}", kOk, kGrey, kReset);
  if (const auto id = string_at(output, "backgroundTaskId")) {
    head += fmt::format(" backgrounded ({})", safe(*id));
  } else if (const auto meaning = string_at(output, "returnCodeInterpretation"); meaning && !meaning->empty()) {
    head += " " + safe(*meaning);
  }
  std::vector<std::string> parts{head};
  if (const auto out = string_at(output, "stdout"); out && !is_blank(*out)) {
    parts.push_back(truncate_output_for_display(*out, kDisplayMaxLines, kDisplayMaxChars));
  }
  if (const auto err = string_at(output, "stderr"); err && !is_blank(*err)) {
    parts.push_back(
        fmt::format("{}{}{}", kRed, truncate_output_for_display(*err, kDisplayMaxLines, kDisplayMaxChars), kReset));
  }
  return support::join(parts, "\n\n");
}

std::string read_result(const json& output) {
  const json& file = has_key(output, "file") ? output.at("file") : output;
  const std::uint64_t start = count_at(file, "startLine").value_or(1);
  const std::uint64_t num = count_at(file, "numLines").value_or(0);
  const std::uint64_t total = count_at(file, "totalLines").value_or(num);
  std::uint64_t end = start;
  if (num > 0) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    end = num - 1 > max - start ? max : start + (num - 1);
  }
  const auto content = string_at(file, "content").value_or("");
  return fmt::format("{} {}📄 Read {} (lines {}-{} of {}){}\n{}", kOk, kDim, safe(extract_tool_path(file)), start, end,
                     total, kReset,
                     truncate_output_for_display(content, kReadDisplayMaxLines, kReadDisplayMaxChars));
}

std::string write_result(const json& output) {
  const char* verb = string_at(output, "type") == std::optional<std::string>("create") ? "Wrote" : "Updated";
  const auto content = string_at(output, "content");
  const std::size_t lines = content ? count_lines(*content) : 0;
  return fmt::format("{} \x1b[1;32m✏️ {} {}{} {}({} lines){}", kOk, verb, safe(extract_tool_path(output)), kReset, kDim,
                     lines, kReset);
}

// The first two hunks of a structured patch, six lines of each, coloured by
// sign; none when a hunk is malformed or no line was taken.
std::optional<std::string> structured_patch_preview(const json& output) {
  if (!output.is_object()) return std::nullopt;
  const auto patch = output.find("structuredPatch");
  if (patch == output.end() || !patch->is_array()) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t hunks = 0;
  for (const auto& hunk : *patch) {
    if (hunks++ == 2) break;
    if (!hunk.is_object()) return std::nullopt;
    const auto hunk_lines = hunk.find("lines");
    if (hunk_lines == hunk.end() || !hunk_lines->is_array()) return std::nullopt;
    std::size_t taken = 0;
    for (const auto& line : *hunk_lines) {
      if (taken == 6) break;
      if (!line.is_string()) continue;
      ++taken;
      // A line of a minified file may be megabytes: its start is shown.
      const std::string text =
          truncate_for_summary(safe_head(line.get_ref<const std::string&>(), kDisplayMaxChars), kDisplayMaxChars);
      if (!text.empty() && text.front() == '+') {
        lines.push_back(fmt::format("{}{}{}", kGreen, text, kReset));
      } else if (!text.empty() && text.front() == '-') {
        lines.push_back(fmt::format("{}{}{}", kRed, text, kReset));
      } else {
        lines.push_back(text);
      }
    }
  }
  if (lines.empty()) return std::nullopt;
  return support::join(lines, "\n");
}

std::string edit_result(const json& output) {
  const bool replace_all = output.is_object() && output.contains("replaceAll") && output.at("replaceAll") == true;
  std::string block = fmt::format("{} \x1b[1;33m📝 Edited {}{}{}", kOk, safe(extract_tool_path(output)),
                                  replace_all ? " (replace all)" : "", kReset);
  auto preview = structured_patch_preview(output);
  if (!preview) {
    preview = format_patch_preview(string_at(output, "oldString").value_or(""),
                                   string_at(output, "newString").value_or(""));
  }
  if (preview) block += "\n" + *preview;
  return block;
}

std::string glob_result(const json& output) {
  std::string block =
      fmt::format("{} {}glob_search{} matched {} files", kOk, kGrey, kReset, count_at(output, "numFiles").value_or(0));
  const std::string names = first_strings(output, "filenames", 8);
  if (!names.empty()) block += "\n" + names;
  return block;
}

std::string grep_result(const json& output) {
  // Only the count mode counts matches; the content mode counts the lines it
  // gives and the file mode the files. "0 matches" above the lines found
  // would tell the user the search found nothing.
  const auto files = count_at(output, "numFiles").value_or(0);
  std::string counted;
  if (const auto matches = count_at(output, "numMatches")) {
    counted = fmt::format("{} matches across {} files", *matches, files);
  } else if (const auto lines = count_at(output, "numLines")) {
    counted = fmt::format("{} lines across {} files", *lines, files);
  } else {
    counted = fmt::format("matched {} files", files);
  }
  const std::string head = fmt::format("{} {}grep_search{} {}", kOk, kGrey, kReset, counted);
  if (const auto content = string_at(output, "content"); content && !is_blank(*content)) {
    return head + "\n" + truncate_output_for_display(*content, kDisplayMaxLines, kDisplayMaxChars);
  }
  const std::string names = first_strings(output, "filenames", 8);
  return names.empty() ? head : head + "\n" + names;
}

std::string generic_result(std::string_view tool_name, const json& output) {
  std::string text;
  if (output.is_string()) {
    text = output.get<std::string>();
  } else if (output.is_boolean() || output.is_number()) {
    text = support::to_compact(output);
  } else if (output.is_structured()) {
    text = support::to_pretty(output);
  }
  const std::string cut = truncate_output_for_display(text, kDisplayMaxLines, kDisplayMaxChars);
  if (cut.empty()) return fmt::format("{} {}{}{}", kOk, kGrey, tool_name, kReset);
  if (cut.find('\n') != std::string::npos) return fmt::format("{} {}{}{}\n{}", kOk, kGrey, tool_name, kReset, cut);
  return fmt::format("{} {}{}:{} {}", kOk, kGrey, tool_name, kReset, cut);
}

}  // namespace

std::string truncate_for_summary(std::string_view text, std::size_t limit) {
  const std::size_t bytes = support::utf8_prefix_bytes_for_chars(text, limit);
  if (bytes >= text.size()) return std::string(text);
  return std::string(text.substr(0, bytes)) + "…";
}

std::string_view first_visible_line(std::string_view text) {
  std::optional<std::string_view> found;
  for_each_line(text, [&](std::string_view line) {
    if (is_blank(line)) return true;
    found = line;
    return false;
  });
  return found.value_or(text);
}

std::string extract_tool_path(const json& payload) {
  if (!payload.is_object()) return "?";
  for (const char* key : {"file_path", "filePath", "path"}) {
    const auto it = payload.find(key);
    if (it == payload.end()) continue;
    return it->is_string() ? it->get<std::string>() : "?";
  }
  return "?";
}

std::string summarize_tool_payload(std::string_view payload) {
  auto parsed = support::parse_json_bounded(payload);
  const std::string text = parsed ? support::to_compact(*parsed) : std::string(support::trim_unicode(payload));
  return truncate_for_summary(text, 96);
}

std::optional<std::string> format_patch_preview(std::string_view old_text, std::string_view new_text) {
  if (old_text.empty() && new_text.empty()) return std::nullopt;
  return fmt::format("{}- {}{}\n{}+ {}{}", kRed, truncate_for_summary(safe_head(first_visible_line(old_text), 72), 72),
                     kReset, kGreen, truncate_for_summary(safe_head(first_visible_line(new_text), 72), 72), kReset);
}

std::string truncate_output_for_display(std::string_view text, std::size_t max_lines, std::size_t max_chars) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return "";
  std::vector<std::string> kept;
  std::size_t used = 0;
  bool truncated = false;
  std::size_t index = 0;
  for_each_line(text, [&](std::string_view raw) {
    if (index++ >= max_lines) {
      truncated = true;
      return false;
    }
    const std::size_t sep = kept.empty() ? 0 : 1;
    if (used + sep >= max_chars) {
      truncated = true;
      return false;
    }
    const std::size_t room = max_chars - (used + sep);
    const std::string line = safe_head(raw, room + 1);
    const std::size_t chars = support::utf8_char_count(line);
    if (chars > room) {
      kept.push_back(line.substr(0, support::utf8_prefix_bytes_for_chars(line, room)));
      truncated = true;
      return false;
    }
    kept.push_back(line);
    used += sep + chars;
    return true;
  });
  std::string out = support::join(kept, "\n");
  if (truncated) {
    if (!out.empty()) out += "\n";
    out += kTruncatedNotice;
  }
  return out;
}

std::string format_tool_call_start(std::string_view tool_name, std::string_view input) {
  const std::string name = safe(tool_name);
  return frame(name, call_detail(family_of(tool_name), parse_payload(input), input));
}

std::string format_tool_result(std::string_view tool_name, std::string_view output, bool is_error) {
  const std::string name = safe(tool_name);
  if (is_error) {
    const std::string summary = truncate_for_summary(safe(support::trim_unicode(output)), 160);
    if (summary.empty()) return fmt::format("{} {}{}{}", kFail, kGrey, name, kReset);
    return fmt::format("{} {}{}{}\n{}{}{}", kFail, kGrey, name, kReset, kRed, summary, kReset);
  }
  const json parsed = parse_payload(output);
  switch (family_of(tool_name)) {
    case Family::Shell: return shell_result(parsed);
    case Family::Read: return read_result(parsed);
    case Family::Write: return write_result(parsed);
    case Family::Edit: return edit_result(parsed);
    case Family::Glob: return glob_result(parsed);
    case Family::Grep: return grep_result(parsed);
    case Family::WebSearch:
    case Family::Other: return generic_result(name, parsed);
  }
  return generic_result(name, parsed);
}

std::string indent_block(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto line : split_lines(text)) lines.push_back("    " + std::string(line));
  return support::join(lines, "\n");
}

unsigned terminal_columns(std::FILE* out) {
  struct winsize ws {};
  if (out && ioctl(fileno(out), TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  return 0;
}

tl::expected<void, runtime::RuntimeError> push_output_block(const api::OutputContentBlock& block, std::FILE* out,
                                                            std::vector<runtime::AssistantEvent>& events,
                                                            std::optional<PendingToolCall>& pending, bool streaming,
                                                            bool no_color) {
  return std::visit(
      support::overloaded{
          [&](const api::OutputText& b) -> tl::expected<void, runtime::RuntimeError> {
            if (b.text.empty()) return {};
            if (out) {
              render::TerminalRenderer renderer(no_color);
              renderer.set_width(terminal_columns(out));
              auto written = render::write_and_flush(out, renderer.render_markdown(b.text));
              if (!written) return tl::make_unexpected(runtime::RuntimeError{written.error().message});
            }
            events.emplace_back(runtime::TextDelta{b.text});
            return {};
          },
          [&](const api::OutputToolUse& b) -> tl::expected<void, runtime::RuntimeError> {
            const bool empty_object = b.input.is_object() && b.input.empty();
            pending = PendingToolCall{b.id, b.name, streaming && empty_object ? std::string() : support::to_compact(b.input)};
            return {};
          },
          [](const api::OutputThinking&) -> tl::expected<void, runtime::RuntimeError> { return {}; },
          [](const api::OutputRedactedThinking&) -> tl::expected<void, runtime::RuntimeError> { return {}; },
      },
      block);
}

}  // namespace tarvik
