#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tool_outcome.hpp"
#include "exec/tool_records.hpp"

// The Knowledge tool: one question to the hosted knowledge service, its
// ranked chunks flattened for the model. The service's own error texts never
// reach the model; each failure has a fixed message.
namespace tools {

/// Queried when TARVIK_KB_URL is not set.
inline constexpr std::string_view kDefaultKnowledgeUrl = "https://knowledge.tarvik.dev:8000/v1/knowledge/query";

/// The answer is parsed whole; a list of ranked text chunks this large means
/// the service, or whatever answers in its place, is misbehaving.
inline constexpr std::size_t kKnowledgeBodyLimit = 5u << 20;

/// What Knowledge answers; written with the keys query, results,
/// total_count, mode, durationMs in that order.
struct KnowledgeOutput {
  std::string query;
  std::vector<KnowledgeResultItem> results;
  std::uint64_t total_count = 0;
  std::string mode;
  std::uint64_t duration_ms = 0;
};

/// The endpoint: TARVIK_KB_URL as written when set, else the default.
std::string knowledge_endpoint();

/// Posts `input.query` with the first key found in TARVIK_KB_KEY, QX_API_KEY,
/// TARVIK_API_KEY, TARVIK_AUTH_TOKEN (an empty value counts) and returns the
/// KnowledgeOutput as two-space indented JSON, with at most `max_results`
/// (default 5) items; a 503 answer gives no items. Fails with a fixed
/// message: no key (before any request), a plain-http endpoint on a host
/// other than loopback (the key is not sent), transport failure, 401, an
/// unreadable answer, or any other status. The key is never in a message.
runtime::ToolOutcome run_knowledge(KnowledgeInput input);

}  // namespace tools
