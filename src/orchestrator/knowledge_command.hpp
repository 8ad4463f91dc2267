#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/session.hpp"
#include "store/knowledge_db.hpp"

// The /knowledge and /feedback commands of the orchestrator, apart from the
// dispatcher that recognises their names: each takes the argument text
// (none when nothing follows the name), opens the learning database for the
// one invocation and says what it has to say through `CommandIo`, in order.
namespace orchestrator::knowledge {

/// One system message: level "info", "warning" or "error".
struct Reply {
  std::string level;
  std::string content;
};

struct CommandIo {
  /// Sent as the command goes, so "Searching…" shows before the wait.
  std::function<void(Reply)> reply;
  /// One diagnostic line for standard error, without its line break.
  std::function<void(std::string)> diagnostic;
};

/// Opens the learning database for one invocation.
using OpenDb = std::function<learning::Result<learning::LearningDb>()>;

/// The user's own `knowledge.db`.
OpenDb user_learning_db();

/// The knowledge service as the command sees it.
struct KnowledgeService {
  /// First set of TARVIK_API_KEY, TARVIK_AUTH_TOKEN, QX_API_KEY (even empty).
  std::optional<std::string> key;
  /// TARVIK_KB_URL as set (even empty); none: the hosted service.
  std::optional<std::string> url;
  std::chrono::milliseconds timeout{60'000};
};

/// The service settings from the environment.
KnowledgeService knowledge_service_from_env();

/// /knowledge: usage text without a question; otherwise the cached answer,
/// or the service's, or local learnings alone, folded into the expert's
/// prompt. Returns the prompt for the primary agent, none when it is not to
/// be asked.
std::optional<std::string> run_knowledge_command(const std::optional<std::string>& args, const OpenDb& open_db,
                                                 const KnowledgeService& service, const CommandIo& io);

/// The text blocks of the session's last assistant message joined with
/// "\n", cut to its first 500 bytes at a character boundary; none when there
/// is no such message or its text is empty.
std::optional<std::string> last_assistant_text(const runtime::Session& session);

/// /feedback: usage text without argument text; otherwise a general-feedback
/// row with the optional rating word, the comment and `last_answer`.
void run_feedback_command(const std::optional<std::string>& args, const std::optional<std::string>& last_answer,
                          const OpenDb& open_db, const CommandIo& io);

}  // namespace orchestrator::knowledge
