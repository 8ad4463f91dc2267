/*
 * Answers a knowledge question in falling order of preference: a cached answer, the remote
 * service, then what the local learning database holds. The question is classified once, and that
 * intent picks the expert, the learnings and the label stored with the query. Every path that
 * yields a prompt ends in build_synthesis_prompt. Feedback takes the other route: an optional
 * rating word is split off and the comment is saved with the last answer. For questions the
 * database is optional, and its failures cost context or caching, not the prompt.
 */
#include "orchestrator/knowledge_command.hpp"

#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "config/service_settings.hpp"
#include "exec/knowledge.hpp"
#include "orchestrator/intent.hpp"
#include "support/utf8.hpp"

namespace orchestrator::knowledge {

namespace {

constexpr std::string_view kUserAgent = "tarvik-cli/2.0";
constexpr std::size_t kPreviewBytes = 200;
constexpr std::size_t kAnswerBytes = 500;
constexpr std::int64_t kCacheDays = 7;

// Calling an empty std::function throws, so the check lets a caller leave the callback unset; the
// message is then dropped.
void say(const CommandIo& io, std::string_view level, std::string content) {
  if (io.reply) io.reply(Reply{std::string(level), std::move(content)});
}

void diagnose(const CommandIo& io, std::string line) {
  if (io.diagnostic) io.diagnostic(std::move(line));
}

// Folds a missing opener and a failed open into nullopt, which callers treat as working without a
// database. The error text is lost here, so run_feedback_command opens the database itself when it
// has a comment to save.
std::optional<learning::LearningDb> try_open(const OpenDb& open_db) {
  if (!open_db) return std::nullopt;
  auto db = open_db();
  if (!db) return std::nullopt;
  return std::move(*db);
}

// A load error and an empty result both give "", so the prompt never carries an empty
// user-feedback block. A row rated positive with the text "clear steps" becomes "- [positive]
// clear steps".
std::string feedback_block(learning::LearningDb* db, std::string_view query) {
  if (db == nullptr) return "";
  auto rows = db->load_relevant_feedback(query, 5);
  if (!rows || rows->empty()) return "";
  std::string out = "\n<user-feedback>\n";
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (i > 0) out += "\n";
    out += "- [" + (*rows)[i].rating + "] " + (*rows)[i].feedback_text;
  }
  out += "\n</user-feedback>\n";
  return out;
}

std::string context_text(learning::LearningDb* db, Intent intent, std::string_view query) {
  std::string out = db != nullptr ? db->build_learning_context(label(intent)) : std::string();
  return out + feedback_block(db, query);
}

std::string usage_text(learning::LearningDb* db) {
  std::string tail;
  if (db != nullptr) {
    if (auto stats = db->stats()) tail = "\n\nLocal DB: " + learning::stats_text(*stats);
  }
  return "Tarvik Knowledge Base\n\n"
         "Usage: /knowledge <query>\n"
         "Example: /knowledge how to create Meta Ads strategy for D2C\n\n"
         "Searches the hosted knowledge base for expert strategies and actionable guidance.\n"
         "Results are cached locally for instant replay on repeat queries.\n"
         "Requires TARVIK_API_KEY for remote queries." +
         tail;
}

constexpr std::string_view kKeyNotice =
    "TARVIK_API_KEY not set.\n\n"
    "Set your key to access the knowledge base:\n"
    "  export TARVIK_API_KEY=your-key-here\n\n"
    "Get your key at: https://tarvik.dev/account/keys";

struct Rating {
  std::string_view prefix;
  std::string_view stored;
  std::string_view suffix;
};

// The trailing blank makes each prefix a whole word: "fix the total" is a correction, while "fixed
// it" and a bare "good" stay neutral comments. Case counts. No prefix begins another, so the order
// of the rows does not matter.
constexpr std::array<Rating, 6> kRatings{{
    {"positive ", "positive", " (positive)"},
    {"good ", "positive", " (positive)"},
    {"negative ", "negative", " (negative)"},
    {"bad ", "negative", " (negative)"},
    {"correction ", "correction", " (correction)"},
    {"fix ", "correction", " (correction)"},
}};

std::string feedback_usage(learning::LearningDb* db) {
  std::string tail;
  if (db != nullptr) {
    if (auto count = db->general_feedback_count()) tail = fmt::format("\n\nFeedback entries saved: {}", *count);
  }
  return "Usage: /feedback [rating] <your comment>\n\n"
         "Ratings (optional prefix):\n"
         "- positive / good — mark the response as helpful\n"
         "- negative / bad — mark as unhelpful\n"
         "- correction / fix — provide a correction\n\n"
         "Examples:\n"
         "- /feedback positive this was exactly what I needed\n"
         "- /feedback negative too vague, needs specific numbers\n"
         "- /feedback fix the correct ROI formula is revenue/cost\n"
         "- /feedback the answer was good but missed pricing info\n\n"
         "Feedback is saved locally and used to improve future responses." +
         tail;
}

}  // namespace

