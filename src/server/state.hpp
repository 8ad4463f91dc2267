#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/events.hpp"
#include "server/limits.hpp"
#include "server/sessions.hpp"
#include "store/server_store.hpp"
#include "support/sync.hpp"

// The server's shared state: the store, each session's event channel, and
// what is known in memory about running turns. One AppState is shared by
// every request and every turn; everything in it is safe to use from any
// thread.
namespace server {

/// An event as a channel carries it: framed once when published, so a
/// thousand streams of one session don't each write the same JSON.
struct PublishedEvent {
  SessionEvent event;
  std::optional<std::string> frame;  // none when the data can't be written
};
using EventPtr = std::shared_ptr<const PublishedEvent>;

/// Told that a stream's channel has something new (an event, or its end),
/// so a reader that never waits on the channel knows to read it. Called on
/// the publisher's thread: it must only take note.
class EventWatcher {
 public:
  virtual void wake() = 0;

 protected:
  ~EventWatcher() = default;
};

/// What the event streams of a session read: the channel's events in
/// order, as they are published, held until every stream has read them.
/// Each stream reads from a place of its own, so what lies past its place
/// is its send queue, shared with the session's other streams rather than
/// copied; publishing costs the same however many streams there are. A
/// stream whose client fails to take its writes and lets more than its
/// bound wait is cut off (it leaves the log and its client sees the stream
/// closed), never skipped ahead: a reader that keeps up gets every event.
class StreamLog {
 public:
  /// One stream's place in the log; only the log reads or changes it.
  struct Reader {
    std::uint64_t cursor = 0;          // the next event it reads
    std::uint64_t snapshot_from = 0;   // messages before this are in its snapshot
    // The flags and `taken` are also read without the log's lock, by the
    // stream's own transport; they change under it, but for `sending`,
    // which its transport clears.
    std::atomic<bool> sending{false};  // what it last read is not written yet
    std::chrono::steady_clock::time_point sending_since;
    std::atomic<bool> cut{false};
    std::atomic<std::uint64_t> taken{0};  // bytes of the log before `cursor`
    std::weak_ptr<EventWatcher> watcher;
  };
  struct Read {
    std::vector<std::shared_ptr<const std::string>> frames;  // appended to
    bool closed = false;  // closed, and the reader has everything
    bool cut = false;     // the reader fell too far behind and was let go
  };

  explicit StreamLog(StreamBounds bounds = {}) : bounds_(bounds) {}

  /// A new reader, placed at the next event published; `watcher` is woken
  /// when the reader waits and something comes, and when it is cut off.
  std::shared_ptr<Reader> join(std::weak_ptr<EventWatcher> watcher);
  void leave(Reader& reader);
  /// A message event published from here on may not be in a snapshot read
  /// from now on; the earlier ones since the reader joined are (messages
  /// are stored before they are published), so the reader skips them.
  void snapshot_from_here(Reader& reader);
  /// Frames from the reader's place on, up to about `max_bytes` (at least
  /// one when `out.frames` is empty), advancing it. When `out.frames` ends
  /// up holding anything, the reader is sending until `written`. When it
  /// holds nothing and the log is open, the reader's watcher (when `wait`)
  /// is woken once, when the next event or the end comes.
  void read(Reader& reader, std::size_t max_bytes, bool wait, Read& out);
  /// What the reader last read has gone to its client.
  void written(Reader& reader);
  bool cut(const Reader& reader) const;
  /// Frame bytes past the reader's place.
  std::size_t backlog(const Reader& reader) const;
  /// Events without a frame are left out.
  void append(const EventPtr& event);
  void close();
  std::size_t readers() const { return readers_.load(); }
  /// Frame bytes the log holds.
  std::size_t held_bytes() const;
  /// Called once, on the joining thread, right after the next reader joins:
  /// lets a test publish at that moment.
  void on_next_join(std::function<void()> hook);

 private:
  struct Entry {
    EventPtr event;
    std::uint64_t offset;  // bytes appended before it
  };
  std::uint64_t offset_of(std::uint64_t number) const;
  // Cuts off the readers that fell too far behind and drops what every
  // reader has read; the watchers to wake go to `cut_off`.
  void prune(std::vector<std::weak_ptr<EventWatcher>>& cut_off);

