#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The few environment facts the orchestrator's slash commands show or
// change, read and written here so the rest of the engine never touches the
// process environment itself.
namespace runtime {

/// Flips the tool-call debug switch (QX_DEBUG_TOOLS, which child processes
/// started from now on inherit) as one step: "1" becomes "0", anything else
/// (unset, not text, another value) becomes "1". Worker threads read the
/// environment meanwhile, so this goes through the locked setter, and two
/// flips never interleave. Returns true when the switch is now on.
bool toggle_debug_tool_calls();

/// True when OPENAI_API_KEY, ARDENT_API_KEY or TARVIK_API_KEY holds valid
/// UTF-8 (an empty value counts).
bool api_key_variable_set();

/// USERPROFILE, else HOME, followed by ".tarvik"; none when neither is set.
std::optional<std::filesystem::path> user_config_dir_compat();

/// TARVIK_LOCAL_AI_URL as text (an empty value counts as set); none when
/// unset or not valid UTF-8.
std::optional<std::string> local_ai_url_variable();

/// Sets TARVIK_LOCAL_AI_URL for this process and the children it starts
/// from now on.
void set_local_ai_url_variable(std::string_view url);

/// The app-integration service's key: COMPOSIO_API_KEY, else
/// TARVIK_COMPOSIO_KEY (a variable that is unset or not valid UTF-8 falls
/// through; a set but empty one stops the search); none when neither holds.
std::optional<std::string> composio_api_key();

}  // namespace runtime
