#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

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

  /// A disk of `bytes` made by `mkfs.<type>` (with `mkfs_args` before the
  /// image's name) in the file `image`, loop-mounted at `at`: a file system
  /// the machine may not have mounted anywhere (ext4 with 1 MiB free, say).
  /// The reason when it cannot be made or mounted.
  static std::pair<std::optional<ScratchDisk>, std::string> mount_image(const std::filesystem::path& at,
                                                                        const std::filesystem::path& image,
                                                                        off_t bytes, const char* type,
                                                                        std::vector<std::string> mkfs_args = {}) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return {std::nullopt, std::string("no mount namespace here (needs root): ") + std::strerror(errno)};
    }
    const int made = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (made < 0 || ::ftruncate(made, bytes) != 0) {
      if (made >= 0) ::close(made);
      return {std::nullopt, "cannot make the image: " + std::string(std::strerror(errno))};
    }
    ::close(made);
    std::vector<std::string> args = {std::string("mkfs.") + type};
    args.insert(args.end(), mkfs_args.begin(), mkfs_args.end());
    args.push_back(image.string());
    if (!quietly_succeeds(args)) return {std::nullopt, args[0] + " is missing or failed"};
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return {std::nullopt, "no loop devices here: " + std::string(std::strerror(errno))};
    const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    std::string why = "no free loop device";
    // Another process may take the free device first: then the next one.
    for (int attempt = 0; attempt < 16 && file >= 0; ++attempt) {
      const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) {
        why = "no free loop device: " + std::string(std::strerror(errno));
        break;
      }
      const std::string device = "/dev/loop" + std::to_string(number);
      const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (loop < 0) {
        why = "cannot open " + device + ": " + std::strerror(errno);
        break;
      }
      loop_config config {};
      config.fd = static_cast<unsigned>(file);
      // Gone with the mount, or with this descriptor if it never comes.
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
        const int code = errno;
        why = "cannot attach " + device + ": " + std::strerror(code);
        ::close(loop);
        if (code == EBUSY) continue;
        break;
      }
      std::error_code ec;
      std::filesystem::create_directories(at, ec);
      const bool mounted = ::mount(device.c_str(), at.c_str(), type, 0, nullptr) == 0;
      why = mounted ? std::string() : std::string("cannot mount ") + device + ": " + std::strerror(errno);
      ::close(loop);
      ::close(file);
      ::close(control);
      if (!mounted) return {std::nullopt, why};
      return {std::optional<ScratchDisk>(ScratchDisk(at)), std::string()};
    }
    if (file >= 0) ::close(file);
    ::close(control);
    return {std::nullopt, why};
  }

  ScratchDisk(ScratchDisk&& other) noexcept : at_(std::exchange(other.at_, {})) {}
  ScratchDisk& operator=(ScratchDisk&&) = delete;
  ~ScratchDisk() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

  const std::filesystem::path& path() const { return at_; }

  /// Fills the disk (or the writer's quota on it) to the last byte with the
  /// file `name`, so that any write needing a block more fails. False when
  /// it never filled. `via` names the disk's folder another way (for a user
  /// who cannot walk the folders above it).
  bool fill(const std::string& name = ".filler", const std::filesystem::path& via = {}) const {
    const int fd = ::open(((via.empty() ? at_ : via) / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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

  /// Takes the disk's room for an unprivileged user (the blocks kept for
  /// root stay free) down to about `room` bytes with the file `name`.
  /// False when it had less.
  bool leave_room(off_t room, const std::string& name = ".filler") const {
    struct statvfs fs {};
    if (::statvfs(at_.c_str(), &fs) != 0) return false;
    const off_t free_bytes = static_cast<off_t>(fs.f_bavail * fs.f_frsize);
    if (free_bytes <= room) return false;
    const int fd = ::open((at_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool taken = ::posix_fallocate(fd, 0, free_bytes - room) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return taken;
  }

 private:
  // Runs `args` (looked up on PATH, and in the sbin folders where mkfs
  // lives) with its output dropped; whether it exited with 0.
  static bool quietly_succeeds(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    bool ok = false;
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
      const std::string program = dir + args[0];
      if (::access(program.c_str(), X_OK) != 0) continue;
      pid_t pid = -1;
      if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) break;
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    return ok;
  }

  explicit ScratchDisk(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;
};

}  // namespace testing_support
