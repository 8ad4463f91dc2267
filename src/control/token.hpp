#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/files.hpp"

// The shared secret of the control socket. It lives in a file beside the
// socket, readable by its owner only; whoever can read it may use the socket.
namespace control_socket {

/// 64 lowercase hexadecimal digits for 32 bytes of the system's secure
/// random source (a clock-derived fallback only when that source fails).
std::string generate_token();

/// True when both strings hold the same bytes. Strings of one length are
/// compared in a time that does not depend on where they differ.
bool constant_time_eq(std::string_view a, std::string_view b);

/// `home`/control.sock and `home`/control.token.
std::filesystem::path control_endpoint(const std::filesystem::path& home);
std::filesystem::path control_token_path(const std::filesystem::path& home);

/// Makes `home` (missing parents included; the folder itself with mode
/// 0700 when new) and keeps it private: a folder of another user is refused
/// with "control home <path> belongs to another user", and write access for
/// others is removed. Then returns the token of `home`/control.token: its
/// text without surrounding white space when the file is a regular file
/// (never followed through a link) holding valid UTF-8 that is not blank,
/// its mode narrowed to the owner; otherwise a new token written atomically
/// with mode 0600. Fails with the folder's or the write's error.
tl::expected<std::string, support::IoError> ensure_control_token(const std::filesystem::path& home);

}  // namespace control_socket
