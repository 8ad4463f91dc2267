#include "exec/notebook_edit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exec/file_ops.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/json_write.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"

namespace tools {

namespace {

using nlohmann::json;

constexpr std::string_view kNotNotebook = "File must be a Jupyter notebook (.ipynb file).";

std::optional<std::string> text_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string notebook_language(const json& notebook) {
  if (notebook.is_object()) {
    const auto metadata = notebook.find("metadata");
    if (metadata != notebook.end() && metadata->is_object()) {
      const auto kernelspec = metadata->find("kernelspec");
      if (kernelspec != metadata->end()) {
        if (auto language = text_member(*kernelspec, "language")) return *language;
      }
    }
  }
  return "python";
}

std::string_view kind_name(CellKind kind) { return kind == CellKind::Markdown ? "markdown" : "code"; }

CellKind kind_of(NotebookCellType type) {
  return type == NotebookCellType::Markdown ? CellKind::Markdown : CellKind::Code;
}

// As the file tools say it.
constexpr std::string_view kLeavesFolder = "the path leads out of the folder it was allowed in";

std::string error_text(const support::IoError& error) {
  if (error.code == support::kLeavesFolder) return std::string(kLeavesFolder);
  return support::os_error_text(error);
}

// The notebook's bytes: by name, or opened beneath the door the caller's
// check admitted the path under, so a link swapped in after the check
// reaches nothing outside. Never a pipe or device: opening one could wait
// for good.
// A notebook past the file tools' bound is refused before it is read
// whole: its text, its parsed form and the answer carrying it twice would
// cost many times its size.
std::string too_large(const std::filesystem::path& path) {
  struct stat st {};
  const std::string what = ::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) > runtime::kFileToolMaxBytes
                               ? fmt::format("is {} bytes", st.st_size)
                               : fmt::format("has more than {} bytes", runtime::kFileToolMaxBytes);
  return fmt::format("the notebook {}, more than the {} bytes ({} MiB) NotebookEdit holds of a file it changes; "
                     "the file was left unchanged",
                     what, runtime::kFileToolMaxBytes, runtime::kFileToolMaxBytes >> 20);
}

tl::expected<std::string, std::string> read_notebook_bytes(const std::filesystem::path& path,
                                                          const support::Beneath* door) {
  if (!door) {
    auto content = support::read_regular_file(path, runtime::kFileToolMaxBytes);
    if (!content && content.error().code == EFBIG) return tl::make_unexpected(too_large(path));
    if (!content) return tl::make_unexpected(support::os_error_text(content.error()));
    if (!*content) return tl::make_unexpected(support::os_error_text(ENOENT));
    return std::move(**content);
  }
  auto relative = door->relative(path);
  if (!relative) return tl::make_unexpected(std::string(kLeavesFolder));
  auto content = door->read(*relative, runtime::kFileToolMaxBytes);
  if (!content && content.error().code == EFBIG) return tl::make_unexpected(too_large(path));
  if (!content) return tl::make_unexpected(error_text(content.error()));
  if (!*content) return tl::make_unexpected(support::os_error_text(ENOENT));
  return std::move(**content);
}

// What editing a notebook's JSON costs at most, from its text alone: the
// parsed document (each value, object member and string a node of its own,
// far larger than its text when the values are small) and the text it is
// written back as (each value on a line of its own, indented by its depth:
// a deeply nested text grows with the square of its depth). A text whose
// cost passes the bound is refused before it is parsed or laid out.
std::size_t parse_cost(std::string_view text) {
  constexpr std::size_t kNode = 16;       // a value
  constexpr std::size_t kMember = 96;     // an object member: its map node and key
  constexpr std::size_t kString = 32;     // a string's own record
  constexpr std::size_t kNumberText = 24; // the most a number's text grows by
  std::size_t parsed = 0;
  std::size_t laid_out = 0;
  std::size_t depth = 0;
  bool in_string = false;
  bool in_scalar = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\x7f') {
        laid_out += 5;  // sent escaped
      }
      continue;
    }
    const bool scalar_char = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' ||
                             (c >= 'a' && c <= 'z');
    if (scalar_char) {
      if (!in_scalar) {
        in_scalar = true;
        parsed += kNode;
        laid_out += 2 * depth + 4 + kNumberText;
      }
      continue;
    }
    in_scalar = false;
    switch (c) {
      case '"':
        in_string = true;
        parsed += kNode + kString;
        laid_out += 2 * depth + 4;
        break;
      case '{':
      case '[':
        ++depth;
        parsed += kNode;
        laid_out += 2 * depth + 4;
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        laid_out += 2 * depth + 2;
        break;
      case ':':
        parsed += kMember;
        break;
      default:
        break;
    }
  }
  return text.size() + parsed + laid_out;
}

