#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/fd.hpp"
#include "support/os_error.hpp"
#include "support/overwrite.hpp"

namespace support {

namespace fs = std::filesystem;

IoError io_error(std::string_view op, const fs::path& path, int code) {
  return IoError{fmt::format("{} {}: {}", op, path.string(), std::strerror(code)), code};
}

std::string os_error_text(const IoError& error) {
  if (error.code == 0) return error.message;
  return os_error_text(error.code) + std::string(left_file_text(error.left));
}

namespace {

// Closes a descriptor on every path out of a function.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The mkostemp template of a file staged beside `path` in `dir`:
// ".<name>.tmp.XXXXXX", NUL-terminated.
std::vector<char> staging_template(const fs::path& dir, const fs::path& path) {
  const std::string text = (dir / fmt::format(".{}.tmp.XXXXXX", path.filename().string())).string();
  std::vector<char> name(text.begin(), text.end());
  name.push_back('\0');
  return name;
}

// The rest of an open file, after the caller has checked what it is.
tl::expected<std::optional<std::string>, IoError> read_open_file(int fd, const struct stat& st,
                                                                 const fs::path& path, std::size_t max_bytes) {
  if (S_ISDIR(st.st_mode)) return tl::make_unexpected(io_error("read", path, EISDIR));
  std::string out;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::size_t>(st.st_size) > max_bytes) {
      return tl::make_unexpected(IoError{
          fmt::format("read {}: file is larger than {} bytes", path.string(), max_bytes), EFBIG});
    }
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(io_error("read", path, errno));
    }
    if (n == 0) break;
    // The file may grow after fstat, or be a pipe with no size at all.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return tl::make_unexpected(IoError{
          fmt::format("read {}: file is larger than {} bytes", path.string(), max_bytes), EFBIG});
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace

tl::expected<std::optional<std::string>, IoError> read_file(const fs::path& path,
                                                            std::size_t max_bytes) {
  FdGuard guard{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (guard.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return tl::make_unexpected(io_error("open", path, errno));
  }
  struct stat st {};
  if (::fstat(guard.fd, &st) != 0) return tl::make_unexpected(io_error("stat", path, errno));
  return read_open_file(guard.fd, st, path, max_bytes);
}

tl::expected<std::optional<std::string>, IoError> read_regular_file(const fs::path& path,
                                                                    std::size_t max_bytes) {
  // Opening a named pipe for reading waits for a writer, which may never
  // come; without blocking, the open returns at once and fstat tells what it
  // is. O_NOCTTY keeps a terminal device from becoming ours.
  FdGuard guard{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (guard.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return tl::make_unexpected(io_error("open", path, errno));
  }
  struct stat st {};
  if (::fstat(guard.fd, &st) != 0) return tl::make_unexpected(io_error("stat", path, errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return tl::make_unexpected(IoError{fmt::format("read {}: not a regular file", path.string()), 0});
  }
  return read_open_file(guard.fd, st, path, max_bytes);
}

bool resolves_within(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real_path = fs::canonical(path, ec);
  if (ec) return false;
  auto inside = real_path.begin();
  for (auto part = real_root.begin(); part != real_root.end(); ++part, ++inside) {
    if (inside == real_path.end() || *inside != *part) return false;
  }
  return true;
}

tl::expected<void, IoError> write_file_atomic(const fs::path& path, std::string_view content,
                                              const AtomicWriteOptions& options) {
  return write_file_atomic(path, TextBody(content), options);
}

tl::expected<void, IoError> write_file_atomic(const fs::path& path, const BodySource& content,
                                              const AtomicWriteOptions& options) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (options.create_parents && path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tl::make_unexpected(io_error("create directory", dir, ec.value()));
  }

  mode_t mode = 0644;
  if (options.mode) {
    mode = *options.mode;
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }

  std::vector<char> name = staging_template(dir, path);
  FdGuard guard{::mkostemp(name.data(), O_CLOEXEC)};
  if (guard.fd < 0) return tl::make_unexpected(io_error("create temp file in", dir, errno));
  const fs::path tmp(name.data());
  auto fail = [&](std::string_view op, int code) {
    ::unlink(tmp.c_str());
    return tl::make_unexpected(io_error(op, path, code));
  };

  // Without an explicit mode the new file gets the umask applied, as a plain
  // create would; with one (secrets: 0600) it is exact from the first byte on.
  mode_t effective = mode;
  if (!options.mode) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) effective = mode & ~mask;
  }
  if (::fchmod(guard.fd, effective) != 0) return fail("chmod", errno);
  if (!write_body(guard.fd, content)) return fail("write", errno);
  if (::fsync(guard.fd) != 0) return fail("sync", errno);
  if (::close(guard.fd) != 0) {
    guard.fd = -1;
    return fail("close", errno);
  }
  guard.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);

  // Make the rename itself durable; a failure here leaves a complete file.
  FdGuard dir_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir_fd.fd >= 0) ::fsync(dir_fd.fd);
  return {};
}

std::string_view left_file_text(LeftFile left) {
  switch (left) {
    case LeftFile::unsaid:
      return {};
    case LeftFile::unchanged:
      return "; the file was left unchanged";
    case LeftFile::not_restored:
      return "; the file could not be put back as it was";
  }
  return {};
}

