#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/embedded_assets.hpp"
#include "render/highlight_theme.hpp"
#include "render/textmate_grammar.hpp"
#include "render/textmate_tokenizer.hpp"

// Syntax highlighting of code blocks for a 24-bit colour terminal: the
// grammars and theme, and a highlighter that colours a block line by line.
namespace tarvik::render {

/// The grammars and the theme code is highlighted with. Grammars are
/// compiled on first use, once; lookups may come from any thread.
class SyntaxSet {
 public:
  SyntaxSet(std::span<const EmbeddedGrammar> grammars, std::string_view theme_json);

  /// The set built from what the build embedded (possibly nothing).
  static const SyntaxSet& embedded();

  /// False when the build embedded no grammars: code is then not coloured.
  bool has_grammars() const { return !grammars_.empty(); }

  /// The grammar one of whose file extensions equals `language`, else the
  /// one whose name does (ASCII case ignored); none means plain text.
  std::optional<std::size_t> find(std::string_view language) const;

  /// Grammar `index` compiled; null when its JSON is unusable.
  const CompiledGrammar* grammar(std::size_t index) const;

  const HighlightTheme& theme() const { return theme_; }

 private:
  std::span<const EmbeddedGrammar> grammars_;
  HighlightTheme theme_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<std::optional<CompiledGrammar>>> compiled_;
};

/// Colours the lines of one block in order, carrying the grammar's state.
class LineHighlighter {
 public:
  LineHighlighter(const SyntaxSet& syntaxes, std::string_view language, TokenizerLimits limits = {});

  /// `line` (with its newline, if it has one) as regions each led by
  /// ESC[38;2;R;G;Bm, with no background and no final reset; none when this
  /// line can't be highlighted or nothing is embedded. A failed line leaves
  /// the state as it was, so the lines after it are still highlighted.
  std::optional<std::string> highlight(std::string_view line);

 private:
  std::optional<Rgb> color_of(int path);

  const SyntaxSet& syntaxes_;
  const CompiledGrammar* grammar_ = nullptr;
  ScopePaths paths_;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::vector<Token> tokens_;
  std::vector<int> colors_;  // per scope path: -2 unknown, -1 none, else 0xRRGGBB
  std::string buffer_;
};

}  // namespace tarvik::render
