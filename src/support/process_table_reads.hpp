#pragma once

#include <cstdint>

namespace support {

/// How many times the engine has read through every process in /proc (to
/// find what a stopped command left), since it started. For tests: a stop
/// whose command left nothing needs none, and on a machine with thousands
/// of processes each costs a quick stop much.
std::uint64_t process_table_reads() noexcept;

}  // namespace support
