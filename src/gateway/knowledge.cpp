/*
 * Answers a knowledge question with canned results that quote the question back. The Authorization
 * value is checked before the body is parsed, so a request wrong in both ways gets a 401, not a
 * 400. Nothing is kept between calls: equal inputs give equal answers.
 */
#include "gateway/knowledge.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json_parse.hpp"

namespace gateway {

namespace {

constexpr std::uint64_t kResults = 3;

KnowledgeReply refuse(int status, std::string_view detail) {
  return KnowledgeReply{status, nlohmann::json{{"detail", detail}}.dump()};
}

}  // namespace

KnowledgeReply knowledge_reply(std::string_view authorization, std::string_view body) {
  // substr clamps to the view's length, so an empty or shorter value is refused here and does not
  // throw.
  if (authorization.substr(0, 6) != "Bearer") return refuse(401, "a bearer key is required");
  const auto request = support::parse_json_bounded(body).value_or(nlohmann::json());
  if (!request.is_object() || !request.contains("query") || !request["query"].is_string()) {
    return refuse(400, "the body must be a JSON object with a text \"query\"");
  }
  const std::string query = request["query"].get<std::string>();
  std::uint64_t wanted = kResults;
  // A max_results not held as an unsigned number, such as -1 or "2", leaves three results. 9 is
  // cut to three, and 0 gives an empty list.
  if (const auto it = request.find("max_results"); it != request.end() && it->is_number_unsigned()) {
    wanted = std::min<std::uint64_t>(kResults, it->get<std::uint64_t>());
  }
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (std::uint64_t i = 1; i <= wanted; ++i) {
    nlohmann::ordered_json item;
    item["chunk_id"] = fmt::format("kb-{}", i);
    item["text"] = fmt::format("Stand-in knowledge {} about: {}", i, query);
    item["snippet"] = fmt::format("stand-in {}", i);
    // Scores fall with the rank: 0.9, 0.8, 0.7.
    item["score"] = 1.0 - 0.1 * static_cast<double>(i);
    item["category_label"] = "general";
    item["citation_label"] = fmt::format("[{}]", i);
    results.push_back(std::move(item));
  }
  nlohmann::ordered_json answer;
  answer["query"] = query;
  answer["mode"] = request.value("mode", std::string("progressive"));
  answer["sub_questions"] = nlohmann::ordered_json::array({{{"question", query}, {"results", std::move(results)}}});
  return KnowledgeReply{200, answer.dump()};
}

}  // namespace gateway
