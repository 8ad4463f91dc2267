// Times the terminal renderer: 1 MB of mixed Markdown rendered whole and
// streamed in 10-byte deltas (twice the text must cost about twice the
// time); one paragraph with inline markup of 1, 2 and 10 MB rendered whole
// and streamed, which must grow linearly, against two floors (copying the
// bytes, and the same text as short paragraphs) and against the parser
// given a whole paragraph at once; and the highlighting of a 10,000-line C++
// file and a 10,000-line Python file, timed in the same run against
// `batcat` on the same files when it is on the PATH. Best of three runs
// each (one run for the long paragraphs).
//
//   render_bench [--paragraph-only]

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include "render/highlighter.hpp"
#include "render/markdown_stream.hpp"
#include "render/terminal_renderer.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using namespace tarvik::render;

double best_ms(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

std::string cpp_source(int lines) {
  std::string out = "#include <map>\n#include <string>\n#include <vector>\n\n";
  for (int n = 0; out.size() < 1 || std::count(out.begin(), out.end(), '\n') < lines; ++n) {
    const std::string i = std::to_string(n);
    out += "// Keeps the totals of batch " + i + " per key; \"quoted\" text and 0x" + i + "f.\n"
           "template <typename T>\n"
           "class Ledger" + i + " : public Base {\n"
           " public:\n"
           "  explicit Ledger" + i + "(std::size_t capacity = " + i + ") : capacity_(capacity) {}\n"
           "  /* Adds `value` under `key`. */\n"
           "  bool add(const std::string& key, T value) {\n"
           "    if (totals_.size() >= capacity_ && !totals_.count(key)) return false;\n"
           "    totals_[key] += value * 2.5 + 'x';\n"
           "    for (auto it = totals_.begin(); it != totals_.end(); ++it) { sum_ += it->second; }\n"
           "    return true;\n"
           "  }\n"
           "\n"
           " private:\n"
           "  std::map<std::string, T> totals_;\n"
           "  std::size_t capacity_;\n"
           "  T sum_{};\n"
           "};\n"
           "\n";
  }
  return out;
}

std::string python_source(int lines) {
  std::string out = "import os\nimport sys\nfrom typing import Dict, List\n\n";
  for (int n = 0; std::count(out.begin(), out.end(), '\n') < lines; ++n) {
    const std::string i = std::to_string(n);
    out += "class Ledger" + i + "(Base):\n"
           "    \"\"\"Keeps the totals of batch " + i + " per key.\"\"\"\n"
           "\n"
           "    def __init__(self, capacity: int = " + i + ") -> None:\n"
           "        self.capacity = capacity  # the most keys kept\n"
           "        self.totals: Dict[str, float] = {}\n"
           "\n"
           "    @property\n"
           "    def size(self) -> int:\n"
           "        return len(self.totals)\n"
           "\n"
           "    def add(self, key: str, value: float) -> bool:\n"
           "        if self.size >= self.capacity and key not in self.totals:\n"
           "            return False\n"
           "        self.totals[key] = self.totals.get(key, 0) + value * 2.5\n"
           "        print(f\"added {key!r}: {value:.2f}\", file=sys.stderr)\n"
           "        return [k for k in self.totals if k.startswith('x')] != []\n"
           "\n";
  }
  return out;
}

std::string mixed_markdown(std::size_t bytes) {
  const std::string cpp = cpp_source(40);
  const std::string py = python_source(40);
  std::string out;
  for (int n = 0; out.size() < bytes; ++n) {
    const std::string i = std::to_string(n);
    out += "## Section " + i + "\n\n"
           "Some *emphasis*, **strong text**, `inline code` and a [link](https://example.com/" + i + "). "
           "A longer sentence follows so the paragraph wraps -- with \"quotes\" and dots...\n\n"
           "- first item\n- second item with `code`\n  - nested item\n1. one\n2. two\n\n"
           "> A quoted remark with **bold** inside.\n\n"
           "| Column | Value | Note |\n|---|---|---|\n| alpha | " + i + " | *fine* |\n| beta | 2 | `x` |\n\n";
    out += (n % 2 ? "```cpp\n" + cpp : "```python\n" + py) + "```\n\n";
  }
  return out;
}

std::size_t stream(const TerminalRenderer& renderer, const std::string& text, std::size_t step) {
  MarkdownStreamState state;
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); i += step) {
    if (auto piece = state.push(renderer, std::string_view(text).substr(i, step))) written += piece->size();
  }
  if (auto rest = state.finish(renderer)) written += rest->size();
  return written;
}

std::size_t highlight_file(const std::string& source, std::string_view language) {
  LineHighlighter highlighter(SyntaxSet::embedded(), language);
  std::size_t bytes = 0;
  std::string_view rest = source;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
    auto line = highlighter.highlight(rest.substr(0, len));
    bytes += line ? line->size() : len;
    rest.remove_prefix(len);
  }
  return bytes;
}

// One paragraph of `bytes` with emphasis, strong text, code, links and
// quotes in every sentence; with `break_every` > 0 a blank line after that
// many sentences makes short paragraphs of the same text.
std::string inline_paragraph(std::size_t bytes, int break_every) {
  std::string out;
  out.reserve(bytes + 200);
  for (int n = 0; out.size() < bytes; ++n) {
    const std::string i = std::to_string(n);
    out += "Sentence " + i + " has *emphasis*, **strong text**, `code " + i + "` and a [link](https://example.com/" + i +
           ") with \"quotes\" -- and more... ";
    if (break_every > 0 && n % break_every == break_every - 1) out += "\n\n";
  }
  return out;
}

