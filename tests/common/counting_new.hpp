#pragma once
// Counts what operator new is asked for on the calling thread while
// `counting` is on, for tests of what a read allocates. It replaces the
// global operator new and delete, so one source of a test binary includes
// it, no more.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Bytes asked of operator new on this thread while counting is on, and the
// largest one request asked (what a writer that works in slices keeps low
// though its requests add up to the whole).
thread_local bool counting = false;
thread_local std::size_t counted = 0;
thread_local std::size_t largest = 0;

void* allocate(std::size_t size) {
  if (counting) {
    counted += size;
    if (size > largest) largest = size;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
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
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
