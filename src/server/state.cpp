#include "server/state.hpp"

#include <algorithm>
#include <vector>

namespace server {

std::shared_ptr<StreamLog::Reader> StreamLog::join(std::weak_ptr<EventWatcher> watcher) {
  auto reader = std::make_shared<Reader>();
  reader->watcher = std::move(watcher);
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    reader->cursor = first_ + events_.size();
    reader->snapshot_from = reader->cursor;
    reader->taken = total_.load();
    joined_.push_back(reader);
    ++readers_;
    hook.swap(join_hook_);
  }
  if (hook) hook();
  return reader;
}

void StreamLog::leave(Reader& reader) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(joined_.begin(), joined_.end(), [&](const auto& r) { return r.get() == &reader; });
  if (it == joined_.end()) return;  // cut off already
  *it = std::move(joined_.back());
  joined_.pop_back();
  if (--readers_ > 0) return;
  // A stream that joins later starts after these: nobody will read them.
  first_ += events_.size();
  events_.clear();
  prune_at_ = 0;
}

void StreamLog::snapshot_from_here(Reader& reader) {
  std::lock_guard lock(mu_);
  reader.snapshot_from = first_ + events_.size();
}

std::uint64_t StreamLog::offset_of(std::uint64_t number) const {
  const std::uint64_t end = first_ + events_.size();
  if (number >= end) return total_;
  return events_[static_cast<std::size_t>(number - first_)].offset;
}

void StreamLog::read(Reader& reader, std::size_t max_bytes, bool wait, Read& out) {
  std::lock_guard lock(mu_);
  if (reader.cut) {
    out.cut = true;
    return;
  }
  const std::uint64_t end = first_ + events_.size();
  std::size_t bytes = 0;
  for (; reader.cursor < end && (out.frames.empty() || bytes < max_bytes); ++reader.cursor) {
    const EventPtr& event = events_[static_cast<std::size_t>(reader.cursor - first_)].event;
    // Published after the reader joined but before its snapshot was read,
    // so stored before it was read: the snapshot has it already.
    if (reader.cursor < reader.snapshot_from && std::holds_alternative<MessageEvent>(event->event.body)) continue;
    bytes += event->frame->size();
    // Shares the frame every stream of the session sends.
    out.frames.emplace_back(event, &*event->frame);
  }
  reader.taken = offset_of(reader.cursor);
  out.closed = closed_ && reader.cursor == end;
  if (!out.frames.empty()) {
    if (!reader.sending) reader.sending_since = std::chrono::steady_clock::now();
    reader.sending = true;
  } else if (!closed_ && wait) {
    waiting_.push_back(reader.watcher);
  }
}

// These three are asked by a stream's transport at every write, so they
// take no lock: a thousand streams of one session would queue on it.
void StreamLog::written(Reader& reader) { reader.sending = false; }

bool StreamLog::cut(const Reader& reader) const { return reader.cut; }

std::size_t StreamLog::backlog(const Reader& reader) const {
  const std::uint64_t taken = reader.taken.load();
  const std::uint64_t total = total_.load();
  return total > taken ? static_cast<std::size_t>(total - taken) : 0;
}

std::size_t StreamLog::held_bytes() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(total_ - offset_of(first_));
}

void StreamLog::on_next_join(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  join_hook_ = std::move(hook);
}

void StreamLog::prune(std::vector<std::weak_ptr<EventWatcher>>& cut_off) {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t end = first_ + events_.size();
  std::uint64_t oldest = end;
  for (std::size_t i = 0; i < joined_.size();) {
    Reader& reader = *joined_[i];
    // The first event waiting is held whatever its size: one event larger
    // than the bound still reaches a reader that keeps up.
    const std::uint64_t from = reader.cursor < end ? offset_of(reader.cursor + 1) : total_.load();
    const std::uint64_t waiting = total_ - from;
    // Only a client failing to take its last write is behind; a stream the
    // server has not written to yet is not, short of the ceiling that
    // bounds what the log holds whatever the reason.
    const bool stalled =
        (reader.sending && now - reader.sending_since >= bounds_.stall) || waiting > bounds_.ceiling;
    if (stalled && waiting > bounds_.queue_bytes) {
      reader.cut = true;
      cut_off.push_back(reader.watcher);
      joined_[i] = std::move(joined_.back());
      joined_.pop_back();
      --readers_;
      continue;
    }
    oldest = std::min(oldest, reader.cursor);
    ++i;
  }
  while (first_ < oldest) {
    events_.pop_front();
    ++first_;
  }
  // Looked at again once a quarter of the bound more is held, so a log
  // held long by a reader the server is still writing to costs no more
  // than one look over its readers per quarter bound published.
  const std::uint64_t held = total_ - offset_of(first_);
  prune_at_ = std::max<std::uint64_t>(bounds_.queue_bytes, held + bounds_.queue_bytes / 4);
}

