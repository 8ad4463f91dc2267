#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "acp/request_reader.hpp"
#include "events/action.hpp"
#include "events/ui_event.hpp"
#include "orchestrator/shared.hpp"
#include "store/session_store.hpp"
#include "support/files.hpp"
#include "support/sync.hpp"

// The Agent Client Protocol server: the orchestrator behind JSON-RPC 2.0 on
// standard input and output. Requests that act on the conversation become
// Actions; the orchestrator's events come back as `session_update`
// notifications; each finished prompt is checkpointed into the session store
// when the server owns a stored session.
namespace runtime::acp_server {

/// The stored session this server process owns.
struct AcpPersistence {
  session_store::SessionStore store;
  std::string session_id;
  std::string conversation_id;
  /// The orchestrator's conversation, copied for each checkpoint.
  orchestrator::SharedSession session;
};

/// Where the server reads requests and writes its lines.
struct ServerIo {
  int in_fd = STDIN_FILENO;
  int out_fd = STDOUT_FILENO;
  std::FILE* diagnostics = stderr;
  std::size_t max_line_bytes = kMaxLineBytes;
  /// Once `shutdown` or the end of input has been read, a write that makes
  /// no progress for this long is given up and the server ends.
  std::chrono::milliseconds stall_limit{1000};
};

/// Error codes of the replies.
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kServerError = -32000;
inline constexpr int kLoadFailed = -32001;
/// A prompt that ran but whose conversation could not be stored.
inline constexpr int kCheckpointFailed = -32002;
inline constexpr int kSessionNotFound = -32004;

/// Serves requests until the input ends, the event channel closes while no
/// prompt runs, `shutdown` has been answered, or an action could not be
/// sent. A `cancel` sent while a prompt runs cancels that prompt's run; other
/// requests sent meanwhile are answered, in order, after the prompt. Each
/// prompt ends on the end of its own run. Returns the error of a failed
/// write to the output, at once (a stalled write after `shutdown` or the
/// end of input included); the input descriptor is never closed.
tl::expected<void, support::IoError> run(support::Receiver<events::UiEvent> ui_rx,
                                         support::Sender<events::Action> action_tx,
                                         std::optional<AcpPersistence> persistence, const ServerIo& io = {});

}  // namespace runtime::acp_server
