#include "support/name_watch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/beneath.hpp"

namespace support {

namespace fs = std::filesystem;

namespace {

// What changes which folder a name in a watched folder leads to: the name
// renamed away or onto (an exchange is both), made or removed; and the
// watched folder itself moved, removed or unmounted.
constexpr std::uint32_t kWatched = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVE_SELF |
                                   IN_DELETE_SELF | IN_UNMOUNT | IN_ONLYDIR;

IoError failed(std::string_view what, int code) {
  return IoError{fmt::format("the names leading to the folder cannot be watched: {}: {}", what, std::strerror(code)),
                 code};
}

IoError moving() {
  return IoError{"the folder's name led elsewhere while it was being watched (it is being moved)", EAGAIN};
}

bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

tl::expected<NameWatch, IoError> NameWatch::start(int folder_fd) {
  struct stat folder {};
  if (::fstat(folder_fd, &folder) != 0) return tl::make_unexpected(failed("the folder", errno));
  if (folder_deleted(folder_fd)) return tl::make_unexpected(IoError{"the folder is gone: it was deleted", ENOENT});

  NameWatch watch;
  // The name a program started in the folder reads (getcwd): the kernel's,
  // with no link on the way.
  auto name = read_link_at(AT_FDCWD, fmt::format("/proc/self/fd/{}", folder_fd));
  if (!name) return tl::make_unexpected(failed("its name", name.error()));
  if (name->empty() || (*name)[0] != '/') return tl::make_unexpected(moving());
  watch.name_ = fs::path(*name).lexically_normal();

  watch.inotify_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.inotify_) return tl::make_unexpected(failed("inotify", errno));

  // Each folder on the way is watched before the name in it is looked up,
  // so a change of that name after the look-up is an event, and what the
  // look-up found held until then.
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return tl::make_unexpected(failed("/", errno));
  for (const auto& part : watch.name_.relative_path()) {
    const std::string component = part.string();
    if (component.empty()) continue;  // a trailing separator
    const int wd = ::inotify_add_watch(watch.inotify_.get(), fmt::format("/proc/self/fd/{}", dir.get()).c_str(),
                                       kWatched);
    if (wd < 0) return tl::make_unexpected(failed("a folder above it", errno));
    watch.watches_.push_back(wd);
    watch.names_.push_back(component);
    UniqueFd next(::openat(dir.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return tl::make_unexpected(moving());
    dir = std::move(next);
  }
  struct stat reached {};
  if (::fstat(dir.get(), &reached) != 0 || !same(reached, folder)) return tl::make_unexpected(moving());
  // A change met on the way (renamed away and back) leaves the way found
  // in doubt.
  if (!watch.held()) return tl::make_unexpected(moving());
  return watch;
}

bool NameWatch::held() {
  if (!held_) return false;
  alignas(struct inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: nothing (more) happened. Anything else: nothing can be
      // known of what happened.
      if (errno != EAGAIN) held_ = false;
      return held_;
    }
    if (got == 0) return held_;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      // Events were dropped: any of them may have been one of ours.
      if (event->mask & IN_Q_OVERFLOW) held_ = false;
      if (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) held_ = false;
      if (event->len == 0) continue;
      const std::string_view changed(event->name);
      for (std::size_t i = 0; i < watches_.size(); ++i) {
        if (watches_[i] == event->wd && names_[i] == changed) held_ = false;
      }
    }
  }
}

}  // namespace support