void StreamLog::append(const EventPtr& event) {
  if (!event->frame) return;  // not writable as JSON: left out
  std::vector<std::weak_ptr<EventWatcher>> waiting;
  std::vector<std::weak_ptr<EventWatcher>> cut_off;
  {
    std::lock_guard lock(mu_);
    if (closed_ || readers_ == 0) return;
    events_.push_back(Entry{event, total_.load()});
    total_ += event->frame->size();
    if (total_ - offset_of(first_) > std::max<std::uint64_t>(prune_at_, bounds_.queue_bytes)) prune(cut_off);
    waiting.swap(waiting_);
  }
  // Only streams that found nothing at their last read are woken (the
  // others read again when their write is done), and those cut off, whose
  // connections close now.
  for (const auto& w : waiting) {
    if (auto watcher = w.lock()) watcher->wake();
  }
  for (const auto& w : cut_off) {
    if (auto watcher = w.lock()) watcher->wake();
  }
}

void StreamLog::close() {
  std::vector<std::weak_ptr<EventWatcher>> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting.swap(waiting_);
  }
  for (const auto& w : waiting) {
    if (auto watcher = w.lock()) watcher->wake();
  }
}

std::size_t EventChannel::publish(SessionEvent event) {
  // Nobody would read it: spare the JSON. A stream that subscribes right now
  // starts after this event anyway.
  if (receiver_count() == 0) return 0;
  auto frame = to_sse_frame(event);
  auto published = std::make_shared<const PublishedEvent>(PublishedEvent{std::move(event), std::move(frame)});
  const std::size_t streams = streams_->readers();
  if (streams > 0) streams_->append(published);
  return broadcast_.send(std::move(published)) + streams;
}

EventChannel::~EventChannel() { close(); }

void EventChannel::close() {
  broadcast_.close();
  streams_->close();
}

AppState::AppState(server_store::ServerStore store, StreamBounds stream_bounds)
    : shared_(std::make_shared<Shared>(std::move(store), stream_bounds)) {}

EventSender AppState::broadcaster_for(std::string_view session_id) const {
  std::unique_lock lock(shared_->broadcasters_mu);
  auto it = shared_->broadcasters.find(session_id);
  if (it == shared_->broadcasters.end()) {
    it = shared_->broadcasters.emplace(std::string(session_id), std::make_shared<EventChannel>(shared_->stream_bounds)).first;
  }
  return it->second;
}

void AppState::remove_broadcaster(std::string_view session_id) const {
  EventSender dropped;
  {
    std::unique_lock lock(shared_->broadcasters_mu);
    auto it = shared_->broadcasters.find(session_id);
    if (it == shared_->broadcasters.end()) return;
    dropped = std::move(it->second);
    shared_->broadcasters.erase(it);
  }
  // Released outside the lock: the last release closes the channel and wakes
  // its streams.
  dropped.reset();
}

namespace {

// A channel only the map holds: a copy is taken from the map alone, under
// the map's lock, so while that lock is held nobody can come to hold it.
// Copies let go meanwhile only make it look held a little longer.
bool held_by_map_alone(const EventSender& sender) { return sender.use_count() == 1; }

}  // namespace

void AppState::drop_idle_broadcaster(std::string_view session_id) const {
  EventSender dropped;
  {
    // Both locks at once, in the sweep's order: a turn marks the session
    // running and then takes its channel, so it either is seen running here
    // or takes the channel after it is gone (and makes a new one).
    std::shared_lock running(shared_->running_mu);
    std::unique_lock channels(shared_->broadcasters_mu);
    auto it = shared_->broadcasters.find(session_id);
    if (it == shared_->broadcasters.end() || shared_->running.count(session_id) || !held_by_map_alone(it->second)) {
      return;
    }
    dropped = std::move(it->second);
    shared_->broadcasters.erase(it);
  }
  // Released outside the locks: it closes the channel and wakes its streams.
  dropped.reset();
}

