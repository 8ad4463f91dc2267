#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Every bound the server's transport holds a client to, in one place. The
// README's server section lists them by these names. Where a bound is
// reached, who gives way is ruled once, in fair_share.hpp: the client
// holding the most loses its own holder with the least progress, a client
// within its fair part (the bound over the clients holding any) is never
// cut for another, and the newcomer is never the one cut.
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
/// connection. A body is charged the bytes it has received, as they arrive
/// (never room ahead of them), from its first byte until its handler
/// returns. When a body's next bytes don't fit, bodies still arriving are
/// cut (503 with Retry-After) to make room, the client holding the most of
/// the budget losing its body with the least progress first; only when
/// cutting can't make room is the body itself answered 503 and its
/// connection closed.
inline constexpr std::size_t kRequestBodyBudget = 128 * 1024 * 1024;
/// The most of the body budget one client address holds at once. A
/// quarter, so one address (the only name a client has before
/// authentication) can never spend the budget alone, while still sixteen
/// 2 MiB uploads at once. Past it, the address's own bodies still arriving
/// are cut to make room, the least progress first however young (one client
/// behind a shared address, a proxy or a NAT, can't refuse the others'
/// bodies by restarting its own); only when that can't make room is the
/// newcomer answered 503.
inline constexpr std::size_t kAddressBodyBudget = kRequestBodyBudget / 4;
/// A holder's progress, when one is cut for room: the bytes its connection
/// received or its client took over its last one or two of these windows;
/// a body's, the lesser of what its connection received in each of its
/// last two whole windows, so a body sent in one burst and then held (or
/// re-sent at once each time it is cut) ranks below a steady upload. Not
/// the time of its last byte: a steady upload whose reads come a little
/// apart ranks after a connection that sends a byte now and then. No age
/// spares a holder.
inline constexpr std::chrono::milliseconds kBodyPaceWindow{1'000};
/// What a 503 for the spent body budget tells the client to wait.
inline constexpr std::chrono::seconds kBodyBudgetRetryAfter{5};
/// A kept-alive connection that sends nothing for this long is closed.
inline constexpr std::chrono::milliseconds kKeepAliveTimeout{30'000};
/// A response write (an answer or a stream's next frames) that makes no
/// progress for this long closes the connection: the client can't keep up.
inline constexpr std::chrono::milliseconds kWriteTimeout{10'000};
/// An answer (or a download's next bytes) its client has taken none of
/// for this long is unread: it ranks as making no progress (what the
/// kernel took of it was never the client's), and the bounds for answers
/// not taken are looked at again. Event streams have rules of their own
/// (kStreamStallTime).
inline constexpr std::chrono::milliseconds kUnreadAnswerTime{1'000};
/// Bytes of answers written but not yet taken by their clients, over every
/// connection, each charged whole until written. Beyond it, answers are
/// closed until it is met again, the client holding the most losing its
/// answer with the least progress first (never the answer that went past).
inline constexpr std::size_t kAnswerBytesBudget = 256 * 1024 * 1024;
/// The most of those one client address (an IPv6 client by its /64
/// network) holds: beyond it the address's own answers are closed, the
/// least progress first. A client that pipelines requests and reads
/// nothing costs the server this, not a copy of each answer.
inline constexpr std::size_t kAddressAnswerBytes = kAnswerBytesBudget / 8;
/// Descriptors kept back from connections for the server's own files: the
/// store's database files, turns (shell pipes, git), model calls over curl
/// and MCP servers' pipes. At start-up the soft descriptor limit is raised
/// to the hard one; connections are capped at that limit less this (at
/// half the limit when it is below twice this).
inline constexpr std::size_t kDescriptorReserve = 1024;
/// At the connection cap, a new connection is admitted by closing one of
/// the client holding the most connections (every one it has open counts):
/// its connection with the least progress (a head still arriving has made
/// none, however it trickles), kept alive idle first, then among equals the
/// one holding more bytes, then the one waiting longest. A client holding
/// no more than its fair part of the cap is never closed for another, nor
/// the newcomer, nor a connection whose request waits unread in the kernel
/// (the server's delay, not its client's). Whatever a connection holds
/// counts and may be closed: a request parked beyond its client's
/// kWaitingRequestsPerClient (no progress of its own), one in the handlers'
/// queue or running or whose answer waits on its turn (being served: some
/// progress), an event stream (its progress the events its client took).
/// Up to this
/// many (a 64th of the cap at most) are closed at once, so one look over the
/// connections serves many admissions. When none can be closed the server
/// stops accepting until one closes or becomes closable (new clients wait
/// in the listen queue).
inline constexpr std::size_t kEvictionBatch = 64;
/// The share of the connection cap, in percent, that one client (a tenant
/// once a request on the connection showed its key, else the address, an
/// IPv6 client by its /64 network) holds, whatever its connections hold. A
/// new connection beyond it closes the client's own connections with the
/// least progress, as at the cap: one client can't fill the cap with
/// requests it never finishes, answers it never reads, requests it
/// pipelines on and on or streams, and a newcomer from the same address
/// (all of a local server's clients are one) still gets in.
inline constexpr std::size_t kAddressConnectionSharePercent = 25;
/// A connection none of whose heads has been read yet, for this long after
/// it was accepted, is a newcomer, nobody's yet: it neither counts to its
/// address's share of the connections nor is closed for it. A client's
/// first bytes may come a while after its connect (a slow or busy client);
/// without this, another tenant reconnecting from the same address by the
/// thousand would keep the address past its share and close the newcomer
/// as its oldest head. At the cap it counts to its address like any other
/// connection, so silent connections can't make accepting wait.
inline constexpr std::chrono::milliseconds kNewcomerGrace{1'000};
/// The listen queue the kernel keeps (capped by net.core.somaxconn).
inline constexpr int kListenBacklog = 4096;
/// Each time the listening socket is ready, up to this many pending
/// connections are taken before the acceptor's loop turns to other work:
/// one per turn would leave a newcomer waiting behind a client that
/// reconnects thousands of times a second. (The acceptor's loop serves no
/// connection when there are other loops, for the same reason.)
inline constexpr std::size_t kAcceptBatch = 128;
/// Requests waiting in its connections' buffers (pipelined) an I/O thread
/// answers before it serves what else came meanwhile: a newcomer's request
/// waits for at most this many of them, however many connections pipeline
/// on its thread.
inline constexpr std::size_t kPipelinedPerTurn = 16;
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
/// A session snapshot built for an event stream, or a session's answer to a
/// plain read of it, is kept this long after it was built, for the next
/// streams or reads of the same stored state (it is kept anyway while a
/// stream or an answer still has it to send): streams opened together
/// share one, answers their clients don't take hold one copy between them,
/// and a copy nobody sends is not held for long.
inline constexpr std::chrono::milliseconds kSnapshotReuse{1'000};
/// A stream that keeps getting events writes them at most this often, all
/// that came meanwhile in one write: a thousand streams at a thousand events
/// a second would otherwise cost a million writes a second. The first event
/// after a quiet spell goes at once, and so does the next write of a stream
/// with a full write (kStreamSendQueueBytes) waiting.
inline constexpr std::chrono::milliseconds kStreamWriteInterval{10};
/// When a stream's client stops sending, a keep-alive is written at once and
/// another this long after: a client that closed answers the first with a
/// reset (at once on loopback), which ends its stream, or the second write
/// fails; a client that only half-closed keeps its stream. A reset that
/// takes longer than this to come back ends the stream at its next write.
inline constexpr std::chrono::milliseconds kClosedProbeGap{200};
/// A streamed body goes out in chunks of at most this many bytes.
inline constexpr std::size_t kStreamChunkBytes = 64 * 1024;
/// After a refusal that closes the connection, what the client still sends
/// is read and dropped for at most this long, so it sees the answer rather
/// than a reset.
inline constexpr std::chrono::milliseconds kCloseLinger{2'000};
/// And at most this much of it, dropped without being read into memory: a
/// body within the limit that its client sends whole before it reads the
/// answer still ends in a clean close.
inline constexpr std::size_t kCloseLingerBytes = kRequestBodyLimit;

/// Threads that run the transport (accepting, parsing, writing): one per
/// hardware thread, at most this many; they never wait on a handler.
inline constexpr std::size_t kMaxIoThreads = 8;
/// Threads that run request handlers (which may wait on the store); more
/// requests wait, each client's in a queue of its own, the client served
/// longest ago first, and one client (a key, else an address) holds at most
/// a quarter of them at once (handler_turns.hpp).
inline constexpr std::size_t kHandlerThreads = 64;
/// Requests one client (its tenant once its key is verified, else its
/// address) has waiting in the handlers' queue at most: a request it sends
/// beyond them is read but parked on its connection, which reads nothing
/// more until one of the client's waiting requests gets a handler. Its
/// share of the handlers (a quarter) is then always busy, and what it sends
/// faster waits in its own connections, where it counts against its share
/// of the connection cap with no progress of its own.
inline constexpr std::size_t kWaitingRequestsPerClient = 32;

/// The bounds a session's stream log holds its readers to (the stream
/// limits above); replaceable so tests need not wait them out, and so a
/// test whose reader is a thread of a loaded process is not cut off as
/// stalled.
struct StreamBounds {
  std::size_t queue_bytes = kStreamEventQueueBytes;
  std::chrono::milliseconds stall = kStreamStallTime;
  std::size_t ceiling = kStreamBacklogCeiling;
};

/// The timings above, replaceable so tests need not wait them out.
struct TransportTimeouts {
  std::chrono::milliseconds head = kHeadTimeout;
  std::chrono::milliseconds body_progress = kBodyProgressTimeout;
  std::chrono::milliseconds body = kBodyTimeout;
  std::chrono::milliseconds keep_alive = kKeepAliveTimeout;
  std::chrono::milliseconds write = kWriteTimeout;
  std::chrono::milliseconds close_linger = kCloseLinger;
  /// Zero: progress is not told apart, and the holder holding more goes
  /// first among a client's.
  std::chrono::milliseconds body_pace_window = kBodyPaceWindow;
  std::chrono::milliseconds unread_answer = kUnreadAnswerTime;
  std::chrono::milliseconds newcomer = kNewcomerGrace;
};

/// The server-wide bounds above, replaceable so tests can reach them.
struct TransportLimits {
  /// Open connections at most; 0 for the descriptor limit less
  /// kDescriptorReserve.
  std::size_t max_connections = 0;
  std::size_t body_budget = kRequestBodyBudget;
  /// One client address's share of the body budget.
  std::size_t address_body_budget = kAddressBodyBudget;
  /// Connections one client holds; 0 for kAddressConnectionSharePercent of
  /// the cap. (Every keyless test client is 127.0.0.1.)
  std::size_t address_connections = 0;
  /// Answer bytes not yet taken, over all and per client address.
  std::size_t answer_bytes = kAnswerBytesBudget;
  std::size_t address_answer_bytes = kAddressAnswerBytes;
  /// What a closing connection drops of its client's bytes at most.
  std::size_t close_linger_bytes = kCloseLingerBytes;
  /// Requests of one client waiting for a handler at most.
  std::size_t waiting_requests = kWaitingRequestsPerClient;
};


// -- Outside services and queues --------------------------------------------

/// Threads that make the server's calls to services outside it (the account
/// service's sign-in, confirm and refresh, the billing balance, a provider's
/// model list), so that no handler thread waits on one. Each client's calls
/// wait in a queue of their own and the queues take turns at these threads,
/// at most a quarter of them to one client at once: a client whose calls
/// hang holds its own quarter, never the handlers or everyone's threads.
inline constexpr std::size_t kOutsideCallThreads = 32;
/// Calls to outside services that one tenant (or, before it is known, one
/// client address; an IPv6 client by its /64 network) has in flight, waiting for a thread or running; one more
/// is answered 429. A quarter of the threads above: one client keeps all of
/// its share busy, and the rest of its requests are refused at once rather
/// than held open.
inline constexpr std::size_t kOutsideCallsPerClient = 8;
/// What that 429 tells the client to wait: about how long a sign-in call
/// takes when the service is well.
inline constexpr std::chrono::seconds kOutsideCallsRetryAfter{2};
/// Outside-call threads that clients with no key (sign-in starts and
/// confirms, by address) hold together at most: the rest are kept for keyed
/// tenants, so a crowd of strangers waiting on a slow account service never
/// holds up a signed-in tenant's own status or model list.
inline constexpr std::size_t kKeylessOutsideCallThreads = kOutsideCallThreads / 2;
/// One sign-in code per e-mail address per client (its address, an IPv6
/// client by its /64) in this interval: a repeated start from the same
/// client is answered 429 without asking the account service. Kept per
/// client, so a stranger asking for someone's e-mail over and over never
/// starts the interval the owner of that e-mail is held to.
inline constexpr std::chrono::seconds kOtpStartEmailInterval{30};
/// Sign-in codes one e-mail address may be sent over this window, from all
/// clients together however many they are, so nobody can fill someone's
/// mailbox through the server. A start past it sends nothing and is handed
/// the challenge of the last mail sent, so however many strangers asked
/// first, the owner confirms with the code already in its mailbox.
inline constexpr std::chrono::minutes kOtpStartEmailWindow{10};
inline constexpr std::size_t kOtpStartsPerEmail = 6;
/// How long after its start the last mail's challenge is handed on to the
/// starts the cap refuses: well within the account service's code lifetime
/// (five minutes), so the owner handed it still has minutes to type the
/// code. Past it, or once a confirm of it was refused as expired, the next
/// start sends a new mail whatever the cap, and that one is handed on: at
/// most one more mail per this time, and no number of strangers keeps the
/// owner from a code it can use.
inline constexpr std::chrono::seconds kOtpChallengeHandOnTime{120};
/// The part of those one client may use: one stranger can't use them all.
inline constexpr std::size_t kOtpStartsPerEmailPerClient = 2;
/// Sign-in starts one client address may make at once before the rate
/// below applies: a user who mistyped the address twice is not held up.
inline constexpr std::size_t kOtpStartsPerAddressBurst = 5;
/// After that burst, one more start per this interval per client address
/// (five a minute): one client, whatever addresses it names, can't relay
/// sign-in mail at will.
inline constexpr std::chrono::seconds kOtpStartAddressInterval{12};
/// Requests of one tenant waiting for a turn worker (chats, skill runs,
/// session messages); one more is answered 429. A waiting chat holds its
/// connection, so this also bounds the connections one tenant's queue holds;
/// at a turn's usual length it is more than an hour's work for the tenant's
/// share of the workers.
inline constexpr std::size_t kQueuedRequestsPerTenant = 64;
/// What the 429 of a full queue tells the client to wait.
inline constexpr std::chrono::seconds kQueueFullRetryAfter{5};
/// Streamed answers (event streams, downloads) one client holds open at
/// once: one tenant where the request carries a known key (every request
/// in hosted mode), else one client address (an IPv6 client by its /64
/// network). One more is answered 429. A running stream is never closed to
/// make room for a new connection, so without this one client could hold
/// the whole connection cap; this is a quarter of the cap at a descriptor
/// limit of 2048, and more than any one user keeps open.
inline constexpr std::size_t kStreamsPerClient = 256;
/// What the 429 of a client holding all its streams tells it to wait.
inline constexpr std::chrono::seconds kStreamsRetryAfter{5};

/// The bounds above, replaceable so tests can reach them.
struct OutsideLimits {
  std::size_t calls_per_client = kOutsideCallsPerClient;
  std::size_t keyless_call_threads = kKeylessOutsideCallThreads;
  /// Zero turns the interval off; a zero window turns the cap and the
  /// client's part of it off.
  std::chrono::seconds otp_email_interval = kOtpStartEmailInterval;
  std::chrono::seconds otp_email_window = kOtpStartEmailWindow;
  std::size_t otp_starts_per_email = kOtpStartsPerEmail;
  /// Zero hands the last mail on for the whole window.
  std::chrono::seconds otp_challenge_hand_on = kOtpChallengeHandOnTime;
  std::size_t otp_email_part = kOtpStartsPerEmailPerClient;
  std::size_t otp_address_burst = kOtpStartsPerAddressBurst;
  std::chrono::seconds otp_address_interval = kOtpStartAddressInterval;
  std::size_t queued_per_tenant = kQueuedRequestsPerTenant;
  std::size_t streams_per_client = kStreamsPerClient;
};


// -- The store ----------------------------------------------------------------

/// Bytes one tenant of a hosted server may hold: its stored sessions (their
/// conversations, prompts and settings) and the files of its workspace
/// together. A write that would grow it past this is answered 507; its
/// reads and deletes go on working. A local server's one user is bound by
/// the disk alone.
inline constexpr std::uint64_t kTenantStoreQuota = 1024ull * 1024 * 1024;
/// The room a hosted route that runs a model (a chat, a query, a message
/// turn, a skill run or execution) asks of its tenant's quota, its part of
/// the disk and the disk's floor before anything of it is stored or any
/// model is called: its session and its outcome, asked beside the bytes of
/// the request's body its message is stored from. A tenant with
/// less left is answered 507 at once, instead of after a model call whose
/// answer the store then refuses. Only looked at, never kept: each write of
/// the run asks for its own room as it is made, so an outcome larger than
/// this can still be refused (507 then too).
inline constexpr std::uint64_t kModelRunRoom = 64ull * 1024;
/// Free bytes kept on the disk under the store (the store's own free pages
/// count as free). A write that would leave less is answered 507 before
/// SQLite would fail it, so there is always room to delete, and the disk
/// never fills through the store.
inline constexpr std::uint64_t kStoreFreeDiskFloor = 256ull * 1024 * 1024;
/// Bytes set aside in a file beside the store at start-up and let go when
/// the disk is full all the same (something beside the store filled it):
/// SQLite needs room for its log and the log's index even to open the store
/// and to delete, and room in the store's file to copy the log into it. The
/// store copies its log before the log holds half of this, so it is twice
/// the log the store lets grow while writes keep coming (8,000 pages).
inline constexpr std::uint64_t kStoreDeleteReserve = 64ull * 1024 * 1024;
/// How long a tenant's workspace and uploaded skills, measured for its
/// quota, are taken at the last measure (with what the server let in since
/// added) before they are measured again, on the store's own thread: what
/// a command wrote or removed is seen then. No write waits for it.
inline constexpr std::chrono::milliseconds kWorkspaceSizeRefresh{5'000};
/// Entries (files, folders, links) one measure of a tenant's folders
/// visits at most: its cost is bounded whatever the tenant made. What a
/// capped measure found replaces the tenant's figure, so what lies past
/// the cap is not counted until a measure reaches it.
inline constexpr std::size_t kMeasureEntries = 1'000'000;
/// A staging file a tenant's memory write left beside its file (the write
/// was killed before it renamed it) is removed by the next write of that
/// file once it was last written this long ago; a younger one may be
/// another write's, still going, and is left alone.
inline constexpr std::chrono::minutes kStaleStagingAge{15};

// -- Skill uploads ------------------------------------------------------------

/// Entries a skill bundle may make: its files and its folders, the ones it
/// names and the ones its paths imply, each asked for room (a block and an
/// inode) before the bundle is unpacked.
inline constexpr std::size_t kMaxBundleEntries = 128;
/// Folders a path in a skill bundle may lie beneath (the skill's own folder
/// not counted).
inline constexpr std::size_t kMaxBundleDepth = 8;
/// Folders a session's `cwd` may name beneath its tenant's workspace: its
/// turn makes each one, asked for first, and a deeper one is refused
/// before anything is stored or made.
inline constexpr std::size_t kMaxTurnFolderDepth = 32;
/// Bytes a bundle may unpack to, counted both from what its entries declare
/// and from what is actually decompressed.
inline constexpr std::uint64_t kMaxBundleBytes = 4 * 1024 * 1024;
/// Bytes a private skill's manifest may hold: its name (a path segment)
/// and two numbers, in a few lines of JSON.
inline constexpr std::uint64_t kManifestBytes = 512;

/// The bounds above, replaceable so tests can reach them; 0 is no bound.
struct StoreLimits {
  std::uint64_t tenant_quota = kTenantStoreQuota;
  std::uint64_t free_disk_floor = kStoreFreeDiskFloor;
  std::uint64_t delete_reserve = kStoreDeleteReserve;
  std::chrono::milliseconds workspace_refresh = kWorkspaceSizeRefresh;
};

}  // namespace server
