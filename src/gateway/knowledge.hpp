#pragma once

#include <string>
#include <string_view>

// The stand-in's knowledge service: a fixed, recognisable answer to a
// knowledge question, in the shape the hosted service answers, so the
// knowledge tool and the knowledge commands can be tried without it.
namespace gateway {

inline constexpr std::string_view kKnowledgePath = "/v1/knowledge/query";

struct KnowledgeReply {
  int status = 200;
  std::string body;  // JSON
};

/// 401 without a bearer Authorization value, 400 when the body is not an
/// object with a text "query"; else 200 with one sub-question whose results
/// (three, or fewer when "max_results" asks for fewer) name the question.
KnowledgeReply knowledge_reply(std::string_view authorization, std::string_view body);

}  // namespace gateway
