#include "engine/tool_input.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_parse.hpp"
#include "support/json_pieces.hpp"

namespace runtime {

nlohmann::json parse_input(const std::string& text) {
  auto value = support::parse_json_bounded(text);
  if (!value) return nlohmann::json(text);
  return std::move(*value);
}

std::string render_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// An input at least this large that nobody has read as a value is not read
// and kept for a preview.
constexpr std::size_t kReadForHeadBytes = std::size_t{1} << 20;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of the `\uXXXX` at `at`, or none.
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t at) {
  if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    if (!is_hex(text[k])) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(text[k] <= '9' ? text[k] - '0' : (text[k] | 0x20) - 'a' + 10);
  }
  return unit;
}

// The length of the escape at `at` (a surrogate pair is one), or 0 where
// the parser refuses it.
std::size_t escape_length(std::string_view text, std::size_t at) {
  if (text.size() - at < 2) return 0;
  const char c = text[at + 1];
  if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') return 2;
  const auto unit = unicode_escape(text, at);
  if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return 0;
  if (*unit < 0xD800 || *unit > 0xDBFF) return 6;
  const auto low = unicode_escape(text, at + 6);
  return low && *low >= 0xDC00 && *low <= 0xDFFF ? 12 : 0;
}

// The length of the UTF-8 character at `at`, or 0 where it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char b = byte(0);
  if (b < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

// The input's text with each string value cut to its first `keep` bytes:
// the head of the value's compact text is the head of the cut value's once
// `keep` is six bytes of text for each byte of the head (an escape of six
// bytes can stand for one), so a preview costs its head, not the file the
// input carries. Keys are kept whole, so members keep their order. None
// where the text is not JSON as the whole would read: a bad escape, a
// control character or bad UTF-8 in the part of a string cut off, or a
// string never closed (the parser of the cut text finds the rest).
std::optional<std::string> with_long_strings_cut(std::string_view text, std::size_t keep) {
  std::string out;
  std::vector<char> open;
  bool key_next = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c != '"') {
      if (c == '{' || c == '[') open.push_back(c);
      if (c == '}' || c == ']') {
        if (!open.empty()) open.pop_back();
      }
      if (c == '{' || c == ',') key_next = !open.empty() && open.back() == '{';
      if (c == '[' || c == ':') key_next = false;
      out += c;
      ++at;
      continue;
    }
    const bool whole = key_next;
    key_next = false;
    out += '"';
    ++at;
    std::size_t kept = 0;
    for (;;) {
      if (at >= text.size()) return std::nullopt;
      const auto b = static_cast<unsigned char>(text[at]);
      if (b == '"') break;
      if (b < 0x20) return std::nullopt;
      const std::size_t unit = b == '\\' ? escape_length(text, at) : utf8_length(text, at);
      if (unit == 0) return std::nullopt;
      if (whole || kept < keep) {
        out.append(text, at, unit);
        kept += unit;
      }
      at += unit;
    }
    out += '"';
    ++at;
  }
  return out;
}

}  // namespace

struct ToolInput::Held {
  // The model's text; it is the session's too, so keeping it costs nothing.
  support::SharedText text;
  std::once_flag read;
  std::atomic<bool> was_read{false};
  nlohmann::json value;
};

ToolInput::ToolInput() : ToolInput(nlohmann::json()) {}

ToolInput::ToolInput(nlohmann::json value) : held_(std::make_shared<Held>()) {
  // Marked read, so the value given is the value.
  std::call_once(held_->read, [&] {
    held_->value = std::move(value);
    held_->was_read.store(true, std::memory_order_release);
  });
}

ToolInput ToolInput::from_text(support::SharedText text) {
  ToolInput input;
  input.held_ = std::make_shared<Held>();
  input.held_->text = std::move(text);
  return input;
}

const nlohmann::json& ToolInput::value() const {
  Held& held = *held_;
  std::call_once(held.read, [&held] {
    held.value = parse_input(held.text.str());
    held.was_read.store(true, std::memory_order_release);
  });
  return held.value;
}

std::string ToolInput::compact_head(std::size_t bytes) const {
  const Held& held = *held_;
  if (held.was_read.load(std::memory_order_acquire) || held.text.size() < kReadForHeadBytes) {
    std::string all = render_compact(value());
    all.resize(std::min(all.size(), bytes));
    return all;
  }
  // Read with its long strings cut to what the head can show: a whole
  // file to write is neither copied nor decoded for 120 characters.
  const std::size_t keep = 6 * bytes + 16;
  const std::optional<std::string> cut = with_long_strings_cut(held.text.view(), keep);
  auto read = cut ? support::parse_json_bounded(*cut) : tl::make_unexpected(support::JsonParseError{});
  support::JsonPieces pieces;
  if (read) {
    pieces.value(*read);
    return pieces.head(bytes);
  }
  // The cut text is not JSON, so neither is the whole: the cut changes no
  // byte a parser reads outside the strings, cuts a string only after a
  // whole character or escape, and gives up where a string would fail. An
  // input a reply left unfinished, say: its value is its text as a string,
  // whose head comes from the text's head alone.
  pieces.value(nlohmann::json(std::string(held.text.view().substr(0, keep))));
  return pieces.head(bytes);
}

bool operator==(const ToolInput& a, const nlohmann::json& b) { return a.value() == b; }

bool operator==(const ToolInput& a, const ToolInput& b) { return a.held_ == b.held_ || a.value() == b.value(); }

std::ostream& operator<<(std::ostream& out, const ToolInput& input) { return out << input.value().dump(); }

}  // namespace runtime
