#pragma once

namespace support {

/// Where each watcher started from now on stops itself (SIGSTOP) during
/// its start, as a command that stops its watcher as its first act, or a
/// machine that starves it, holds it there: before it starts the command,
/// or once the command runs but before the watcher has said so. For tests
/// of a start and a stop that must not wait on a watcher that cannot
/// answer.
enum class WatcherStartHold { none, before_command, before_its_word };
void hold_watcher_starts(WatcherStartHold hold) noexcept;

}  // namespace support
