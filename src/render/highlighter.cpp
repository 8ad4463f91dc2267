/*
 * Turns source lines into text with 24-bit colour escapes. A `SyntaxSet` holds the theme and
 * compiles grammars on demand; a `LineHighlighter` looks its language up once, then tokenizes each
 * line, maps every token's scope path to a colour and writes an escape when the colour changes.
 * The tokenizer carries state between lines, so a block's lines must come in order. The
 * highlighter keeps a reference to the set and a pointer into it, so the set must outlive it.
 */
#include "render/highlighter.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace tarvik::render {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void append_color(std::string& out, Rgb c) { fmt::format_to(std::back_inserter(out), "\x1b[38;2;{};{};{}m", c.r, c.g, c.b); }

}  // namespace

SyntaxSet::SyntaxSet(std::span<const EmbeddedGrammar> grammars, std::string_view theme_json)
    : grammars_(grammars), theme_(HighlightTheme::parse(theme_json)) {
  compiled_.resize(grammars_.size());
}

const SyntaxSet& SyntaxSet::embedded() {
  // A theme that does not inflate becomes empty text, which parses to a theme without colours, so
  // code is still shown.
  static const SyntaxSet set(embedded_grammars(), [] {
    const EmbeddedText theme = embedded_theme();
    return embedded_text(theme.data, theme.size).value_or(std::string());
  }());
  return set;
}

// Extensions of all grammars are tried before any name, so an extension match in a later grammar
// beats a name match in an earlier one.
std::optional<std::size_t> SyntaxSet::find(std::string_view language) const {
  for (std::size_t i = 0; i < grammars_.size(); ++i) {
    std::string_view exts = grammars_[i].extensions;
    while (!exts.empty()) {
      const std::size_t space = exts.find(' ');
      if (iequals(exts.substr(0, space), language)) return i;
      exts = space == std::string_view::npos ? std::string_view() : exts.substr(space + 1);
    }
  }
  for (std::size_t i = 0; i < grammars_.size(); ++i) {
    if (iequals(grammars_[i].name, language)) return i;
  }
  return std::nullopt;
}

const CompiledGrammar* SyntaxSet::grammar(std::size_t index) const {
  std::lock_guard lock(mutex_);
  auto& slot = compiled_[index];
  // A null slot means not tried yet, while a slot holding an empty optional means compiling
  // failed, so a bad grammar is not compiled again. The lock is held while compiling, which makes
  // other callers wait. A filled slot is never replaced, so the returned pointer stays valid after
  // the lock is released.
  if (!slot) slot = std::make_unique<std::optional<CompiledGrammar>>(compile_grammar(grammars_, index));
  return *slot ? &**slot : nullptr;
}

LineHighlighter::LineHighlighter(const SyntaxSet& syntaxes, std::string_view language, TokenizerLimits limits)
    : syntaxes_(syntaxes) {
  if (auto index = syntaxes.find(language)) grammar_ = syntaxes.grammar(*index);
  // Without a usable grammar `tokenizer_` stays null, which `highlight` takes as plain text.
  if (grammar_) tokenizer_ = std::make_unique<Tokenizer>(*grammar_, paths_, limits);
}

std::optional<Rgb> LineHighlighter::color_of(int path) {
  if (path < 0) return syntaxes_.theme().plain();
  // Tokenizing can add scope paths, so the cache grows to match before it is indexed.
  if (colors_.size() < paths_.size()) colors_.resize(paths_.size(), -2);
  int& slot = colors_[path];
  if (slot == -2) {
    std::vector<std::string_view> scopes;
    for (int p = path; p >= 0; p = paths_.parent(p)) scopes.push_back(grammar_->atoms[paths_.atom(p)]);
    std::reverse(scopes.begin(), scopes.end());
    const auto c = syntaxes_.theme().foreground(scopes);
    // The colour is packed into one int: 255, 136, 0 becomes 0xFF8800. Unpacking shifts and lets
    // the cast to 8 bits drop the higher channels.
    slot = c ? (c->r << 16 | c->g << 8 | c->b) : -1;
  }
  if (slot < 0) return std::nullopt;
  return Rgb{static_cast<std::uint8_t>(slot >> 16), static_cast<std::uint8_t>(slot >> 8), static_cast<std::uint8_t>(slot)};
}

std::optional<std::string> LineHighlighter::highlight(std::string_view line) {
  if (!syntaxes_.has_grammars()) return std::nullopt;
  std::string out;
  if (!tokenizer_) {
    // Plain text: the whole line in the theme's plain colour.
    if (auto plain = syntaxes_.theme().plain()) append_color(out, *plain);
    out += line;
    return out;
  }
  // Grammars match lines that end in a newline; the block's last line may
  // not, and its tokens are then cut back to the text.
  std::string_view text = line;
  if (line.empty() || line.back() != '\n') {
    buffer_.assign(line);
    buffer_ += '\n';
    text = buffer_;
  }
  if (!tokenizer_->tokenize_line(text, tokens_)) return std::nullopt;
  std::size_t start = 0;
  std::optional<Rgb> current;
  bool first = true;
  for (const Token& token : tokens_) {
    // Token ends may count the added newline: for `x` without one, an end of 2 is cut to 1, and a
    // token covering only that newline is then skipped.
    const std::size_t end = std::min(token.end, line.size());
    if (end <= start) continue;
    const auto color = color_of(token.path);
    // A line's newline alone needs no colour: the background ends before it.
    const bool newline_only = end - start == 1 && line[start] == '\n';
    if (!newline_only && (first || color != current)) {
      if (color) append_color(out, *color);
      current = color;
      first = false;
    }
    out.append(line.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace tarvik::render
