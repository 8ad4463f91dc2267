#pragma once

#include <string>

namespace bench {

/// The event stream cases of server_bench (stalled-streams, unread-session-gets,
/// ceiling, burst, keep-up, broadcast); -1 when `mode` is none of them.
int stream_cases(const std::string& mode, int argc, char** argv);

}  // namespace bench