tl::expected<void, IoError> write_file_in_place(const fs::path& path, std::string_view content) {
  const auto not_regular = [&path] {
    return tl::make_unexpected(IoError{fmt::format("open {}: not a regular file", path.string()), 0});
  };
  // Opening a named pipe for writing waits for a reader, which may never
  // come; without blocking, the open fails at once (ENXIO) or succeeds and
  // fstat tells what it opened.
  auto target = open_for_overwrite([&path](int flags, mode_t mode) {
    return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  });
  if (!target) {
    if (target.error() == ENXIO) return not_regular();
    return tl::make_unexpected(io_error("open", path, target.error()));
  }
  const int fd = target->fd.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::make_unexpected(io_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return not_regular();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return tl::make_unexpected(io_error("fcntl", path, errno));
  }
  const auto open_folder = [&path] {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    return UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  };
  if (auto written = overwrite_open_file(fd, content, open_folder); !written) {
    LeftFile left = written.error().unchanged ? LeftFile::unchanged : LeftFile::not_restored;
    // A file this write made goes again, unless another took its name.
    struct stat now {};
    if (target->created && ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
        ::unlink(path.c_str()) == 0) {
      left = LeftFile::unchanged;
    }
    IoError error = io_error("write", path, written.error().code);
    if (!written.error().reason.empty()) {
      error = IoError{fmt::format("write {}: {}", path.string(), written.error().reason), 0};
    }
    error.message += left_file_text(left);
    error.left = left;
    return tl::make_unexpected(std::move(error));
  }
  // close() is where some file systems (NFS) report a failed write.
  if (::close(target->fd.release()) != 0) return tl::make_unexpected(io_error("close", path, errno));
  return {};
}

namespace {

// The old way: create the name itself, then write. A process killed in
// between leaves the file empty or cut, so this serves only where hard
// links are not available.
tl::expected<bool, IoError> create_in_place_exclusive(const fs::path& path, std::string_view content, mode_t mode) {
  FdGuard guard{
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (guard.fd < 0) {
    if (errno == EEXIST) return false;
    return tl::make_unexpected(io_error("create", path, errno));
  }
  // The umask may have narrowed the mode; never widen it past what was asked.
  if (::fchmod(guard.fd, mode) != 0 || !write_fully(guard.fd, content) || ::fsync(guard.fd) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    return tl::make_unexpected(io_error("write", path, code));
  }
  return true;
}

}  // namespace

tl::expected<bool, IoError> create_file_exclusive(const fs::path& path, std::string_view content,
                                                  mode_t mode) {
  // Written and synced under a temporary name, then linked into place:
  // link() fails when the name exists (a symlink included, which it never
  // follows), so the name appears only with all of its content. A process
  // killed half-way leaves at most the temporary file, never an empty or
  // cut file that later readers would take for the real one.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::vector<char> name = staging_template(dir, path);
  FdGuard guard{::mkostemp(name.data(), O_CLOEXEC)};
  if (guard.fd < 0) return tl::make_unexpected(io_error("create", path, errno));
  const fs::path tmp(name.data());
  struct Unlink {
    const fs::path& file;
    ~Unlink() { ::unlink(file.c_str()); }
  } remove_tmp{tmp};
  if (::fchmod(guard.fd, mode) != 0 || !write_fully(guard.fd, content) || ::fsync(guard.fd) != 0) {
    return tl::make_unexpected(io_error("write", path, errno));
  }
  if (::link(tmp.c_str(), path.c_str()) == 0) return true;
  const int code = errno;
  if (code == EEXIST) return false;
  if (code == EPERM || code == ENOTSUP || code == EOPNOTSUPP) return create_in_place_exclusive(path, content, mode);
  return tl::make_unexpected(io_error("create", path, code));
}

tl::expected<fs::path, IoError> make_private_temp_dir(std::string_view prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  fs::path base = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(name.data()) == nullptr) return tl::make_unexpected(io_error("create temp dir in", base, errno));
  return fs::path(name.data());
}

tl::expected<void, IoError> create_private_directories(const fs::path& path) {
  if (path.empty()) return {};
  fs::path built;
  for (const auto& part : path) {
    built /= part;
    struct stat st {};
    if (::stat(built.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return tl::make_unexpected(io_error("create directory", built, ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return tl::make_unexpected(io_error("create directory", built, errno));
    // The mode is asked for at creation; a umask can only take from it.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return tl::make_unexpected(io_error("create directory", built, errno));
    }
  }
  return {};
}

tl::expected<void, IoError> ensure_private_directory(const fs::path& path) {
  if (auto created = create_private_directories(path); !created) return created;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(io_error("open directory", path, errno));
  struct stat st {};
  int failed = 0;
  if (::fstat(fd, &st) != 0) {
    failed = errno;
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    failed = errno;
  }
  ::close(fd);
  if (failed != 0) return tl::make_unexpected(io_error("chmod", path, failed));
  return {};
}

tl::expected<TempDir, IoError> TempDir::create(std::string_view prefix) {
  auto path = make_private_temp_dir(prefix);
  if (!path) return tl::make_unexpected(path.error());
  return TempDir(std::move(*path));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    this->~TempDir();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace support