OpenDb user_learning_db() {
  return [] { return learning::LearningDb::open(); };
}

KnowledgeService knowledge_service_from_env() {
  auto settings = runtime::knowledge_query_settings();
  return KnowledgeService{std::move(settings.key), std::move(settings.url), std::chrono::milliseconds{60'000}};
}

std::optional<std::string> run_knowledge_command(const std::optional<std::string>& args, const OpenDb& open_db,
                                                 const KnowledgeService& service, const CommandIo& io) {
  // db points into opened, so opened has to stay alive until the function returns.
  auto opened = try_open(open_db);
  learning::LearningDb* db = opened ? &*opened : nullptr;
  if (!args) {
    say(io, "info", usage_text(db));
    return std::nullopt;
  }
  const std::string& query = *args;
  const Intent intent = classify(query);
  const Expert expert = expert_for(intent);
  const std::string hash = learning::normalize_query_hash(query);

  std::optional<learning::CachedResult> cached;
  if (db != nullptr) {
    // A failed lookup leaves cached empty just as a miss does, and the question goes on to the
    // service.
    if (auto hit = db->cache_lookup(hash)) cached = std::move(*hit);
  }
  // Comes before the key check, so a cached question can be replayed without a key. The count
  // shown includes this replay: a stored hit_count of 2 reads as 3 hits.
  if (cached) {
    say(io, "info", fmt::format("Knowledge (cached, {} hits): \"{}\"", std::int64_t{cached->hit_count} + 1, query));
    const std::string context = context_text(db, intent, query);
    std::string prompt = build_synthesis_prompt(expert, query, cached->response_json, context);
    // Logged with 0 and "(cached)" where a fresh answer logs 1 and a preview. A failed log entry
    // is ignored because the prompt is already built.
    if (db != nullptr) (void)db->record_query(query, label(intent), 0, "(cached)", "");
    return prompt;
  }

  if (!service.key) {
    // Only learnings for the intent count here, not feedback rows. Without them the user gets the
    // key notice and the agent is not asked.
    const std::string learnings = db != nullptr ? db->build_learning_context(label(intent)) : std::string();
    if (learnings.empty()) {
      say(io, "warning", std::string(kKeyNotice));
      return std::nullopt;
    }
    say(io, "warning", "No API key set. Using local learnings only...");
    return build_synthesis_prompt(expert, query, "", learnings);
  }

  tools::KnowledgeQuery request;
  request.endpoint = service.url.value_or(std::string(tools::kDefaultKnowledgeUrl));
  request.key = *service.key;
  request.query = query;
  request.max_results = expert.max_results;
  request.user_agent = std::string(kUserAgent);
  request.timeout = service.timeout;
  say(io, "info", fmt::format("Searching knowledge base: \"{}\" [intent: {}]", query, label(intent)));
  // Read before the request because the success and the fallback prompt both need it, and before
  // this question is itself recorded.
  const std::string context = context_text(db, intent, query);
  const auto answer = tools::post_knowledge_query(request);
  // Any 2xx status counts as an answer, even with an empty body; a 301 or a failed request goes on
  // to the warnings below.
  if (answer && answer->status >= 200 && answer->status <= 299) {
    // Read as text: a stray byte that is not UTF-8 must not make the prompt
    // unsendable (the model request is JSON).
    const std::string body = support::utf8_lossy(answer->body);
    if (db != nullptr) {
      (void)db->cache_store(hash, query, label(intent), body, "", kCacheDays);
      (void)db->record_query(query, label(intent), 1, support::utf8_prefix(body, kPreviewBytes), "");
    }
    return build_synthesis_prompt(expert, query, body, context);
  }
  // A 503 changes only the wording. Neither branch caches or records anything, so asking again
  // tries the service again.
  if (answer && answer->status == 503) {
    say(io, "warning", "Knowledge base is not yet available. Falling back to AI...");
  } else {
    say(io, "warning", "KB unavailable. Falling back to AI with learnings...");
  }
  return build_synthesis_prompt(expert, query, "", context);
}

// Walks back from the newest message and stops at the first assistant one. If that one holds no
// text, the result is none; older answers are not searched.
std::optional<std::string> last_assistant_text(const runtime::Session& session) {
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (it->role != runtime::MessageRole::Assistant) continue;
    std::string text;
    bool first = true;
    for (const auto& block : it->blocks) {
      const auto* part = std::get_if<runtime::TextBlock>(&block);
      if (part == nullptr) continue;
      // Tests a flag rather than text.empty(), so an empty first block still counts: "" and "a"
      // join to "\na".
      if (!first) text += "\n";
      text += part->text;
      first = false;
    }
    if (text.empty()) return std::nullopt;
    return std::string(support::utf8_prefix(text, kAnswerBytes));
  }
  return std::nullopt;
}

void run_feedback_command(const std::optional<std::string>& args, const std::optional<std::string>& last_answer,
                          const OpenDb& open_db, const CommandIo& io) {
  if (!args) {
    auto opened = try_open(open_db);
    say(io, "info", feedback_usage(opened ? &*opened : nullptr));
    return;
  }
  std::string_view stored = "neutral";
  std::string_view suffix;
  std::string comment = *args;
  for (const Rating& rating : kRatings) {
    // substr clamps the length, so text shorter than the prefix compares unequal instead of
    // throwing.
    if (std::string_view(*args).substr(0, rating.prefix.size()) != rating.prefix) continue;
    stored = rating.stored;
    suffix = rating.suffix;
    // Trimmed only after a rating word; otherwise the argument text is stored as given. "bad   too
    // vague" is saved as negative with "too vague".
    comment = std::string(support::trim_unicode(std::string_view(*args).substr(rating.prefix.size())));
    break;
  }

  if (!open_db) return;
  auto db = open_db();
  if (!db) {
    diagnose(io, "[feedback] Failed to open DB: " + db.error().message);
    say(io, "warning",
        fmt::format("Feedback recorded (in-memory only — DB unavailable: {}).\n\n\"{}\"", db.error().message, comment));
    return;
  }
  auto id = db->save_general_feedback(comment, "response", std::nullopt, last_answer, stored);
  if (!id) {
    diagnose(io, "[feedback] Failed to save: " + id.error().message);
    say(io, "warning", "Feedback noted but could not be saved to database: " + id.error().message);
    return;
  }
  // The row is already saved, so a failed count shows 0 instead of turning the reply into an
  // error.
  const std::int64_t total = db->general_feedback_count().value_or(0);
  say(io, "info",
      fmt::format("Feedback recorded{}. Thank you!\n\n\"{}\"\n\nTotal feedback entries: {}. This helps improve future "
                  "responses.",
                  suffix, comment, total));
  diagnose(io, fmt::format("[feedback] Saved feedback #{}: {} — {}", *id, stored, comment));
}

}  // namespace orchestrator::knowledge