std::pair<std::size_t, std::size_t> AppState::sweep_broadcasters() const {
  const auto idle = [&](const auto& entry) {
    return !shared_->running.count(entry.first) && entry.second->receiver_count() == 0 &&
           held_by_map_alone(entry.second);
  };
  {
    std::shared_lock running(shared_->running_mu);
    std::shared_lock channels(shared_->broadcasters_mu);
    if (std::none_of(shared_->broadcasters.begin(), shared_->broadcasters.end(), idle)) {
      return {0, shared_->broadcasters.size()};
    }
  }
  std::vector<EventSender> dropped;
  std::size_t left = 0;
  {
    // Looked at again with the map locked for writing: a turn may have
    // taken a channel since.
    std::shared_lock running(shared_->running_mu);
    std::unique_lock channels(shared_->broadcasters_mu);
    for (auto it = shared_->broadcasters.begin(); it != shared_->broadcasters.end();) {
      if (!idle(*it)) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second));
      it = shared_->broadcasters.erase(it);
    }
    left = shared_->broadcasters.size();
  }
  return {dropped.size(), left};
}

void AppState::close_all_broadcasters() const {
  std::vector<EventSender> all;
  {
    std::unique_lock lock(shared_->broadcasters_mu);
    for (auto& [id, sender] : shared_->broadcasters) all.push_back(std::move(sender));
    shared_->broadcasters.clear();
  }
  for (auto& sender : all) sender->close();
}

bool AppState::is_running(std::string_view session_id) const {
  std::shared_lock lock(shared_->running_mu);
  return shared_->running.count(session_id) > 0;
}

bool AppState::mark_running(std::string_view session_id, std::uint64_t owner) const {
  run_step(RunStep::kClaiming, session_id);
  std::unique_lock lock(shared_->running_mu);
  return shared_->running.emplace(std::string(session_id), owner).second;
}

void AppState::clear_session_running(std::string_view session_id) const {
  std::unique_lock lock(shared_->running_mu);
  auto it = shared_->running.find(session_id);
  if (it != shared_->running.end()) shared_->running.erase(it);
}

void AppState::release_running(std::string_view session_id, std::uint64_t owner) const {
  std::unique_lock lock(shared_->running_mu);
  auto it = shared_->running.find(session_id);
  if (it != shared_->running.end() && it->second == owner) shared_->running.erase(it);
}

bool AppState::holds_running(std::string_view session_id, std::uint64_t owner) const {
  std::shared_lock lock(shared_->running_mu);
  auto it = shared_->running.find(session_id);
  return it != shared_->running.end() && it->second == owner;
}

server_store::Result<bool> AppState::settle_stale_running(std::string_view user_id, std::string_view session_id,
                                                          std::string_view status) const {
  std::shared_lock lock(shared_->running_mu);
  if (shared_->running.count(session_id)) return false;
  return shared_->store.settle_running_session(user_id, session_id, status);
}

server_store::Result<SessionRecord> AppState::reconcile_session(SessionRecord record) const {
  if (is_running(record.row.id)) {
    record.row.status = "running";
    return record;
  }
  if (record.row.status != "running") return record;
  const auto& messages = record.session.messages;
  const bool user_last = !messages.empty() && messages.back().role == runtime::MessageRole::User;
  const std::string status = user_last ? "interrupted" : "failed";
  // Only the status changes, and only while the row still says "running": a
  // turn that ended after `record` was read has stored its outcome (and its
  // messages), and a row deleted meanwhile stays deleted. A turn that took
  // the session since it was read has stored its start.
  auto settled = settle_stale_running(record.row.user_id, record.row.id, status);
  if (!settled) return tl::make_unexpected(settled.error());
  if (!*settled) {
    auto fresh = load_session(shared_->store, record.row.user_id, record.row.id);
    if (!fresh) return tl::make_unexpected(fresh.error());
    if (*fresh) return std::move(**fresh);
  }
  record.row.status = status;
  record.row.updated_at = server_store::now_millis();
  return record;
}

