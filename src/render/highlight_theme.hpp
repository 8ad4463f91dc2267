#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A VS Code colour theme reduced to what a terminal can show of it: the
// foreground colour of each scope selector, and the colour of plain text.
namespace tarvik::render {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(Rgb, Rgb) = default;
};

class HighlightTheme {
 public:
  /// The theme in `json`; a theme with no colours (every lookup gives none)
  /// when the text is empty or not a theme.
  static HighlightTheme parse(std::string_view json);

  /// The foreground for a token inside `scopes` (outermost first): the rule
  /// whose last selector part matches the deepest scope wins, then the more
  /// specific selector, then the later rule; the plain colour when none
  /// matches.
  std::optional<Rgb> foreground(const std::vector<std::string_view>& scopes) const;

  std::optional<Rgb> plain() const { return plain_; }

 private:
  struct Entry {
    std::vector<std::string> parts;  // descendant selector, outermost first
    Rgb color;
  };
  std::vector<Entry> entries_;
  std::optional<Rgb> plain_;
};

}  // namespace tarvik::render
