#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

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

/// One question to the knowledge service. Every front end asks through
/// `post_knowledge_query`, so the rules for the key hold for all of them.
struct KnowledgeQuery {
  std::string endpoint;
  std::string key;  // sent as "Bearer <key>", even when empty
  std::string query;
  std::size_t max_results = 5;
  std::string mode = "progressive";
  std::optional<std::string> user_agent;  // none: the HTTP library's own
  std::chrono::milliseconds timeout{90'000};
  /// A redirect could carry the key elsewhere; only callers that must
  /// follow them (to plain http and other hosts too) turn this on.
  bool follow_redirects = false;
  std::size_t max_body_bytes = kKnowledgeBodyLimit;
};

/// The status and the body as received, whatever the status.
struct KnowledgeAnswer {
  int status = 0;
  std::string body;
};

enum class KnowledgeQueryFailure {
  PlainHttp,  // the endpoint is plain http on a host other than loopback; nothing was sent
  Transport,  // no answer: connection, time-out, TLS, ...
  TooLarge,   // the body passed `max_body_bytes`
};

struct KnowledgeQueryError {
  KnowledgeQueryFailure kind = KnowledgeQueryFailure::Transport;
  std::string message;  // for PlainHttp: the host that was refused
};

/// POSTs {"max_results","mode","query"} (in that order) as JSON with the key
/// as a bearer token. The key never travels over plain http to a host other
/// than this machine: such an endpoint is refused before anything is sent.
tl::expected<KnowledgeAnswer, KnowledgeQueryError> post_knowledge_query(const KnowledgeQuery& query);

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