void AppState::mark_cancelled(std::string_view session_id) const {
  std::lock_guard lock(shared_->mu);
  shared_->cancelled.emplace(session_id);
}

bool AppState::is_cancelled(std::string_view session_id) const {
  std::lock_guard lock(shared_->mu);
  return shared_->cancelled.count(session_id) > 0;
}

void AppState::clear_cancelled(std::string_view session_id) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->cancelled.find(session_id);
  if (it != shared_->cancelled.end()) shared_->cancelled.erase(it);
}

void AppState::set_permission_mode(std::string_view session_id, std::string mode) const {
  std::lock_guard lock(shared_->mu);
  shared_->permission_modes.insert_or_assign(std::string(session_id), std::move(mode));
}

std::optional<std::string> AppState::permission_mode(std::string_view session_id) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->permission_modes.find(session_id);
  if (it == shared_->permission_modes.end()) return std::nullopt;
  return it->second;
}

std::uint64_t AppState::register_turn(std::string_view session_id, support::CancelFlag cancel) const {
  const std::uint64_t entry = support::next_id();
  register_turn(session_id, std::move(cancel), entry);
  return entry;
}

void AppState::register_turn(std::string_view session_id, support::CancelFlag cancel, std::uint64_t entry) const {
  {
    std::lock_guard lock(shared_->mu);
    shared_->turn_tasks.insert_or_assign(std::string(session_id), Shared::TurnTask{entry, std::move(cancel)});
  }
  run_step(RunStep::kClaimed, session_id);
}

void AppState::set_turn_withdraw(std::string_view session_id, std::uint64_t entry,
                                 std::function<void()> withdraw) const {
  run_step(RunStep::kQueued, session_id);
  {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->turn_tasks.find(session_id);
    if (it != shared_->turn_tasks.end() && it->second.entry == entry) {
      it->second.withdraw = std::move(withdraw);
      return;
    }
  }
  // Aborted before it was queued: it must not wait for a worker either.
  if (withdraw) withdraw();
}

bool AppState::abort_turn(std::string_view session_id) const {
  std::optional<Shared::TurnTask> task;
  {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->turn_tasks.find(session_id);
    if (it == shared_->turn_tasks.end()) return false;
    task = std::move(it->second);
    shared_->turn_tasks.erase(it);
  }
  task->cancel.cancel();
  if (task->withdraw) task->withdraw();
  return true;
}

void AppState::abort_all_turns() const {
  std::map<std::string, Shared::TurnTask, std::less<>> tasks;
  {
    std::lock_guard lock(shared_->mu);
    tasks.swap(shared_->turn_tasks);
  }
  for (auto& [id, task] : tasks) {
    task.cancel.cancel();
    if (task.withdraw) task.withdraw();
  }
}

void AppState::forget_turn(std::string_view session_id, std::uint64_t entry) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->turn_tasks.find(session_id);
  if (it != shared_->turn_tasks.end() && it->second.entry == entry) shared_->turn_tasks.erase(it);
}

void AppState::add_question(std::string request_id, PendingQuestion question) const {
  std::lock_guard lock(shared_->mu);
  shared_->questions.insert_or_assign(std::move(request_id), std::move(question));
}

std::optional<PendingQuestion> AppState::take_question(std::string_view request_id, std::string_view session_id,
                                                       std::string_view user_id) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->questions.find(request_id);
  if (it == shared_->questions.end()) return std::nullopt;
  // Request ids are not secrets: another caller who learns one must not
  // answer a question of a session it can't see.
  if (it->second.session_id != session_id || it->second.user_id != user_id) return std::nullopt;
  PendingQuestion question = std::move(it->second);
  shared_->questions.erase(it);
  return question;
}

void AppState::remove_question(std::string_view request_id) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->questions.find(request_id);
  if (it != shared_->questions.end()) shared_->questions.erase(it);
}

// A session's snapshot as streams share it: held weakly while streams have
// it to send, and strongly for a moment after it was built.
struct AppState::Shared::Snapshot {
  std::mutex build;  // held while the frame is built; guards the rest
  std::string version;
  std::weak_ptr<const std::string> frame;
  std::shared_ptr<const std::string> recent;
  std::chrono::steady_clock::time_point built_at;
};

