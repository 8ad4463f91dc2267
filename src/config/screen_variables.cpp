/*
 * Gathers the screens' variables in one positional initialiser, so the order of the calls must
 * match the order of the fields in ScreenVariables.
 */
#include "config/screen_variables.hpp"

#include "config/environment.hpp"

namespace runtime {

ScreenVariables screen_variables() {
  return ScreenVariables{env_text("TARVIK_THEME"), env_text("USER"),  env_text("USERNAME"),
                         env_text("HOME"),         env_text("USERPROFILE"), env_text("SHELL"),
                         env_text("EDITOR"),       env_text("TARVIK_API_KEY")};
}

}  // namespace runtime
