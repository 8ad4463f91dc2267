#pragma once

// What tarvik-watcher tells the engine through its report pipe, and the
// signals by which the two speak otherwise: the one format both sides
// include. The report is written in ints, in this order:
//
//   - the command's own word, from its side just before its exec: 0, or
//     the errno of whatever failed before it (no more start words then);
//   - the watcher's, once the exec has happened: 0, or the errno of a
//     failed exec written by the command's side itself; both 0 when the
//     command's side was killed before it said anything (it counts as
//     started);
//   - during a stop, each descendant beyond the watcher's session that the
//     stop found, as a stray record: its pid negated and the low bits of
//     its start time (kStartBits);
//   - last, the command's wait status and whether nothing of the command
//     is left: {status, 0}, or {status, 1, 1} when nothing is, so that the
//     report's length alone tells the two apart to a reader that may only
//     ask how long it is (a signal handler).
//
// A watcher that ends without the last record was killed (or failed): its
// command's end is not what the engine sees.

#include <signal.h>

namespace support::watcher_report {

/// The descriptor the watcher writes its report to.
inline constexpr int kFd = 3;

/// A stray record: {-pid, start & kStartBits}.
inline constexpr int kStrayWords = 2;
inline constexpr unsigned long long kStartBits = 0x7fffffff;

/// The last record, and its words when nothing of the command is left.
inline constexpr int kEndWords = 2;
inline constexpr int kEndNothingLeftWords = 3;

/// How many stray records one stop writes at most: far below what the
/// pipe holds, so that the watcher never waits on it.
inline constexpr int kMaxStrays = 512;

/// The signal the kernel sends the watcher when the engine dies (its
/// parent-death signal): it acts only once its parent is really gone, so
/// the same signal from a command of the group does nothing.
inline constexpr int kEngineGone = SIGUSR1;

/// The engine's word that a stopped command's grace is over: the watcher
/// kills whatever of the command is left, wherever it went, and itself
/// with the group. A TERM from the engine is the stop itself.
inline constexpr int kEndNow = SIGUSR2;

}  // namespace support::watcher_report
