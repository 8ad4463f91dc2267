#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The highlighting grammars and the colour theme, compiled into the
// executable from pinned packages so nothing is read from disk at run time.
// Both are empty when the build could not fetch the packages.
namespace tarvik::render {

struct EmbeddedGrammar {
  std::string_view name;        // the language's own name ("python")
  std::string_view scope;       // its root scope ("source.python")
  std::string_view extensions;  // file extensions, separated by spaces
  std::string_view json;        // the TextMate grammar, zlib-compressed when `json_size` is set
  std::size_t json_size = 0;    // its size once inflated; 0 when stored as it is
};

struct EmbeddedText {
  std::string_view data;  // zlib-compressed when `size` is set
  std::size_t size = 0;   // the size once inflated; 0 when stored as it is
};

/// Every embedded grammar; empty when the build had none.
std::span<const EmbeddedGrammar> embedded_grammars();

/// The embedded colour theme (VS Code theme JSON); empty when the build had none.
EmbeddedText embedded_theme();

/// The text of `data`, inflated when it is compressed; none when it does not
/// inflate to the size it claims.
std::optional<std::string> embedded_text(std::string_view data, std::size_t inflated_size);

}  // namespace tarvik::render
