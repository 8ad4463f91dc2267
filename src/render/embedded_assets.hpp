#pragma once

#include <span>
#include <string_view>

// The highlighting grammars and the colour theme, compiled into the
// executable from pinned packages so nothing is read from disk at run time.
// Both are empty when the build could not fetch the packages.
namespace tarvik::render {

struct EmbeddedGrammar {
  std::string_view name;        // the language's own name ("python")
  std::string_view scope;       // its root scope ("source.python")
  std::string_view extensions;  // file extensions, separated by spaces
  std::string_view json;        // the TextMate grammar
};

/// Every embedded grammar; empty when the build had none.
std::span<const EmbeddedGrammar> embedded_grammars();

/// The embedded colour theme (VS Code theme JSON); empty when the build had none.
std::string_view embedded_theme();

}  // namespace tarvik::render
