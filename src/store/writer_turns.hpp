#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

// The store has one writer. Taken first come first served, a tenant that
// keeps dozens of large writes waiting makes every other tenant's small
// write wait behind all of them; taken in turn, the other waits behind one.
namespace server_store {

class WriterTurns {
 public:
  /// The writer, held until this goes.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(WriterTurns* turns) : turns_(turns) {}
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        release();
        turns_ = std::exchange(other.turns_, nullptr);
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }

    void release() {
      if (turns_ != nullptr) std::exchange(turns_, nullptr)->give_back();
    }

   private:
    WriterTurns* turns_ = nullptr;
  };

  /// Waits for the writer. When it is given back, the tenant with writes
  /// waiting that was served longest ago (or never, since it last had none
  /// waiting) gets it next; a tenant's own writes go in the order they came.
  Turn take(std::string_view tenant);

  /// Writes waiting for the writer (not the one holding it).
  std::size_t waiting() const;
  /// Called with the tenant each time the writer is handed to a write:
  /// lets a test see the order.
  void on_grant(std::function<void(const std::string&)> hook);

 private:
  struct Waiter {
    std::condition_variable ready;
    bool granted = false;
  };
  struct Tenant {
    std::deque<Waiter*> waiting;
    std::uint64_t last_served = 0;  // 0: not since it last had none waiting
    std::uint64_t first_arrival = 0;
  };

  void give_back();
  void granted_locked(const std::string& tenant);

  mutable std::mutex mu_;
  bool busy_ = false;
  std::string holder_;
  std::uint64_t holder_served_ = 0;
  std::uint64_t served_ = 0;
  std::uint64_t arrivals_ = 0;
  std::size_t waiting_ = 0;
  // Only tenants with writes waiting.
  std::map<std::string, Tenant, std::less<>> tenants_;
  std::function<void(const std::string&)> grant_hook_;
};

}  // namespace server_store