tl::expected<json, std::string> read_notebook(const std::filesystem::path& path, const support::Beneath* door,
                                              std::string& text) {
  auto content = read_notebook_bytes(path, door);
  if (!content) return tl::make_unexpected(std::move(content.error()));
  if (!support::is_valid_utf8(*content)) return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
  text = std::move(*content);
  if (auto cost = parse_cost(text); cost > runtime::kFileToolMaxAnswerBytes) {
    return tl::make_unexpected(fmt::format(
        "the notebook's JSON would take some {} bytes to edit (its values, members and layout), more than the {} "
        "bytes ({} MiB) NotebookEdit holds; the file was left unchanged",
        cost, runtime::kFileToolMaxAnswerBytes, runtime::kFileToolMaxAnswerBytes >> 20));
  }
  auto parsed = support::decode_text<json>(text);
  if (!parsed) return tl::make_unexpected(parsed.error().message);
  return std::move(*parsed);
}

tl::expected<void, std::string> write_notebook(const std::filesystem::path& path, const support::Beneath* door,
                                               std::string_view text) {
  // In place: the notebook is the user's file, and its links and
  // permissions must survive the edit.
  if (!door) {
    auto written = support::write_file_in_place(path, text);
    if (!written) return tl::make_unexpected(support::os_error_text(written.error()));
    return {};
  }
  auto relative = door->relative(path);
  if (!relative) return tl::make_unexpected(std::string(kLeavesFolder));
  auto written = door->write_in_place(*relative, text);
  if (!written) return tl::make_unexpected(error_text(written.error()));
  return {};
}

void replace_cell(json& cell, CellKind kind, std::string_view source) {
  cell["source"] = source_lines(source);
  cell["cell_type"] = kind_name(kind);
  if (kind == CellKind::Markdown) {
    cell.erase("outputs");
    cell.erase("execution_count");
    return;
  }
  // Outputs and the execution count of a code cell belong to its last run;
  // they stay until the user runs the cell again.
  if (!cell.contains("outputs") || !cell["outputs"].is_array()) cell["outputs"] = json::array();
  if (!cell.contains("execution_count")) cell["execution_count"] = nullptr;
}

// The answer as support::to_pretty lays out its record, written once at
// its counted size: it carries the notebook twice, escaped.
template <class Out>
void put_output(Out& out, const NotebookEditOutput& output) {
  const auto optional = [&](const std::optional<std::string>& value) {
    if (value) {
      out.str(*value);
    } else {
      out.raw("null");
    }
  };
  out.raw("{\n  \"new_source\": ");
  out.str(output.new_source);
  out.raw(",\n  \"cell_id\": ");
  optional(output.cell_id);
  out.raw(",\n  \"cell_type\": ");
  optional(output.cell_type);
  out.raw(",\n  \"language\": ");
  out.str(output.language);
  out.raw(",\n  \"edit_mode\": ");
  out.str(format_notebook_edit_mode(output.edit_mode));
  out.raw(",\n  \"error\": null,\n  \"notebook_path\": ");
  out.str(output.notebook_path);
  out.raw(",\n  \"original_file\": ");
  out.str(output.original_file);
  out.raw(",\n  \"updated_file\": ");
  out.str(output.updated_file);
  out.raw("\n}");
}

