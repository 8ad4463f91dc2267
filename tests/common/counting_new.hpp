#pragma once
// Counts what operator new is asked for on the calling thread while
// `counting` is on, for tests of what a read allocates. It replaces the
// global operator new and delete, so one source of a test binary includes
// it, no more.
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Bytes asked of operator new on this thread while counting is on, and the
// largest one request asked (what a writer that works in slices keeps low
// though its requests add up to the whole).
thread_local bool counting = false;
thread_local std::size_t counted = 0;
thread_local std::size_t largest = 0;
// What this thread holds while counting is on, against what it held when
// counting began: blocks it gives back that were made before count against
// it, so a call that lets go of its input early holds less than none. The
// most it held is what a call costs at once, the sum asked being what it
// costs in all.
thread_local std::int64_t held = 0;
thread_local std::int64_t most_held = 0;

[[maybe_unused]] void start_counting() {
  counted = 0;
  largest = 0;
  held = 0;
  most_held = 0;
  counting = true;
}

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  if (counting) {
    counted += size;
    if (size > largest) largest = size;
    held += static_cast<std::int64_t>(malloc_usable_size(p));
    most_held = std::max(most_held, held);
  }
  return p;
}

void release(void* p) noexcept {
  if (p && counting) held -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
// The nothrow forms too (a stable sort's buffer takes one): left to the
// library's, or a sanitizer's, they would allocate what the free above
// then gives back to another allocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