std::shared_ptr<const std::string> AppState::shared_snapshot(
    std::string_view session_id, std::string_view version,
    const std::function<std::shared_ptr<const std::string>()>& build, std::chrono::milliseconds keep) const {
  return shared_copy(std::string(session_id), version, build, keep);
}

std::shared_ptr<const std::string> AppState::shared_answer(
    std::string_view session_id, std::string_view version,
    const std::function<std::shared_ptr<const std::string>()>& build, std::chrono::milliseconds keep) const {
  // Beside the session's snapshot under a key no session id has.
  return shared_copy("answer\n" + std::string(session_id), version, build, keep);
}

std::uint64_t AppState::shared_builds() const { return shared_->shared_builds.load(); }

std::shared_ptr<const std::string> AppState::shared_copy(
    std::string key, std::string_view version, const std::function<std::shared_ptr<const std::string>()>& build,
    std::chrono::milliseconds keep) const {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Shared::Snapshot> entry;
  std::vector<std::shared_ptr<Shared::Snapshot>> expired;
  {
    std::lock_guard lock(shared_->snapshots_mu);
    if (now - shared_->snapshots_expired_at >= keep) {
      // Snapshots kept past their moment are let go, whichever session
      // is asked for, at most once a moment.
      shared_->snapshots_expired_at = now;
      for (const auto& [id, snapshot] : shared_->snapshots) expired.push_back(snapshot);
    }
    auto it = shared_->snapshots.find(key);
    if (it == shared_->snapshots.end()) {
      // Entries no stream holds and nobody builds go once the map has
      // doubled since the last pass, so the map follows the open streams.
      if (shared_->snapshots.size() >= std::max<std::size_t>(64, 2 * shared_->snapshots_pruned_size)) {
        std::erase_if(shared_->snapshots, [](const auto& item) {
          return item.second.use_count() == 1 && item.second->frame.expired() && !item.second->recent;
        });
        shared_->snapshots_pruned_size = shared_->snapshots.size();
      }
      it = shared_->snapshots.emplace(std::move(key), std::make_shared<Shared::Snapshot>()).first;
    }
    entry = it->second;
  }
  for (const auto& snapshot : expired) {
    // Not waiting behind a build: that one is fresh anyway.
    std::unique_lock held(snapshot->build, std::try_to_lock);
    if (held && now - snapshot->built_at >= keep) snapshot->recent.reset();
  }
  std::lock_guard building(entry->build);
  if (entry->version == version) {
    if (auto frame = entry->frame.lock()) return frame;
  }
  auto frame = build();
  shared_->shared_builds.fetch_add(1);
  if (frame) {
    entry->version = std::string(version);
    entry->frame = frame;
    entry->recent = frame;
    entry->built_at = std::chrono::steady_clock::now();
  }
  return frame;
}

void AppState::on_next_snapshot_read(std::function<void()> hook) const {
  std::lock_guard lock(shared_->mu);
  shared_->snapshot_read_hook = std::move(hook);
}

void AppState::snapshot_read() const {
  std::function<void()> hook;
  {
    std::lock_guard lock(shared_->mu);
    hook.swap(shared_->snapshot_read_hook);
  }
  if (hook) hook();
}

void AppState::on_run_step(std::function<void(RunStep, std::string_view)> hook) const {
  std::lock_guard lock(shared_->mu);
  shared_->run_step_hook = std::move(hook);
}

void AppState::run_step(RunStep step, std::string_view session_id) const {
  std::function<void(RunStep, std::string_view)> hook;
  {
    std::lock_guard lock(shared_->mu);
    hook = shared_->run_step_hook;
  }
  if (hook) hook(step, session_id);
}

void AppState::add_env_provider(std::string provider) const {
  std::lock_guard lock(shared_->mu);
  shared_->env_providers.insert(std::move(provider));
}

void AppState::remove_env_provider(std::string_view provider) const {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->env_providers.find(provider);
  if (it != shared_->env_providers.end()) shared_->env_providers.erase(it);
}

bool AppState::is_env_provider(std::string_view provider) const {
  std::lock_guard lock(shared_->mu);
  return shared_->env_providers.count(provider) > 0;
}

}  // namespace server