  const StreamBounds bounds_;
  std::atomic<std::size_t> readers_{0};  // changed under mu_, read without
  mutable std::mutex mu_;  // everything below
  std::deque<Entry> events_;
  std::uint64_t first_ = 0;   // the number of events_.front()
  std::atomic<std::uint64_t> total_{0};  // bytes ever appended
  std::uint64_t prune_at_ = 0;  // held bytes at which to look again
  bool closed_ = false;
  std::vector<std::shared_ptr<Reader>> joined_;
  std::vector<std::weak_ptr<EventWatcher>> waiting_;
  std::function<void()> join_hook_;
};

/// One session's broadcast: 128 events held for receivers that are behind;
/// a receiver further behind skips to the oldest still held. Event streams
/// read the channel's stream log instead. Publishing never waits. The
/// channel closes when the last holder lets it go.
class EventChannel {
 public:
  static constexpr std::size_t kCapacity = 128;
  explicit EventChannel(StreamBounds bounds = {})
      : broadcast_(kCapacity), streams_(std::make_shared<StreamLog>(bounds)) {}
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  /// How many receivers and streams will see it; 0 (dropped) when nobody
  /// listens.
  std::size_t publish(SessionEvent event);
  support::BroadcastReceiver<EventPtr> subscribe() { return broadcast_.subscribe(); }
  /// What event streams read; a stream joins it to be counted.
  std::shared_ptr<StreamLog> stream_log() const { return streams_; }
  /// Receivers and streams.
  std::size_t receiver_count() const { return broadcast_.receiver_count() + streams_->readers(); }
  /// Ends every receiver and stream once it has read what is held.
  void close();

 private:
  support::Broadcast<EventPtr> broadcast_;
  std::shared_ptr<StreamLog> streams_;
};
using EventSender = std::shared_ptr<EventChannel>;

/// A question a running turn asked the user, waiting for its answer. The
/// answer is taken only from the question's own session and user.
struct PendingQuestion {
  std::string session_id;
  std::string user_id;
  std::shared_ptr<support::OneShotSender<std::string>> answer;
};

class AppState {
 public:
  /// `stream_bounds` are those of every session's stream log.
  explicit AppState(server_store::ServerStore store, StreamBounds stream_bounds = {});

  const server_store::ServerStore& store() const { return shared_->store; }
  std::chrono::steady_clock::time_point started_at() const { return shared_->started_at; }

  /// The session's channel, created when it has none.
  EventSender broadcaster_for(std::string_view session_id) const;
  /// Drops the map's sender of the session (streams end once running work
  /// lets go of its copies).
  void remove_broadcaster(std::string_view session_id) const;
  /// Drops the map's sender of a session whose turn has ended: not while the
  /// session runs or anything but the map holds the channel. Whoever took
  /// the channel (a turn admitted as the last one ended) keeps publishing
  /// where new streams join; deciding and dropping are one step with
  /// `broadcaster_for`, so no turn takes the channel in between.
  void drop_idle_broadcaster(std::string_view session_id) const;
  /// Removes channels of sessions that don't run, have no receiver and
  /// that nothing but the map holds; the number removed and the number left.
  std::pair<std::size_t, std::size_t> sweep_broadcasters() const;
  /// Closes every channel, so streams end: for shutting down.
  void close_all_broadcasters() const;

  bool is_running(std::string_view session_id) const;
  /// Marks the session running for the turn `owner` names; false when it
  /// was running already.
  bool mark_running(std::string_view session_id, std::uint64_t owner = 0) const;
  /// Clears the mark whoever holds it (a cancel, a delete).
  void clear_session_running(std::string_view session_id) const;
  /// Clears the mark only while `owner` holds it: a turn that ends after a
  /// cancel leaves a newer turn's mark alone.
  void release_running(std::string_view session_id, std::uint64_t owner) const;
  /// Whether the turn `owner` names still holds the session's mark.
  bool holds_running(std::string_view session_id, std::uint64_t owner) const;

  /// Repairs a stored "running" status that no live turn backs: "interrupted"
  /// when the last message is the user's, else "failed"; stored so. A
  /// session whose turn runs reads "running", whatever its row says (a skill
  /// run stores its row only when it ends).
  server_store::Result<SessionRecord> reconcile_session(SessionRecord record) const;
  /// Stores `status` over a row still stored as "running" that no turn
  /// holds, and says whether it did. No turn can take the session between
  /// the check and the write.
  server_store::Result<bool> settle_stale_running(std::string_view user_id, std::string_view session_id,
                                                  std::string_view status) const;

  void mark_cancelled(std::string_view session_id) const;
  bool is_cancelled(std::string_view session_id) const;
  void clear_cancelled(std::string_view session_id) const;

  void set_permission_mode(std::string_view session_id, std::string mode) const;
  std::optional<std::string> permission_mode(std::string_view session_id) const;

  /// The cancel token of the session's running turn task, replacing any;
  /// gives the number that names this entry to `forget_turn`.
  std::uint64_t register_turn(std::string_view session_id, support::CancelFlag cancel) const;
  /// As above, under the number `entry` (from support::next_id).
  void register_turn(std::string_view session_id, support::CancelFlag cancel, std::uint64_t entry) const;
  /// How to take the entry's task out of the turn queue while it waits
  /// there, used by the aborts below; called at once when the entry has
  /// been aborted already.
  void set_turn_withdraw(std::string_view session_id, std::uint64_t entry, std::function<void()> withdraw) const;
  /// Removes the session's turn task and cancels it, taking it out of the
  /// turn queue when it has not started; whether there was one.
  bool abort_turn(std::string_view session_id) const;
  /// Cancels every running turn task, for shutdown: a turn waiting on a
  /// question nobody will answer must not hold the server's stop.
  void abort_all_turns() const;
  /// Removes the entry only while it is still the one `register_turn` gave
  /// `entry` for: a task that ends late (aborted, then a newer turn admitted)
  /// leaves the newer turn's entry alone.
  void forget_turn(std::string_view session_id, std::uint64_t entry) const;

