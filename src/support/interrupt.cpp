#include "support/interrupt.hpp"

#include <atomic>

namespace support {
namespace {

// Lock-free, so the signal handler may set it.
std::atomic<bool> g_interrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void raise_interrupt() noexcept { g_interrupt.store(true, std::memory_order_relaxed); }

bool interrupt_raised() noexcept { return g_interrupt.load(std::memory_order_relaxed); }

void clear_interrupt() noexcept { g_interrupt.store(false, std::memory_order_relaxed); }

}  // namespace support
