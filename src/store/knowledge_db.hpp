#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

// The learning database `knowledge.db`: the answer cache of the knowledge
// command (with a Markdown copy of every cached answer beside it), the log of
// knowledge queries, free-text feedback, the read-only stores of rated
// feedback, insights and mistakes that shape later answers, the connected
// apps and the provider credentials that start-up exports. Each user opens a
// handle for one command and drops it; other processes sharing the file wait
// for each other's writes up to five seconds.
namespace learning {

/// Its display text is `message`.
struct Error {
  std::string message;
  /// SQLite's extended result code when SQLite failed, else 0.
  int sqlite_code = 0;
};

template <typename T>
using Result = tl::expected<T, Error>;

struct CachedResult {
  std::string query_hash;
  std::string query_text;
  std::string intent;
  std::string response_json;
  std::string answer_text;
  std::string file_path;
  std::int32_t hit_count = 0;
  std::string created_at;
  std::optional<std::string> expires_at;
};

struct Learning {
  std::int64_t id = 0;
  std::string category;
  std::string intent;
  std::string insight;
  double confidence = 0;
  std::int32_t use_count = 0;
  std::int64_t source_query_id = 0;
  std::string created_at;
};

struct WrongLearning {
  std::int64_t id = 0;
  std::string category;
  std::string intent;
  std::string mistake;
  std::string correction;
  std::int64_t source_query_id = 0;
  std::string created_at;
};

struct GeneralFeedback {
  std::int64_t id = 0;
  std::string feedback_text;
  std::string context_type;
  std::string context_query;
  std::string context_response;
  std::string rating;
  std::string created_at;
};

struct ConnectedApp {
  std::int64_t id = 0;
  std::string app_name;
  std::string status;
  std::string composio_entity_id;
  std::string connected_at;
  std::string updated_at;
};

struct AppTool {
  std::int64_t id = 0;
  std::string app_name;
  std::string tool_name;
  std::string description;
  bool enabled = true;
};

struct DbStats {
  std::int64_t total_queries = 0;
  std::int64_t total_learnings = 0;
  std::int64_t total_mistakes = 0;
  std::int64_t positive_feedback = 0;
  std::int64_t negative_feedback = 0;
};

/// "Knowledge DB: {} queries, {} learnings, {} mistakes, {} 👍 / {} 👎".
std::string stats_text(const DbStats& stats);

/// A saved provider key, decrypted.
struct SavedCredential {
  std::string provider_name;
  std::string env_var;
  std::string api_key;
};

/// Whole seconds since the epoch as "YYYY-MM-DD HH:MM:SS" (UTC); negative
/// counts as 0. The shape SQLite's datetime('now') gives, so text order is
/// time order.
std::string time_text(std::int64_t seconds);

/// `time_text` of the system clock.
std::string chrono_now_str();

/// SipHash-1-3 of `data` under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

/// The cache key of a question: SipHash-1-3 (zero key) of the trimmed,
/// lower-cased text followed by the byte 0xFF, as 16 lower-case hex digits.
/// Questions differing only in case or surrounding white space share it.
std::string normalize_query_hash(std::string_view query);

/// `<home>/.tarvik` with home USERPROFILE, else HOME; the relative `.tarvik`
/// when neither is usable.
std::filesystem::path default_base_dir();

struct OpenOptions {
  /// Where `knowledge.db` and the `knowledge` folder of answer copies live;
  /// empty: `default_base_dir()`.
  std::filesystem::path base_dir;
  /// Seconds since the epoch for expiry checks; unset: the system clock.
  std::function<std::int64_t()> clock;
};

/// One connection, used by one thread at a time.
class LearningDb {
 public:
  /// Creates the base folder (0700) and the database file (0600) when
  /// missing, the schema, and encrypts any credential stored in clear text.
  static Result<LearningDb> open(const OpenOptions& options = {});

  LearningDb(LearningDb&&) noexcept;
  LearningDb& operator=(LearningDb&&) noexcept;
  ~LearningDb();

  const std::filesystem::path& base_dir() const;
  std::filesystem::path path() const;

  /// Stores an answer (and its Markdown copy); `ttl_days` <= 0 never
  /// expires. An existing row keeps its question, intent, creation and
  /// expiry, takes the new answer and counts one more hit.
  Result<void> cache_store(std::string_view query_hash, std::string_view query_text, std::string_view intent,
                           std::string_view response_json, std::string_view answer_text, std::int64_t ttl_days);
  /// The row with its hit count from before this look-up, which adds one.
  /// An expired row is deleted and reported as none.
  Result<std::optional<CachedResult>> cache_lookup(std::string_view query_hash);

  Result<std::int64_t> record_query(std::string_view query, std::string_view intent, std::int32_t results_count,
                                    std::string_view response_preview, std::string_view session_id);

  Result<std::vector<AppTool>> list_app_tools(std::string_view app_name);
  Result<std::optional<ConnectedApp>> get_connected_app(std::string_view app_name);
  Result<std::vector<ConnectedApp>> list_connected_apps();
  Result<std::int64_t> save_connected_app(std::string_view app_name, std::string_view status,
                                          std::optional<std::string_view> entity_id);
  /// Deletes the app's tools too; true when an app row went.
  Result<bool> remove_connected_app(std::string_view app_name);

  Result<std::int64_t> save_general_feedback(std::string_view feedback_text, std::string_view context_type,
                                             std::optional<std::string_view> context_query,
                                             std::optional<std::string_view> context_response,
                                             std::string_view rating);
  Result<std::int64_t> general_feedback_count();
  /// Newest first: rows whose comment or question contains the trimmed,
  /// lower-cased query (its % and _ stay wildcards).
  Result<std::vector<GeneralFeedback>> load_relevant_feedback(std::string_view query, std::int64_t limit);

  Result<std::vector<Learning>> get_learnings_for_intent(std::string_view intent, std::int64_t limit);
  Result<std::vector<WrongLearning>> get_wrong_learnings_for_intent(std::string_view intent, std::int64_t limit);
  Result<std::vector<Learning>> get_top_learnings(std::int64_t limit);
  /// The past learnings and mistakes of the intent as prompt blocks, else
  /// the best learnings of any intent; a read that fails adds nothing.
  std::string build_learning_context(std::string_view intent);

  Result<DbStats> stats();

  /// Newest first, keys decrypted; one that can't be decrypted fails all.
  Result<std::vector<SavedCredential>> load_all_credentials();

 private:
  struct State;
  explicit LearningDb(std::unique_ptr<State> state);
  Result<void> migrate_encrypted_credentials();
  std::unique_ptr<State> state_;
};

/// Start-up: exports each key saved in the learning database into its
/// variable unless that variable already holds a value (the newest row of a
/// variable wins; empty keys are skipped). Returns how many were set; a
/// database that can't be opened or read exports nothing.
std::size_t export_saved_credentials(const OpenOptions& options = {});

}  // namespace learning