  /// Registers a question under `request_id`.
  void add_question(std::string request_id, PendingQuestion question) const;
  /// Takes the question when it belongs to `session_id` and `user_id`; a
  /// question of another session or user stays where it is.
  std::optional<PendingQuestion> take_question(std::string_view request_id, std::string_view session_id,
                                               std::string_view user_id) const;
  void remove_question(std::string_view request_id) const;

  /// The snapshot frame of a session's stored state: the one built for
  /// `version` while a stream still has it to send or for `keep` after it
  /// was built, else what `build` makes now (none is a failure, not kept).
  /// A thousand streams opened on one large session hold one copy, and the
  /// session is read and framed once, not once per stream; concurrent
  /// callers for one session wait for one build.
  std::shared_ptr<const std::string> shared_snapshot(
      std::string_view session_id, std::string_view version,
      const std::function<std::shared_ptr<const std::string>()>& build,
      std::chrono::milliseconds keep = kSnapshotReuse) const;

  /// A session's answer to a plain read of it (`GET /sessions/{id}`) for
  /// its stored state, kept and shared as the snapshot above: answers its
  /// clients have not taken yet hold one copy between them, not one each.
  std::shared_ptr<const std::string> shared_answer(
      std::string_view session_id, std::string_view version,
      const std::function<std::shared_ptr<const std::string>()>& build,
      std::chrono::milliseconds keep = kSnapshotReuse) const;
  /// Snapshots and answers built so far by the two above.
  std::uint64_t shared_builds() const;

  /// Called once, on the reading thread, right after the next event stream
  /// has read the snapshot it starts with: lets a test publish at that
  /// moment.
  void on_next_snapshot_read(std::function<void()> hook) const;
  /// Runs (and clears) that hook; the events route calls it.
  void snapshot_read() const;

  /// Where a run stands between its session being stored and a worker
  /// taking it: about to be marked running, registered (its cancel can be
  /// reached), and queued (before its queue ticket is known here).
  enum class RunStep { kClaiming, kClaimed, kQueued };
  /// Called on the request's thread at each of those steps of every run
  /// from now on (none clears it): lets a test cancel at that moment.
  void on_run_step(std::function<void(RunStep, std::string_view session_id)> hook) const;

  void add_env_provider(std::string provider) const;
  void remove_env_provider(std::string_view provider) const;
  bool is_env_provider(std::string_view provider) const;

 private:
  struct Shared {
    Shared(server_store::ServerStore s, StreamBounds bounds) : store(std::move(s)), stream_bounds(bounds) {}
    server_store::ServerStore store;
    const StreamBounds stream_bounds;
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
    // Lock order where both are held: running before broadcasters. Held
    // shared across a repair of a stale row, so no turn starts meanwhile.
    mutable std::shared_mutex running_mu;
    std::map<std::string, std::uint64_t, std::less<>> running;  // session id to the turn holding it
    mutable std::shared_mutex broadcasters_mu;
    std::map<std::string, EventSender, std::less<>> broadcasters;
    mutable std::mutex mu;  // the small maps below, held for one operation
    std::set<std::string, std::less<>> cancelled;
    std::map<std::string, std::string, std::less<>> permission_modes;
    struct TurnTask {
      std::uint64_t entry = 0;
      support::CancelFlag cancel;
      std::function<void()> withdraw;
    };
    std::map<std::string, TurnTask, std::less<>> turn_tasks;
    std::map<std::string, PendingQuestion, std::less<>> questions;
    std::set<std::string, std::less<>> env_providers;
    std::function<void()> snapshot_read_hook;
    std::function<void(RunStep, std::string_view)> run_step_hook;
    struct Snapshot;
    std::mutex snapshots_mu;  // the map only, never across a build
    std::map<std::string, std::shared_ptr<Snapshot>, std::less<>> snapshots;
    std::size_t snapshots_pruned_size = 0;
    std::chrono::steady_clock::time_point snapshots_expired_at;
    std::atomic<std::uint64_t> shared_builds{0};
  };
  void run_step(RunStep step, std::string_view session_id) const;
  std::shared_ptr<const std::string> shared_copy(std::string key, std::string_view version,
                                                 const std::function<std::shared_ptr<const std::string>()>& build,
                                                 std::chrono::milliseconds keep) const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace server
