#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

/// Lowers this process's soft limit of open descriptors to `limit` until
/// the scope ends: a walk that keeps one open per folder level fails under
/// it ("Too many open files") once a tree is deeper than the limit.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

/// Makes `depth` nested folders `name` below `top`, each made from the one
/// above it so no path grows past what the kernel takes at once, and
/// writes `content` into the file `file` of the deepest. Returns the
/// file's path. Call `cut_deep_tree` before the tree is removed.
inline std::filesystem::path make_deep_tree(const std::filesystem::path& top, int depth, const std::string& name,
                                            const std::string& file, const std::string& content) {
  std::filesystem::path path = top;
  int at = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(at, 0);
  for (int i = 0; i < depth && at >= 0; ++i) {
    EXPECT_EQ(::mkdirat(at, name.c_str(), 0755), 0) << "level " << i;
    const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
    path /= name;
  }
  const int fd = at >= 0 ? ::openat(at, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  if (at >= 0) ::close(at);
  return path / file;
}

/// Moves every `every`-th folder of the chain `name` below `top` up into
/// `top`, so that no piece is deeper than `every` folders: removing a tree
/// keeps a descriptor per level, and by path its names pass what the kernel
/// takes at once.
inline void cut_deep_tree(const std::filesystem::path& top, const std::string& name, int every) {
  const int top_fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) return;
  int at = ::fcntl(top_fd, F_DUPFD_CLOEXEC, 0);
  for (int depth = 1, piece = 0; at >= 0; ++depth) {
    const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next >= 0 && depth % every == 0) {
      ::renameat(at, name.c_str(), top_fd, ("piece-" + std::to_string(piece++)).c_str());
    }
    ::close(at);
    at = next;
  }
  ::close(top_fd);
}

}  // namespace testing_support
