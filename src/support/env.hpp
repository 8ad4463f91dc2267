#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The process environment is shared configuration: start-up exports
// credentials into it, logout removes them, and worker threads read it while
// that happens. setenv/getenv are not safe against each other, so every read
// and change of the environment made by the engine goes through here, under
// one lock.
namespace support {

/// The value of `name` when it is set and valid UTF-8; a value that is not
/// valid UTF-8 counts as unset.
std::optional<std::string> env_text(std::string_view name);

/// The value of `name` as raw bytes when set (even when empty).
std::optional<std::string> env_raw(std::string_view name);

/// The value of `name` when set, valid UTF-8 and not empty.
std::optional<std::string> env_non_empty(std::string_view name);

/// True for the switch words "1", "true", "yes", "on" in any case.
bool is_switch_on(std::string_view value);

/// True when `name` is set to a switch word (see `is_switch_on`).
bool env_switch(std::string_view name);

/// Sets `name` to `value`. Returns false when the name is empty or holds '='
/// or NUL, or the value holds NUL.
bool set_env(std::string_view name, std::string_view value);

/// Removes `name` from the environment; an unset name is not an error.
void unset_env(std::string_view name);

/// Sets, in order, each entry whose variable has no value yet (unset, empty
/// or not valid UTF-8; an earlier entry of the same batch counts), exactly as
/// `env_non_empty` followed by `set_env` for each entry would, but in time
/// linear in the entries and the environment. Entries `set_env` would refuse
/// are skipped. Returns the number of entries set.
std::size_t fill_env(const std::vector<std::pair<std::string, std::string>>& entries);

/// A copy of the whole environment as name/value pairs, in the order the
/// process holds them.
std::vector<std::pair<std::string, std::string>> env_snapshot();

/// Linux refuses to start a program when one environment string exceeds
/// 128 KiB. A variable that carries text of unbounded size (a tool's input or
/// output) gets at most this many bytes of it.
inline constexpr std::size_t kMaxEnvValueBytes = 64 * 1024;

/// `text` cut to `kMaxEnvValueBytes` at a character boundary, for a child's
/// environment; callers hand the whole text over another channel.
std::string env_value_prefix(std::string_view text);

}  // namespace support