struct MeasureJson {
  std::size_t size = 0;
  void raw(std::string_view text) { size += text.size(); }
  void str(std::string_view text) { size += support::json_string_size(text); }
};

struct WriteJson {
  std::string& out;
  void raw(std::string_view text) { out.append(text); }
  void str(std::string_view text) { support::append_json_string(out, text); }
};

std::size_t output_size(const NotebookEditOutput& output) {
  MeasureJson measure;
  put_output(measure, output);
  return measure.size;
}

std::string write_output(const NotebookEditOutput& output) {
  std::string text;
  text.reserve(output_size(output));
  WriteJson out{text};
  put_output(out, output);
  return text;
}

}  // namespace

CellKind cell_kind(const json& cell) {
  if (!cell.is_object()) return CellKind::None;
  const auto it = cell.find("cell_type");
  if (it == cell.end() || !it->is_string()) return CellKind::None;
  return it->get_ref<const std::string&>() == "markdown" ? CellKind::Markdown : CellKind::Code;
}

tl::expected<std::optional<std::size_t>, std::string> resolve_cell_index(const json& cells,
                                                                         const std::optional<std::string>& cell_id,
                                                                         NotebookEditMode mode) {
  if (mode != NotebookEditMode::Insert && cells.empty()) {
    return tl::make_unexpected(std::string("Notebook has no cells to edit"));
  }
  if (cell_id) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (text_member(cells[i], "id") == *cell_id) return i;
    }
    return tl::make_unexpected(fmt::format("Cell id not found: {}", *cell_id));
  }
  if (mode == NotebookEditMode::Insert) return std::optional<std::size_t>{};
  return cells.size() - 1;
}

tl::expected<std::string, std::string> require_notebook_source(const std::optional<std::string>& new_source,
                                                               NotebookEditMode mode) {
  if (new_source) return *new_source;
  if (mode == NotebookEditMode::Delete) return std::string();
  return tl::make_unexpected(std::string("new_source is required for insert and replace edits"));
}

json source_lines(std::string_view text) {
  json lines = json::array();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t newline = text.find('\n', pos);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    lines.push_back(std::string(text.substr(pos, end - pos)));
    pos = end;
  }
  if (lines.empty()) lines.push_back("");
  return lines;
}

json build_notebook_cell(std::string_view id, CellKind kind, std::string_view source) {
  json cell = json::object();
  cell["cell_type"] = kind_name(kind);
  cell["id"] = std::string(id);
  cell["metadata"] = json::object();
  cell["source"] = source_lines(source);
  if (kind != CellKind::Markdown) {
    cell["outputs"] = json::array();
    cell["execution_count"] = nullptr;
  }
  return cell;
}

std::string_view format_notebook_edit_mode(NotebookEditMode mode) { return notebook_edit_mode_name(mode); }

