#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/session.hpp"

// The state the event loop shares with worker threads. Each value sits
// behind its own mutex and is reached through a counted handle, so it lives
// as long as its last holder. When more than one is held the order is
// registry, then follow-up state, then sidebar snapshot; the conversation is
// always locked alone.
namespace orchestrator {

template <class T>
struct Guarded {
  std::mutex mu;
  T value;

  Guarded() = default;
  explicit Guarded(T initial) : value(std::move(initial)) {}
};

template <class T>
using Shared = std::shared_ptr<Guarded<T>>;

template <class T>
Shared<T> make_shared_guarded(T initial = T{}) {
  return std::make_shared<Guarded<T>>(std::move(initial));
}

/// The primary agent's conversation. A turn copies it at its start and
/// stores its result back at the end without holding the lock in between,
/// so a clear or restore made meanwhile must not be undone by that store:
/// every replacement from outside a turn counts a new generation, and a
/// turn stores back only over the generation it started from.
class SharedConversation {
 public:
  struct Copy {
    runtime::Session session;
    std::uint64_t generation = 0;
  };

  SharedConversation() = default;
  explicit SharedConversation(runtime::Session session) : session_(std::move(session)) {}

  Copy copy() const {
    std::lock_guard lock(mu_);
    return {session_, generation_};
  }

  /// A clear or restore: the conversation starts a new generation.
  void replace(runtime::Session session) {
    std::lock_guard lock(mu_);
    session_ = std::move(session);
    ++generation_;
  }

  /// Runs `change` on the conversation under its lock, in place: unlike
  /// replace, it starts no new generation, so a turn that is running keeps
  /// its right to store its result (which then wins).
  template <class F>
  decltype(auto) modify(F&& change) {
    std::lock_guard lock(mu_);
    return std::forward<F>(change)(session_);
  }

  /// A turn's result. Stored only while the conversation is still of
  /// `generation`; false (nothing stored) once it was replaced meanwhile.
  bool store_back(runtime::Session session, std::uint64_t generation) {
    std::lock_guard lock(mu_);
    if (generation != generation_) return false;
    session_ = std::move(session);
    return true;
  }

  /// Held by a worker for the whole of its run, so a second worker on the
  /// same conversation waits until the first has returned.
  std::unique_lock<std::mutex> claim_runs() { return std::unique_lock(run_mu_); }

 private:
  mutable std::mutex mu_;
  runtime::Session session_;
  std::uint64_t generation_ = 0;
  std::mutex run_mu_;
};

using SharedSession = std::shared_ptr<SharedConversation>;

}  // namespace orchestrator
