/*
 * Sends the tool's input to an HTTP render service and turns the reply into two records: the full
 * artifact, appended to a per-thread list, and a short summary for the model. Id, title and
 * filename come from the input; MIME type, encoding, kind and data come from the reply, with
 * defaults for what is missing. Every failure returns before the append. Clearing and draining
 * must happen on the thread that ran the tool, since another thread sees a list of its own.
 */
#include "tools/emit_artifact.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/service_settings.hpp"
#include "support/http_client.hpp"
#include "support/http_status.hpp"
#include "support/json_decode.hpp"
#include "support/json_write.hpp"
#include "support/utf8.hpp"
#include "tools/dispatch_util.hpp"

namespace tools {
namespace {

constexpr std::string_view kDefaultRenderBase = "http://127.0.0.1:4000";
constexpr std::chrono::seconds kRenderTimeout{60};
constexpr std::string_view kNote =
    "Artifact captured server-side. Do NOT copy this into the envelope — it is auto-merged into artifacts[].";

// Per thread because a hosted skill turn collects exactly the artifacts its
// own thread emitted, while other turns run beside it.
thread_local std::vector<nlohmann::json> artifact_cache;

// A missing key, a value of another type and a non-object input all give nullopt, so callers pick
// a default with value_or and need no type checks; a number under the key counts as absent.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

runtime::ToolOutcome fail(std::string text) { return tl::make_unexpected(runtime::ToolError{std::move(text)}); }

}  // namespace

std::string render_endpoint() {
  auto service = runtime::render_service_settings();
  if (service.render_url) return std::move(*service.render_url);
  // A base that ends in two slashes loses both, so the join below puts exactly one before "v1".
  std::string base = service.base_url.value_or(std::string(kDefaultRenderBase));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}/v1/render", base);
}

runtime::ToolOutcome run_emit_artifact(const nlohmann::json& input) {
  const std::string id = string_member(input, "id").value_or("artifact");
  const std::optional<std::string> title = string_member(input, "title");
  const std::string target_format = string_member(input, "target_format").value_or("");
  // With id "report", target_format "pdf" and no filename, the input yields "report.pdf".
  const std::string filename =
      string_member(input, "filename").value_or(fmt::format("{}.{}", id, target_format));

  support::HttpRequest request;
  request.method = "POST";
  request.url = render_endpoint();
  request.headers = {{"Content-Type", "application/json"}};
  request.body = support::to_compact(input);
  request.total_timeout = kRenderTimeout;
  auto response = support::send(request);
  if (!response) return fail(fmt::format("render request failed: {}", response.error().message));
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("render endpoint returned {}: {}", support::status_line_text(response->status),
                            support::utf8_lossy(response->body)));
  }
  // Any JSON value passes, an array or a number included. Such a reply has no members to read, so
  // the defaults below apply and data stays an empty string.
  auto answer = support::decode_text<nlohmann::json>(response->body);
  if (!answer) return fail(fmt::format("render response not JSON: {}", answer.error().message));

  const std::string mime_type = string_member(*answer, "mime_type").value_or("application/octet-stream");
  const std::string encoding = string_member(*answer, "encoding").value_or("utf8");
  const std::string kind = string_member(*answer, "kind").value_or("artifact");
  nlohmann::json data = "";
  if (answer->is_object()) {
    if (const auto it = answer->find("data"); it != answer->end()) data = *it;
  }
  // Counts the bytes of the data string as received, so for encoded data this is the length of the
  // encoded text; data that is not a string counts as 0. It must be taken before data is moved
  // into the cache record.
  const std::size_t size = data.is_string() ? data.get_ref<const std::string&>().size() : 0;
  const std::string shown_title = title.value_or(filename);

  artifact_cache.push_back(nlohmann::json{{"id", id},
                                          {"kind", kind},
                                          {"title", shown_title},
                                          {"mime_type", mime_type},
                                          {"filename", filename},
                                          {"encoding", encoding},
                                          {"data", std::move(data)}});

  const nlohmann::json summary{{"id", id},
                               {"kind", kind},
                               {"title", shown_title},
                               {"mime_type", mime_type},
                               {"filename", filename},
                               {"encoding", encoding},
                               {"size", size},
                               {"status", "emitted"},
                               {"note", kNote}};
  return to_pretty_json(summary);
}

void clear_emit_artifact_cache() { artifact_cache.clear(); }

// The swap hands the records over without copying them and leaves an empty list for later
// captures.
std::vector<nlohmann::json> drain_emit_artifact_cache() { return std::exchange(artifact_cache, {}); }

}  // namespace tools
