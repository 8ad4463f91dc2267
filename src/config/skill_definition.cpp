/*
 * Maps a definition's source to a string literal, so the returned view never dangles.
 */
#include "config/skill_definition.hpp"

namespace runtime {

std::string_view definition_source_label(DefinitionSource source) {
  switch (source) {
    case DefinitionSource::Managed: return "managed";
    case DefinitionSource::Project: return "project";
    case DefinitionSource::User: return "user";
  }
  // Reached only by a value outside the enum.
  return "user";
}

}  // namespace runtime
