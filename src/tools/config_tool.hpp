#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "engine/tool_outcome.hpp"
#include "exec/tool_records.hpp"

// The Config tool: the model reads or changes one of a fixed table of
// settings, each kept at a fixed place in the user's settings.json or in the
// workspace's .tarvik/settings.local.json. The running engine is not told of
// a change; whatever reads those files later sees it.
namespace tools {

/// Reads (no `value`, or null) or writes one setting and answers the result
/// record as pretty JSON with the keys success, operation, setting, value,
/// previousValue, newValue and error, each always present. A name missing
/// from the table is a success text with success false and the error
/// "Unknown setting: \"name\"". Fails with the error text for an empty name,
/// a missing home or working directory, an unreadable or malformed file, a
/// value of the wrong kind or outside the allowed values, or a failed write;
/// nothing is written unless every check has passed.
runtime::ToolOutcome run_config(ConfigInput input);

/// The value at `path` (keys from the top-level object inward); none when a
/// key is missing or a value on the way is not an object.
std::optional<nlohmann::json> get_nested_value(const nlohmann::json& root,
                                               std::span<const std::string_view> path);

/// Stores `value` at `path` in `root`, creating objects on the way and
/// replacing any member on the way that is not an object. `path` must not
/// be empty and `root` must be an object.
void set_nested_value(nlohmann::json& root, std::span<const std::string_view> path, nlohmann::json value);

/// Writes `object` to `file` as pretty JSON with sorted keys and no final
/// newline, creating missing parent directories. The file is replaced
/// atomically and keeps its mode. Returns the system's error text on failure,
/// leaving any old file as it was.
tl::expected<void, std::string> write_json_object(const std::filesystem::path& file,
                                                  const nlohmann::json& object);

}  // namespace tools
