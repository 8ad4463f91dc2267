/*
 * Answers a knowledge-base query by posting JSON over HTTP and turning the reply into
 * pretty-printed JSON text. run_knowledge picks the key and fills in defaults,
 * post_knowledge_query does the exchange, and gather_results flattens the reply into one bounded
 * list for write_output. Failures come in two layers: a refused, failed or oversized exchange
 * comes back as an error kind, while HTTP statuses come back as ordinary answers that
 * run_knowledge has to judge.
 */
#include "exec/knowledge.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/execution_context.hpp"
#include "config/service_settings.hpp"
#include "exec/web_client.hpp"
#include "support/http_client.hpp"
#include "support/json_parse.hpp"
#include "support/json_write.hpp"
#include "support/url.hpp"

namespace tools {

namespace {

constexpr std::size_t kDefaultMaxResults = 5;
constexpr std::string_view kDefaultMode = "progressive";
constexpr std::chrono::milliseconds kRequestTimeout{90'000};

constexpr std::string_view kNoKey = "TARVIK_API_KEY not set. Run `tarvik login` and select Tarvik to set your API key.";
constexpr std::string_view kUnavailable =
    "Knowledge base is temporarily unavailable. The service may be warming up \u2014 try again in a moment.";
constexpr std::string_view kAuthFailed = "Authentication failed. Check your TARVIK_API_KEY or run `tarvik login`.";
constexpr std::string_view kUnexpected = "Received an unexpected response from the knowledge base.";
constexpr std::string_view kServiceError = "Knowledge base returned an error. Try again later.";

runtime::ToolOutcome fail(std::string_view message) {
  return tl::make_unexpected(runtime::ToolError{std::string(message)});
}

constexpr std::string_view kNoTenantKey =
    "Knowledge needs your own Tarvik API key, and none is stored for your account. Store one with PUT "
    "/me/providers/tarvik.";

// A hosted turn acts for a tenant: the keys in the server's own
// environment are the operator's and are never lent to it.
std::optional<std::string> bearer_key() {
  // The tenant's key is returned even when it is absent, with no fall back to the settings below;
  // run_knowledge then answers with kNoTenantKey instead of kNoKey.
  if (runtime::current_context_is_hosted()) return runtime::current_hosted_execution_context()->tenant_key;
  return runtime::knowledge_service_settings().key;
}

// A member of another type, such as null or a number, counts as missing and gives the fallback, so
// one odd field doesn't cost the whole result.
std::string text_member(const nlohmann::json& object, const char* key, std::string_view fallback) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

KnowledgeResultItem read_result(const nlohmann::json& result) {
  KnowledgeResultItem item;
  item.chunk_id = text_member(result, "chunk_id", "");
  item.text = text_member(result, "text", "");
  item.snippet = text_member(result, "snippet", "");
  const auto score = result.find("score");
  // Integers pass is_number too, so 1 reads as 1.0, while a score sent as the string "0.9" becomes
  // 0.0.
  item.score = (score != result.end() && score->is_number()) ? score->get<double>() : 0.0;
  item.category = text_member(result, "category_label", "general");
  item.citation = text_member(result, "citation_label", "");
  return item;
}

// Joins the results of all sub-questions in reply order, without sorting or removing duplicates.
// The bound covers the joined list: at 5, two sub-questions with three results each give three and
// then two. A reply of another shape gives an empty list, not an error.
std::vector<KnowledgeResultItem> gather_results(const nlohmann::json& answer, std::size_t bound) {
  std::vector<KnowledgeResultItem> items;
  if (!answer.is_object()) return items;
  const auto sub_questions = answer.find("sub_questions");
  if (sub_questions == answer.end() || !sub_questions->is_array()) return items;
  for (const auto& sub : *sub_questions) {
    if (!sub.is_object()) continue;
    const auto results = sub.find("results");
    if (results == sub.end() || !results->is_array()) continue;
    for (const auto& result : *results) {
      // Tested before each push, so a bound of 0 returns nothing. Entries that are not objects are
      // skipped and use up none of the bound.
      if (items.size() >= bound) return items;
      if (result.is_object()) items.push_back(read_result(result));
    }
  }
  return items;
}

// The ordered JSON type keeps the members in the order they are set here, where plain
// nlohmann::json would sort them by key.
std::string write_output(const KnowledgeOutput& output) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["query"] = output.query;
  out["results"] = nlohmann::ordered_json::array();
  for (const auto& item : output.results) out["results"].push_back(item);
  out["total_count"] = output.total_count;
  out["mode"] = output.mode;
  out["durationMs"] = output.duration_ms;
  return support::to_pretty(out);
}

}  // namespace

std::string knowledge_endpoint() {
  return runtime::knowledge_service_settings().url.value_or(std::string(kDefaultKnowledgeUrl));
}

// Succeeds for any HTTP status, 4xx and 5xx included, so callers must check the status before they
// use the body.
tl::expected<KnowledgeAnswer, KnowledgeQueryError> post_knowledge_query(const KnowledgeQuery& query) {
  // The key must not cross the network in clear text; loopback never leaves
  // the machine.
  if (const auto url = support::parse_url(query.endpoint);
      url && url->scheme == "http" && !support::is_loopback_host(url->host)) {
    // For this kind the message holds only the host, which run_knowledge sets into its own
    // sentence.
    return tl::make_unexpected(KnowledgeQueryError{KnowledgeQueryFailure::PlainHttp, url->host});
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["max_results"] = query.max_results;
  body["mode"] = query.mode;
  body["query"] = query.query;

  support::HttpRequest request;
  request.method = "POST";
  request.url = query.endpoint;
  if (query.user_agent) request.headers.emplace_back("User-Agent", *query.user_agent);
  request.headers.emplace_back("Authorization", "Bearer " + query.key);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = support::to_compact(body);
  request.total_timeout = query.timeout;
  request.follow_redirects = query.follow_redirects;
  request.max_redirects = 10;
  request.is_cancelled = tools::tool_call_cancel();
  auto response = support::send(request, query.max_body_bytes);
  if (!response) {
    // An oversized reply is kept apart from other failures because the service did answer:
    // run_knowledge reports it as unexpected, not as unavailable.
    const auto kind = response.error().kind == support::HttpErrorKind::TooLarge ? KnowledgeQueryFailure::TooLarge
                                                                                : KnowledgeQueryFailure::Transport;
    return tl::make_unexpected(KnowledgeQueryError{kind, std::move(response.error().message)});
  }
  return KnowledgeAnswer{response->status, std::move(response->body)};
}

runtime::ToolOutcome run_knowledge(KnowledgeInput input) {
  const auto start = std::chrono::steady_clock::now();
  const std::string mode = input.mode.value_or(std::string(kDefaultMode));
  // Only an absent value takes the default. An explicit 0 stays 0: the request is still sent, and
  // gather_results returns an empty list.
  const std::size_t bound = input.max_results.value_or(kDefaultMaxResults);
  const auto key = bearer_key();
  if (!key) return fail(runtime::current_context_is_hosted() ? kNoTenantKey : kNoKey);

  KnowledgeQuery query;
  query.endpoint = knowledge_endpoint();
  query.key = *key;
  // Copied, not moved, because input.query is still needed for the output once the exchange is
  // over.
  query.query = input.query;
  query.max_results = bound;
  query.mode = mode;
  query.timeout = kRequestTimeout;
  const auto response = post_knowledge_query(query);
  if (!response) {
    switch (response.error().kind) {
      case KnowledgeQueryFailure::PlainHttp:
        return fail(fmt::format(
            "Refusing to send the API key over plain http to {}. Set TARVIK_KB_URL to an https address.",
            response.error().message));
      case KnowledgeQueryFailure::TooLarge: return fail(kUnexpected);
      case KnowledgeQueryFailure::Transport: break;
    }
    return fail(kUnavailable);
  }

  KnowledgeOutput output;
  output.query = std::move(input.query);
  output.mode = mode;
  // Has to come before the range check below, which would turn a 401 into the general service
  // error.
  if (response->status == 401) return fail(kAuthFailed);
  if (response->status != 503) {
    if (response->status < 200 || response->status > 299) return fail(kServiceError);
    const auto answer = support::parse_json_bounded(response->body);
    if (!answer) return fail(kUnexpected);
    output.results = gather_results(*answer, bound);
  }
  // Counts what is returned after the cut, not what the service sent: eight results at a bound of
  // 5 give 5.
  output.total_count = output.results.size();
  // Measured on the steady clock from the start of the call, so it covers the key lookup and
  // parsing as well as the request. The cast drops fractions: 12.9 ms is written as 12.
  output.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return write_output(output);
}

}  // namespace tools
