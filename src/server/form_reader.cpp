/*
 * Turns a multipart/form-data body held in memory into callbacks, one part after another. The
 * boundary is taken from the Content-Type header first; the reader built with it searches the body
 * for that boundary, parses the header block behind it and hands on the bytes up to the next one.
 * Parts are parsed as they are reached, so callbacks may already have run for earlier parts when a
 * later one proves malformed. A callback that returns false ends the reading without an error.
 */
#include "server/form_reader.hpp"

#include <cctype>

#include <fmt/format.h>

namespace server {

namespace {

constexpr std::string_view kMalformed = "malformed multipart/form-data stream";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values other than EOF, which a byte
    // above 127 can be as a plain char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::size_t ifind(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (iequals(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of `name=` among the parameters of a header value ("form-data;
// name=\"a\"; filename=\"b\""), quoted or not; none when absent.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
  std::size_t at = value.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = value.substr(at + 1);
    const auto next = rest.find(';');
    std::string_view piece = trim(rest.substr(0, next));
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos && iequals(trim(piece.substr(0, equals)), name)) {
      std::string_view raw = trim(piece.substr(equals + 1));
      // With `form-data; name="a;b"` the piece stops at the inner ';' and `raw` is just `"a`, so
      // the value is read again from the whole header: `from_quote` starts at `a;b"` and the
      // result is `a;b`.
      if (raw.size() >= 2 && raw.front() == '"') {
        // A quoted value may hold a ';': it ends at the closing quote.
        const std::string_view from_quote = value.substr(at + 1 + rest.find('"') + 1);
        const auto close = from_quote.find('"');
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(from_quote.substr(0, close));
      }
      return std::string(raw);
    }
    at = next == std::string_view::npos ? std::string_view::npos : at + 1 + next;
  }
  return std::nullopt;
}

// One part's header block: its name and file name from Content-Disposition.
std::optional<FormPartHeader> part_header(std::string_view block) {
  // Stays empty until a Content-Disposition line is met, so a block without one gives none. Other
  // header lines are passed over but still need a colon, and a later disposition replaces an
  // earlier one.
  std::optional<FormPartHeader> out;
  while (!block.empty()) {
    const auto end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!iequals(trim(line.substr(0, colon)), "content-disposition")) continue;
    const std::string_view value = trim(line.substr(colon + 1));
    if (!iequals(value.substr(0, value.find(';')), "form-data")) return std::nullopt;
    auto name = header_parameter(value, "name");
    if (!name) return std::nullopt;
    out = FormPartHeader{std::move(*name), header_parameter(value, "filename")};
    if (out->filename && out->filename->empty()) out->filename.reset();
  }
  return out;
}

}  // namespace

std::optional<std::string> form_boundary(std::string_view content_type) {
  if (!iequals(trim(content_type.substr(0, content_type.find(';'))), "multipart/form-data")) return std::nullopt;
  const auto at = ifind(content_type, "boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  // 9 is the length of "boundary=". The name is matched in any case, but the value keeps its own,
  // as the body is searched for it byte for byte.
  std::string_view value = content_type.substr(at + 9);
  value = trim(value.substr(0, value.find(';')));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

FormReader buffered_form_reader(std::shared_ptr<const std::string> body, std::string boundary, bool over_limit) {
  // Shared rather than held by value, so copies of the returned std::function see one flag and the
  // body is read once between them.
  auto used = std::make_shared<bool>(false);
  return [body = std::move(body), boundary = std::move(boundary), over_limit, used](
             const std::function<bool(const FormPartHeader&)>& on_part,
             const std::function<bool(std::string_view)>& on_data) -> std::optional<std::string> {
    if (*used) return std::string("the request body was already read");
    *used = true;
    if (over_limit) return fmt::format("the request body is larger than the limit of {} bytes", kRequestBodyLimit);
    const std::string_view text = body ? std::string_view(*body) : std::string_view();
    const std::string dash = "--" + boundary;
    // The line break before a boundary belongs to the delimiter, not to the data: with boundary
    // `X`, `abc\r\n--X` gives the part `abc`.
    const std::string delimiter = "\r\n" + dash;
    // What comes before the first boundary line is a preamble, skipped.
    std::size_t at = text.find(dash + "\r\n");
    if (at == std::string_view::npos) return std::string(kMalformed);
    at += dash.size() + 2;
    for (;;) {
      const auto head_end = text.find("\r\n\r\n", at);
      if (head_end == std::string_view::npos) return std::string(kMalformed);
      // The + 2 keeps the last header line's own line break in the block and leaves out the blank
      // line's.
      auto header = part_header(text.substr(at, head_end + 2 - at));
      if (!header) return std::string(kMalformed);
      if (!on_part(*header)) return std::nullopt;
      const std::size_t data_start = head_end + 4;
      const auto data_end = text.find(delimiter, data_start);
      if (data_end == std::string_view::npos) return std::string(kMalformed);
      // A part's bytes come in one piece, a view into `body` and not a copy. An empty part gets
      // `on_part` but no `on_data`.
      if (data_end > data_start && !on_data(text.substr(data_start, data_end - data_start))) return std::nullopt;
      at = data_end + delimiter.size();
      // "--" closes the form and what follows is ignored; a line break opens another part. A body
      // that ends right here gives a shorter view, which matches neither and is malformed.
      const std::string_view after = text.substr(at, 2);
      if (after == "--") return std::nullopt;
      if (after != "\r\n") return std::string(kMalformed);
      at += 2;
    }
  };
}

}  // namespace server
