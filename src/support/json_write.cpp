#include "support/json_write.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "support/json_describe.hpp"
#include "support/json_scan.hpp"
#include "support/utf8.hpp"

namespace support {

namespace {

bool is_json_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The bytes escaping adds to `text`.
std::size_t escape_growth(std::string_view text) {
  std::size_t extra = 0;
  for (std::size_t i = next_json_special(text, 0); i < text.size(); i = next_json_special(text, i)) {
    for (; i < text.size() && is_json_special(static_cast<unsigned char>(text[i])); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      const bool short_form = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
      extra += short_form ? 1 : 5;
    }
  }
  return extra;
}

// Makes room in `out` for `escaped` more bytes of a large string's JSON
// form. A large text (a tool result of megabytes) would otherwise grow the
// document step by step, copying it again at each step; a guess at its
// growth falls short for text that is itself JSON (every quote escaped
// again), so it is counted. Small ones are left to the string's own growth.
// The document's own growth stays geometric: a document of many large
// strings must not be copied once per string. Room is left for what follows
// the string too (the rest of a request: the system prompt, the tool
// definitions); a buffer exactly as large as the string would be doubled,
// and the megabytes copied, by the next byte. Room not written costs no
// memory.
void reserve_for(std::string& out, std::size_t escaped) {
  const std::size_t need = out.size() + escaped;
  if (need > out.capacity()) out.reserve(std::max(need + need / 4 + 4096, out.capacity() * 2));
}

constexpr std::size_t kCountedText = 4096;

// Each byte's escape, empty for the bytes a JSON string holds as they are.
struct Escape {
  char text[6] = {};
  unsigned char length = 0;
};
struct EscapeTable {
  Escape of[256];
  constexpr EscapeTable() {
    constexpr char kHex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) of[c] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
    of[static_cast<unsigned char>('"')] = Escape{{'\\', '"'}, 2};
    of[static_cast<unsigned char>('\\')] = Escape{{'\\', '\\'}, 2};
    of[static_cast<unsigned char>('\b')] = Escape{{'\\', 'b'}, 2};
    of[static_cast<unsigned char>('\f')] = Escape{{'\\', 'f'}, 2};
    of[static_cast<unsigned char>('\n')] = Escape{{'\\', 'n'}, 2};
    of[static_cast<unsigned char>('\r')] = Escape{{'\\', 'r'}, 2};
    of[static_cast<unsigned char>('\t')] = Escape{{'\\', 't'}, 2};
  }
};
constexpr EscapeTable kEscapes;

// `text` escaped, without the quotes around it. A run of bytes that need
// escaping is written from a table in one piece: text made of control
// characters (a binary file read as text) would otherwise cost a scan and
// several appends for every byte, many times what plain text costs.
void append_escaped_body(std::string& out, std::string_view text) {
  constexpr std::size_t kRun = 256;
  char escaped[kRun * 6];
  std::size_t start = 0;
  for (std::size_t i = next_json_special(text, 0); i < text.size(); i = next_json_special(text, start)) {
    out.append(text.data() + start, i - start);
    for (;;) {
      std::size_t length = 0;
      const std::size_t end = std::min(text.size(), i + kRun);
      for (; i < end; ++i) {
        const Escape& e = kEscapes.of[static_cast<unsigned char>(text[i])];
        if (e.length == 0) break;
        std::memcpy(escaped + length, e.text, 6);
        length += e.length;
      }
      out.append(escaped, length);
      if (i != end || end == text.size()) break;
    }
    start = i;
  }
  out.append(text.substr(start));
}

void append_escaped(std::string& out, std::string_view text) {
  if (text.size() > kCountedText) reserve_for(out, text.size() + escape_growth(text) + 2);
  out += '"';
  append_escaped_body(out, text);
  out += '"';
}

void append_string(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, utf8_lossy(text));
  }
}

void newline(std::string& out, int indent, int depth) {
  if (indent == 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

template <class Json>
void write(std::string& out, const Json& value, int indent, int depth) {
  using Type = nlohmann::detail::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return;
    case Type::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case Type::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case Type::number_float:
      out += format_float_json(value.template get<double>());
      return;
    case Type::string:
      append_string(out, value.template get_ref<const std::string&>());
      return;
    case Type::binary: {
      // Bytes have no JSON form of their own; they go out as numbers.
      out += '[';
      bool first = true;
      for (auto b : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        out += std::to_string(b);
      }
      if (!first) newline(out, indent, depth);
      out += ']';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        write(out, element, indent, depth + 1);
      }
      if (!first) newline(out, indent, depth);
      out += ']';
      return;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        append_string(out, key);
        out += indent == 0 ? ":" : ": ";
        write(out, member, indent, depth + 1);
      }
      if (!first) newline(out, indent, depth);
      out += '}';
      return;
    }
  }
}

template <class Json>
std::string render(const Json& value, int indent) {
  std::string out;
  write(out, value, indent, 0);
  return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) { append_string(out, text); }

void append_json_string_body(std::string& out, std::string_view text) { append_escaped_body(out, text); }

void append_json_string(std::string& out, char head, std::string_view text) {
  if (!is_valid_utf8(text)) {
    append_string(out, std::string(1, head) + utf8_lossy(text));
    return;
  }
  out += '"';
  append_escaped_body(out, std::string_view(&head, 1));
  append_escaped_body(out, text);
  out += '"';
}

std::size_t json_string_size(std::string_view text) {
  if (!is_valid_utf8(text)) {
    const std::string fixed = utf8_lossy(text);
    return fixed.size() + escape_growth(fixed) + 2;
  }
  return text.size() + escape_growth(text) + 2;
}

void append_json_string_joined(std::string& out, const std::vector<std::string>& parts,
                               std::string_view separator) {
  std::size_t size = 0;
  std::size_t escaped = 2;
  bool valid = is_valid_utf8(separator);
  for (const std::string& part : parts) {
    if (!valid) break;
    valid = is_valid_utf8(part);
    size += part.size();
    escaped += part.size() + escape_growth(part);
  }
  if (!valid) {
    // Rare (text that is not UTF-8): the joined text takes the common way.
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined += separator;
      joined += parts[i];
    }
    append_string(out, joined);
    return;
  }
  if (!parts.empty()) escaped += (parts.size() - 1) * (separator.size() + escape_growth(separator));
  if (size > kCountedText) reserve_for(out, escaped);
  out += '"';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) append_escaped_body(out, separator);
    append_escaped_body(out, parts[i]);
  }
  out += '"';
}

void append_compact(std::string& out, const nlohmann::json& value) { write(out, value, 0, 0); }

std::string to_compact(const nlohmann::json& value) { return render(value, 0); }
std::string to_compact(const nlohmann::ordered_json& value) { return render(value, 0); }
std::string to_pretty(const nlohmann::json& value) { return render(value, 2); }
std::string to_pretty(const nlohmann::ordered_json& value) { return render(value, 2); }

}  // namespace support
