#pragma once

#include <chrono>
#include <cstddef>

// Every bound the server's transport holds a client to, in one place. The
// README's server section lists them by these names.
namespace server {

/// A request's head (request line and header lines) at most this many
/// bytes; a longer one is answered 431 and the connection closed.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
/// At most this many header lines; more are answered 431.
inline constexpr std::size_t kMaxHeaderLines = 100;
/// The largest request body the server reads, whatever its framing; more is
/// answered 413 as soon as it arrives (uploads: a form that can't be read).
inline constexpr std::size_t kRequestBodyLimit = 2 * 1024 * 1024;
/// A request's head must have arrived this long after its first byte (or
/// after the connection was accepted).
inline constexpr std::chrono::milliseconds kHeadTimeout{10'000};
/// A body that makes no progress for this long closes the connection.
inline constexpr std::chrono::milliseconds kBodyProgressTimeout{10'000};
/// A body must have arrived whole this long after its head, however it
/// trickles: one byte every few seconds never times out on progress alone.
inline constexpr std::chrono::milliseconds kBodyTimeout{60'000};
/// The bytes of request bodies the server buffers at once, over every
/// connection: a body arriving while they are spent is answered 503 (with
/// Retry-After) and its connection closed, before more of it is read. A
/// body counts from its first bytes until its handler returns.
inline constexpr std::size_t kRequestBodyBudget = 128 * 1024 * 1024;
/// What a 503 for the spent body budget tells the client to wait.
inline constexpr std::chrono::seconds kBodyBudgetRetryAfter{5};
/// A kept-alive connection that sends nothing for this long is closed.
inline constexpr std::chrono::milliseconds kKeepAliveTimeout{30'000};
/// A response write (an answer or a stream's next frames) that makes no
/// progress for this long closes the connection: the client can't keep up.
inline constexpr std::chrono::milliseconds kWriteTimeout{10'000};
/// Descriptors kept back from connections for the server's own files: the
/// store's database files, turns (shell pipes, git), model calls over curl
/// and MCP servers' pipes. At start-up the soft descriptor limit is raised
/// to the hard one; connections are capped at that limit less this (at
/// half the limit when it is below twice this).
inline constexpr std::size_t kDescriptorReserve = 1024;
/// At the connection cap, a new connection is admitted by closing those
/// idle longest: kept alive with nothing in flight first, then those whose
/// head is not complete. Up to this many (a 64th of the cap at most) are
/// closed at once, so one look over the connections serves many
/// admissions. When none is idle the server stops accepting until one
/// closes or turns idle (new clients wait in the listen queue).
inline constexpr std::size_t kEvictionBatch = 64;
/// The listen queue the kernel keeps (capped by net.core.somaxconn).
inline constexpr int kListenBacklog = 4096;
/// An event stream sends at most this many bytes of queued frames in one
/// write; the rest waits for that write to finish.
inline constexpr std::size_t kStreamSendQueueBytes = 256 * 1024;
/// Event frames a stream's client may leave waiting, beyond the first one
/// (which is held whatever its size): a session's streams read one shared
/// log, each from its own place, and what lies past a stream's place counts
/// against this only while its client is failing to take the stream's last
/// write (kStreamStallTime). A stream that falls further behind than this
/// is closed, so its client reconnects to a fresh snapshot; it never skips
/// events. The server's own pace of writing never counts against it (short
/// of kStreamBacklogCeiling).
inline constexpr std::size_t kStreamEventQueueBytes = 1024 * 1024;
/// A stream's write its client has not taken for this long is stalled:
/// from then on the events waiting behind it count against
/// kStreamEventQueueBytes. Shorter waits are the server's (a busy I/O
/// thread), not the client's.
inline constexpr std::chrono::milliseconds kStreamStallTime{1'000};
/// A stream with more than this many bytes of frames waiting beyond the
/// first is closed however briefly its write has waited (or whatever else
/// kept it behind): what one stream makes its session's shared log hold
/// stays bounded however fast events are published.
inline constexpr std::size_t kStreamBacklogCeiling = 16 * 1024 * 1024;
/// A session snapshot built for an event stream is kept this long after it
/// was built, for the next streams of the same stored state (it is kept
/// anyway while a stream still has it to send): streams opened together
/// share one, and a snapshot nobody sends is not held for long.
inline constexpr std::chrono::milliseconds kSnapshotReuse{1'000};
/// A stream that keeps getting events writes them at most this often, all
/// that came meanwhile in one write: a thousand streams at a thousand events
/// a second would otherwise cost a million writes a second. The first event
/// after a quiet spell goes at once, and so does the next write of a stream
/// with a full write (kStreamSendQueueBytes) waiting.
inline constexpr std::chrono::milliseconds kStreamWriteInterval{10};
/// A streamed body goes out in chunks of at most this many bytes.
inline constexpr std::size_t kStreamChunkBytes = 64 * 1024;
/// After a refusal that closes the connection, what the client still sends
/// is read and dropped for at most this long, so it sees the answer rather
/// than a reset.
inline constexpr std::chrono::milliseconds kCloseLinger{2'000};

/// Threads that run the transport (accepting, parsing, writing): one per
/// hardware thread, at most this many; they never wait on a handler.
inline constexpr std::size_t kMaxIoThreads = 8;
/// Threads that run request handlers (which may wait on the store, a model
/// call or a turn); more requests wait for a free one.
inline constexpr std::size_t kHandlerThreads = 64;

/// The timings above, replaceable so tests need not wait them out.
struct TransportTimeouts {
  std::chrono::milliseconds head = kHeadTimeout;
  std::chrono::milliseconds body_progress = kBodyProgressTimeout;
  std::chrono::milliseconds body = kBodyTimeout;
  std::chrono::milliseconds keep_alive = kKeepAliveTimeout;
  std::chrono::milliseconds write = kWriteTimeout;
  std::chrono::milliseconds close_linger = kCloseLinger;
};

/// The server-wide bounds above, replaceable so tests can reach them.
struct TransportLimits {
  /// Open connections at most; 0 for the descriptor limit less
  /// kDescriptorReserve.
  std::size_t max_connections = 0;
  std::size_t body_budget = kRequestBodyBudget;
};

}  // namespace server