tl::expected<NotebookEditOutput, std::string> execute_notebook_edit(const NotebookEditInput& input,
                                                                   const support::Beneath* door) {
  if (std::filesystem::path(input.notebook_path).extension().string() != ".ipynb") {
    return tl::make_unexpected(std::string(kNotNotebook));
  }
  // Where the file tools place the path: relative to the turn's folder,
  // links followed, so the door names the file the check admitted.
  std::filesystem::path path(input.notebook_path);
  if (door) {
    auto resolved = runtime::normalize_path(path);
    if (!resolved) return tl::make_unexpected(resolved.error().message);
    path = std::move(*resolved);
  }

  NotebookEditOutput output;
  output.notebook_path = input.notebook_path;
  auto notebook = read_notebook(path, door, output.original_file);
  if (!notebook) return tl::make_unexpected(notebook.error());
  output.language = notebook_language(*notebook);
  if (!notebook->is_object() || !notebook->contains("cells") || !(*notebook)["cells"].is_array()) {
    return tl::make_unexpected(std::string("Notebook cells array not found"));
  }
  json& cells = (*notebook)["cells"];
  output.edit_mode = input.edit_mode.value_or(NotebookEditMode::Replace);

  const auto index = resolve_cell_index(cells, input.cell_id, output.edit_mode);
  if (!index) return tl::make_unexpected(index.error());
  auto source = require_notebook_source(input.new_source, output.edit_mode);
  if (!source) return tl::make_unexpected(source.error());
  // The new source is written into the notebook escaped, a line to an
  // indented element (eight spaces, quotes, a comma and a newline at the
  // least): past the bound on its own, the edit is refused before the
  // notebook is laid out.
  const std::size_t source_size =
      support::json_string_size(*source) + 12 * static_cast<std::size_t>(std::count(source->begin(), source->end(), '\n'));
  if (const std::size_t size = source_size; size > runtime::kFileToolMaxBytes) {
    return tl::make_unexpected(fmt::format(
        "the edit would make the notebook more than {} bytes, more than the {} bytes ({} MiB) NotebookEdit holds "
        "of a file it changes; the file was left unchanged",
        size, runtime::kFileToolMaxBytes, runtime::kFileToolMaxBytes >> 20));
  }
  output.new_source = *source;

  switch (output.edit_mode) {
    case NotebookEditMode::Replace: {
      json& cell = cells[**index];
      // A null cell takes the new keys and becomes an object holding only
      // them; any other value cannot hold keys at all.
      if (!cell.is_object() && !cell.is_null()) {
        return tl::make_unexpected(fmt::format("Notebook cell {} is not a JSON object", **index));
      }
      const CellKind current = cell_kind(cell) == CellKind::Markdown ? CellKind::Markdown : CellKind::Code;
      const CellKind kind = input.cell_type ? kind_of(*input.cell_type) : current;
      replace_cell(cell, kind, *source);
      output.cell_type = std::string(kind_name(kind));
      output.cell_id = text_member(cell, "id");
      break;
    }
    case NotebookEditMode::Insert: {
      const CellKind kind = input.cell_type ? kind_of(*input.cell_type) : CellKind::Code;
      const std::string id = fmt::format("cell-{}", cells.size() + 1);
      const auto position = *index ? cells.begin() + static_cast<std::ptrdiff_t>(**index + 1) : cells.end();
      cells.insert(position, build_notebook_cell(id, kind, *source));
      output.cell_type = std::string(kind_name(kind));
      output.cell_id = id;
      break;
    }
    case NotebookEditMode::Delete: {
      output.cell_id = text_member(cells[**index], "id");
      cells.erase(static_cast<std::size_t>(**index));
      break;
    }
  }

  output.updated_file = support::to_pretty(*notebook);
  if (output.updated_file.size() > runtime::kFileToolMaxBytes) {
    return tl::make_unexpected(fmt::format(
        "the edit would make the notebook {} bytes, more than the {} bytes ({} MiB) NotebookEdit holds of a file it "
        "changes; the file was left unchanged",
        output.updated_file.size(), runtime::kFileToolMaxBytes, runtime::kFileToolMaxBytes >> 20));
  }
  if (const std::size_t size = output_size(output); size > runtime::kFileToolMaxAnswerBytes) {
    return tl::make_unexpected(fmt::format(
        "NotebookEdit's answer (the notebook's old and new text, escaped as it is sent) would come to {} bytes, "
        "more than the {} bytes ({} MiB) a file tool answers with; the file was left unchanged",
        size, runtime::kFileToolMaxAnswerBytes, runtime::kFileToolMaxAnswerBytes >> 20));
  }
  if (auto written = write_notebook(path, door, output.updated_file); !written) {
    return tl::make_unexpected(std::move(written.error()));
  }
  return output;
}

runtime::ToolOutcome run_notebook_edit(NotebookEditInput input, const support::Beneath* door) {
  auto output = execute_notebook_edit(input, door);
  if (!output) return tl::make_unexpected(runtime::ToolError{std::move(output.error())});
  return write_output(*output);
}

}  // namespace tools
