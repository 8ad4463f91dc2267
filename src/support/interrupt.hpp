#pragma once

// A process-wide request to stop what is running now. The plain REPL raises
// it from its Ctrl-C handler and clears it once it has returned to the
// prompt; no other front end raises it. Every child started through
// `run_process` is stopped on it as on its own cancel (the whole group, TERM
// then KILL, reaped), which is how a program that a tool or a command waits
// on is ended without each caller threading a flag through.
namespace support {

/// Async-signal-safe: called from a signal handler.
void raise_interrupt() noexcept;
bool interrupt_raised() noexcept;
void clear_interrupt() noexcept;

}  // namespace support