// The parser alone on the whole text, as the renderer used to hand it a
// paragraph: no bound.
double parse_whole_ms(const std::string& text) {
  cmark_gfm_core_extensions_ensure_registered();
  return best_ms(1, [&] {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_SMART | CMARK_OPT_FOOTNOTES);
    for (const char* name : {"table", "strikethrough", "tasklist", "autolink"}) {
      if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser, ext);
    }
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node_free(cmark_parser_finish(parser));
    cmark_parser_free(parser);
  });
}

void long_paragraph_figures(const TerminalRenderer& renderer) {
  std::printf("one paragraph with inline markup:\n");
  std::printf("  %-8s %12s %12s %12s %12s\n", "size", "whole ms", "stream ms", "short-para", "copy ms");
  double first_whole = 0, first_stream = 0;
  for (std::size_t mb : {1u, 2u, 10u}) {
    const std::string text = inline_paragraph(mb << 20, 0);
    const std::string shortened = inline_paragraph(mb << 20, 3);
    const double whole = best_ms(1, [&] { renderer.render_markdown(text); });
    const double streamed = best_ms(1, [&] { stream(renderer, text, 16); });
    const double floor_short = best_ms(1, [&] { renderer.render_markdown(shortened); });
    std::string copy;
    const double floor_copy = best_ms(3, [&] {
      copy.assign(text.size(), '\0');
      std::memcpy(copy.data(), text.data(), text.size());
    });
    if (mb == 1) {
      first_whole = whole;
      first_stream = streamed;
    }
    std::printf("  %3zu MB   %12.1f %12.1f %12.1f %12.2f   (x%.1f / x%.1f of 1 MB)\n", mb, whole, streamed, floor_short,
                floor_copy, whole / first_whole, streamed / first_stream);
  }
  std::printf("  the parser given the whole paragraph at once (the cost without the bound):\n");
  for (std::size_t kb : {256u, 512u, 1024u}) {
    std::printf("  %5zu KB  %12.1f ms\n", kb, parse_whole_ms(inline_paragraph(kb << 10, 0)));
  }
}

bool have_batcat() {
  auto r = support::run_process(support::Command{{"sh", "-c", "command -v batcat"}, std::nullopt, {}}, {});
  return r && r->exit_code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const TerminalRenderer renderer;
  if (!SyntaxSet::embedded().has_grammars()) {
    std::printf("note: no grammars embedded (npm registry unreachable at configure time); code is not coloured\n");
  }
  const bool paragraph_only = argc > 1 && std::strcmp(argv[1], "--paragraph-only") == 0;
  if (paragraph_only) {
    long_paragraph_figures(renderer);
    return 0;
  }

  const std::string half = mixed_markdown(512 * 1024);
  const std::string whole = mixed_markdown(1024 * 1024);
  // Compile the grammars before timing, as a long-running REPL would have.
  renderer.render_markdown(half.substr(0, 20000));
  std::size_t out_bytes = 0;
  const double render_ms = best_ms(3, [&] { out_bytes = renderer.render_markdown(whole).size(); });
  const double stream_half_ms = best_ms(3, [&] { stream(renderer, half, 10); });
  const double stream_ms = best_ms(3, [&] { stream(renderer, whole, 10); });
  std::printf("%-44s %9.1f ms  (%zu bytes in, %zu out)\n", "render 1 MB mixed Markdown", render_ms, whole.size(),
              out_bytes);
  std::printf("%-44s %9.1f ms\n", "stream 0.5 MB in 10-byte deltas", stream_half_ms);
  std::printf("%-44s %9.1f ms  (x%.2f for twice the text)\n", "stream 1 MB in 10-byte deltas", stream_ms,
              stream_ms / stream_half_ms);
  long_paragraph_figures(renderer);

  auto dir = support::make_private_temp_dir("render-bench");
  if (!dir) {
    std::fprintf(stderr, "[bench] %s\n", dir.error().message.c_str());
    return 1;
  }
  const bool bat = have_batcat();
  if (!bat) std::printf("batcat is not on the PATH: only our figures are shown\n");
  struct File {
    const char* label;
    const char* language;
    const char* name;
    std::string source;
  };
  File files[] = {{"highlight 10,000 lines of C++", "cpp", "ledger.cpp", cpp_source(10000)},
                  {"highlight 10,000 lines of Python", "python", "ledger.py", python_source(10000)}};
  for (auto& f : files) {
    const auto path = *dir / f.name;
    std::ofstream(path, std::ios::binary) << f.source;
    const auto compile_start = std::chrono::steady_clock::now();
    highlight_file("x\n", f.language);
    const std::chrono::duration<double, std::milli> compile = std::chrono::steady_clock::now() - compile_start;
    const double ours = best_ms(3, [&] { highlight_file(f.source, f.language); });
    std::printf("%-44s %9.1f ms  (grammar compiled on first use in %.1f ms)\n", f.label, ours, compile.count());
    if (bat) {
      const double theirs = best_ms(3, [&] {
        support::run_process(support::Command{{"batcat", "--color=always", "--style=plain", "--paging=never",
                                               path.string()},
                                              std::nullopt,
                                              {}},
                             {});
      });
      std::printf("%-44s %9.1f ms  (ours / bat = %.2f)\n", "  batcat, same file", theirs, ours / theirs);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  return 0;
}
