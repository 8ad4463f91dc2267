#include "control/token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "support/fd.hpp"
#include "support/utf8.hpp"

namespace control_socket {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTokenBytes = 32;
// A token file is a few dozen bytes; anything far larger is not one.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

// The folder itself, written as a path that names it even when empty.
fs::path folder(const fs::path& home) { return home.empty() ? fs::path(".") : home; }

tl::expected<void, support::IoError> make_private_home(const fs::path& home) {
  const fs::path dir = folder(home);
  if (dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return tl::make_unexpected(support::io_error("create directory", dir.parent_path(), ec.value()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::make_unexpected(support::io_error("create directory", dir, errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return tl::make_unexpected(support::io_error("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return tl::make_unexpected(support::io_error("create directory", dir, ENOTDIR));
  if (st.st_uid != ::geteuid()) {
    return tl::make_unexpected(support::IoError{fmt::format("control home {} belongs to another user", dir.string())});
  }
  // Another user who may write here could swap the socket or the token
  // file for their own.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(dir.c_str(), st.st_mode & 07755) != 0) {
    return tl::make_unexpected(support::io_error("chmod", dir, errno));
  }
  return {};
}

// The token kept in the file, or nothing when the file is missing, not a
// regular file, unreadable, not UTF-8 or blank.
std::optional<std::string> read_token(const fs::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxTokenFileBytes) return std::nullopt;
  }
  if (!support::is_valid_utf8(text)) return std::nullopt;
  const std::string_view token = support::trim_unicode(text);
  if (token.empty()) return std::nullopt;
  // A token others can read is no secret; an earlier or hand-made file is
  // narrowed to its owner.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 07700);
  return std::string(token);
}

}  // namespace

std::string generate_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = since.count() < 0
                           ? std::uint64_t{0}
                           : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(nanos >> (i % 16));
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

fs::path control_endpoint(const fs::path& home) { return home / "control.sock"; }

fs::path control_token_path(const fs::path& home) { return home / "control.token"; }

tl::expected<std::string, support::IoError> ensure_control_token(const fs::path& home) {
  if (auto made = make_private_home(home); !made) return tl::make_unexpected(made.error());
  const fs::path path = control_token_path(home);
  if (auto token = read_token(path)) return *token;

  std::string token = generate_token();
  support::AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parents = false;
  if (auto written = support::write_file_atomic(path, token, options); !written) {
    return tl::make_unexpected(written.error());
  }
  return token;
}

}  // namespace control_socket
