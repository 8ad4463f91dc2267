#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/tool_outcome.hpp"

// The emit_artifact tool: content the model wants delivered as a file (a
// PDF, a spreadsheet, ...) is converted by a render service, and the result
// is kept on the calling thread for the hosted skill runner to collect.
namespace tools {

/// The render endpoint: TARVIK_RENDER_URL unchanged when set (even empty),
/// else TARVIK_BASE_URL (default http://127.0.0.1:4000) without its trailing
/// slashes, followed by "/v1/render".
std::string render_endpoint();

/// Posts the whole `input` as compact JSON to `render_endpoint()` (no
/// credentials; at most 60 s), captures the artifact record {id, kind,
/// title, mime_type, filename, encoding, data} on this thread and answers a
/// summary with sorted keys and without the data. Fails with "render request
/// failed: ...", "render endpoint returned 502 Bad Gateway: <body>" or
/// "render response not JSON: ..."; nothing is captured then.
runtime::ToolOutcome run_emit_artifact(const nlohmann::json& input);

/// Drops the records captured on the calling thread.
void clear_emit_artifact_cache();

/// The records captured on the calling thread, in capture order; the
/// thread's list is empty afterwards.
std::vector<nlohmann::json> drain_emit_artifact_cache();

}  // namespace tools
