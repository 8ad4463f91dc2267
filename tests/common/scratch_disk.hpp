#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace testing_support {

/// A file system of its own mounted at a folder for as long as it lives,
/// seen by this process alone: "tmpfs" with "size=1m" is a disk that fills,
/// "ramfs" one that cannot reserve room ahead of a write.
class ScratchDisk {
 public:
  /// Mounts `type` with `options` at `at` (made when missing). The reason
  /// when this process may not mount (no root, no mount namespace).
  static std::pair<std::optional<ScratchDisk>, std::string> mount(const std::filesystem::path& at, const char* type,
                                                                  const char* options = nullptr) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return {std::nullopt, std::string("no mount namespace here (needs root): ") + std::strerror(errno)};
    }
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    if (::mount(type, at.c_str(), type, 0, options) != 0) {
      return {std::nullopt, std::string("cannot mount ") + type + ": " + std::strerror(errno)};
    }
    return {std::optional<ScratchDisk>(ScratchDisk(at)), std::string()};
  }

  ScratchDisk(ScratchDisk&& other) noexcept : at_(std::exchange(other.at_, {})) {}
  ScratchDisk& operator=(ScratchDisk&&) = delete;
  ~ScratchDisk() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

  const std::filesystem::path& path() const { return at_; }

  /// Fills the disk (or the writer's quota on it) to the last byte with the
  /// file `name`, so that any write needing a block more fails. False when
  /// it never filled.
  bool fill(const std::string& name = ".filler") const {
    const int fd = ::open((at_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(64 * 1024, 'f');
    bool full = false;
    // Large writes while they fit, then ever smaller ones, down to the
    // last byte of the last block.
    for (std::size_t size = chunk.size(); size > 0 && !full; size /= 2) {
      for (;;) {
        const ssize_t n = ::write(fd, chunk.data(), size);
        if (n == static_cast<ssize_t>(size)) continue;
        if (n < 0 && errno != ENOSPC && errno != EDQUOT) {
          ::close(fd);
          return false;
        }
        if (size == 1) full = n < 0;
        break;
      }
    }
    ::close(fd);
    return full;
  }

 private:
  explicit ScratchDisk(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;
};

}  // namespace testing_support
