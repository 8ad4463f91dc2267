#include "server/skill_upload.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "discovery/skills.hpp"
#include "server/skill_catalog.hpp"
#include "server/limits.hpp"
#include "server/workspace_sizes.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace server {

namespace fs = std::filesystem;

namespace {

// A tenant's uploads take turns, which keeps two uploads of one skill from
// interleaving their swaps or sharing a version folder; another tenant's
// upload takes a lock of its own and never waits for them. A lock lives
// while an upload holds or waits for it.
class UploadLocks {
 public:
  std::shared_ptr<std::mutex> of(const std::string& key) {
    std::lock_guard lock(mu_);
    // Locks no upload holds any more are dropped as new ones are made.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    auto& weak = locks_[key];
    auto held = weak.lock();
    if (!held) {
      held = std::make_shared<std::mutex>();
      weak = held;
    }
    return held;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

UploadLocks& upload_locks() {
  static UploadLocks locks;
  return locks;
}

std::int64_t now_ms() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return since < 0 ? 0 : static_cast<std::int64_t>(since);
}

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }
// The reason alone: the path names the server's own folders.
std::string os_text(const support::IoError& error) { return errno_text(error.code ? error.code : EIO); }

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

fs::path staging_parent(const fs::path& home) { return server_skills_dir(home) / ".staging"; }

// A folder made for one upload under `<home>/server-skills/.staging`, on
// the same file system as the storage so the finished copy can be renamed
// into place; it is not under any folder the catalogue scans. Removed with
// what is left in it when the upload ends. The upload holds a lock on it
// meanwhile, by which a start tells a folder a killed server left from one
// another server's upload is filling.
class StagingDir {
 public:
  static tl::expected<StagingDir, std::string> create(const fs::path& home) {
    const fs::path parent = staging_parent(home);
    if (auto made = support::create_private_directories(parent); !made) {
      return tl::make_unexpected(os_text(made.error()));
    }
    std::string pattern = (parent / "upload-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return tl::make_unexpected(errno_text(errno));
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      std::error_code ec;
      fs::remove_all(pattern, ec);
      return tl::make_unexpected(errno_text(error));
    }
    return StagingDir(fs::path(pattern), fd);
  }
  StagingDir(StagingDir&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
    other.path_.clear();
  }
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  const fs::path& path() const { return path_; }

 private:
  StagingDir(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_ = -1;
};

tl::expected<void, std::string> store_into(const fs::path& directory, std::string_view skill_name,
                                           std::string_view file_name, std::string_view content) {
  if (auto made = support::create_private_directories(directory); !made) {
    return tl::make_unexpected(os_text(made.error()));
  }
  if (is_bundle_file_name(file_name)) return store_bundle_upload(directory, skill_name, content);
  return store_markdown_upload(directory, skill_name, content);
}

// ---- ZIP reading ----

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

tl::expected<ZipArchive, std::string> open_archive(std::string_view content) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(content.data(), content.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return tl::make_unexpected(std::move(text));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    return tl::make_unexpected(std::move(text));
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

tl::expected<ZipFile, std::string> open_entry(zip_t* archive, zip_uint64_t index) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) return tl::make_unexpected(std::string(zip_strerror(archive)));
  return ZipFile(file);
}

bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  const zip_uint32_t mode = attributes >> 16;
  return (mode & 0170000u) == 0120000u;
}

// A bundle zipped from its folder holds "<folder>/..." everywhere: that
// folder is the skill itself and is not kept.
std::optional<fs::path> common_top(const std::vector<fs::path>& paths) {
  if (paths.empty() || std::distance(paths.front().begin(), paths.front().end()) < 2) return std::nullopt;
  const fs::path candidate = *paths.front().begin();
  const bool shared =
      std::all_of(paths.begin(), paths.end(), [&](const fs::path& p) { return !p.empty() && *p.begin() == candidate; });
  if (!shared) return std::nullopt;
  return candidate;
}

// The path as it is kept, the common top folder stripped.
fs::path kept_path(const fs::path& path, const std::optional<fs::path>& top) {
  if (!top || path.empty() || *path.begin() != *top) return path;
  fs::path rest;
  for (auto it = std::next(path.begin()); it != path.end(); ++it) rest /= *it;
  return rest;
}

bool is_folder_entry(std::string_view name) { return name.ends_with('/') || name.ends_with('\\'); }

// What a bundle makes: its files with their declared sizes and its folders
// (named or implied by a path), each once.
struct BundleShape {
  std::vector<std::uint64_t> files;
  std::set<fs::path> folders;
};

// The bundle's files and folders, refused past kMaxBundleEntries of them
// or past kMaxBundleDepth folders deep, before anything is written.
tl::expected<BundleShape, std::string> bundle_shape(zip_t* za, const std::vector<fs::path>& paths,
                                                    const std::optional<fs::path>& top) {
  BundleShape shape;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path kept = kept_path(paths[i], top);
    if (kept.empty()) continue;
    const char* raw = zip_get_name(za, i, 0);
    const bool folder = is_folder_entry(raw ? raw : "");
    const auto parts = static_cast<std::size_t>(std::distance(kept.begin(), kept.end()));
    const std::size_t depth = folder ? parts : parts - 1;
    if (depth > kMaxBundleDepth) {
      return tl::make_unexpected(fmt::format("bundle path is too deep: {} folders (max {})", depth, kMaxBundleDepth));
    }
    fs::path at;
    std::size_t seen = 0;
    for (const auto& part : kept) {
      at /= part;
      if (++seen == parts && !folder) break;
      shape.folders.insert(at);
    }
    if (!folder) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(za, i, 0, &st) != 0) return tl::make_unexpected(std::string(zip_strerror(za)));
      shape.files.push_back((st.valid & ZIP_STAT_SIZE) ? std::min<std::uint64_t>(st.size, kMaxBundleBytes + 1) : 0);
    }
    if (shape.files.size() + shape.folders.size() > kMaxBundleEntries) {
      return tl::make_unexpected(fmt::format("bundle contains too many files and folders: more than {}",
                                             kMaxBundleEntries));
    }
  }
  return shape;
}

std::string size_limit_error() { return fmt::format("bundle exceeds size limit of {} bytes", kMaxBundleBytes); }

// Copies one entry's bytes into a new file, up to what the entry declared:
// the room asked for the upload was the declared sizes, and the bytes that
// come out of the decompressor are the truth, so one that gives more is
// refused before its excess is written.
tl::expected<void, std::string> extract_entry(zip_file_t* entry, const fs::path& out_path, std::uint64_t declared) {
  std::uint64_t written = 0;
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::make_unexpected(errno_text(errno));
  std::vector<char> buffer(64 * 1024);
  tl::expected<void, std::string> result;
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) {
      result = tl::make_unexpected(std::string(zip_file_strerror(entry)));
      break;
    }
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    if (written > declared) {
      result = tl::make_unexpected(size_limit_error());
      break;
    }
    const char* data = buffer.data();
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      const ssize_t put = ::write(fd, data, left);
      if (put < 0) {
        if (errno == EINTR) continue;
        result = tl::make_unexpected(errno_text(errno));
        break;
      }
      data += put;
      left -= static_cast<std::size_t>(put);
    }
    if (!result) break;
  }
  if (::close(fd) != 0 && result) result = tl::make_unexpected(errno_text(errno));
  return result;
}

}  // namespace

tl::expected<std::string, std::string> validated_skill_name(std::string_view raw_name) {
  std::string name = normalize_skill_name(raw_name);
  if (name.empty()) return tl::make_unexpected(std::string("skill name must not be empty"));
  // The name becomes one folder name: nothing that walks up, stays put,
  // splits the path or hides in a control character.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || name == "." || has_control_character(name)) {
    return tl::make_unexpected(std::string("invalid skill name"));
  }
  return name;
}

bool is_bundle_file_name(std::string_view file_name) { return support::ascii_lower(file_name).ends_with(".zip"); }

std::optional<fs::path> sanitize_archive_path(std::string_view entry_name) {
  // Archives made on Windows may separate with backslashes; either way a
  // part must not climb out, start at a root or name a drive.
  if (!entry_name.empty() && (entry_name.front() == '/' || entry_name.front() == '\\')) return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  for (;;) {
    const auto end = entry_name.find_first_of("/\\", start);
    const std::string_view part =
        entry_name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return std::nullopt;
    if (start == 0 && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'))) {
      return std::nullopt;
    }
    if (has_control_character(part)) return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

tl::expected<void, std::string> validate_frontmatter_name(std::string_view requested, std::string_view text) {
  const std::string_view trimmed = support::trim_unicode(text);
  if (!trimmed.starts_with("---")) return {};
  const std::string_view rest = trimmed.substr(3);
  const auto close = rest.find("---");
  if (close == std::string_view::npos) return {};
  const auto entries = runtime::front_matter_entries(rest.substr(0, close), [](std::string_view) { return false; });
  for (const auto& entry : entries) {
    if (entry.is_item || entry.key != "name" || entry.value.empty()) continue;
    if (normalize_skill_name(entry.value) == normalize_skill_name(requested)) return {};
    return tl::make_unexpected(
        fmt::format("frontmatter name `{}` does not match requested skill `{}`", entry.value, requested));
  }
  return {};
}

tl::expected<void, std::string> store_markdown_upload(const fs::path& directory, std::string_view skill_name,
                                                      std::string_view content) {
  if (!support::is_valid_utf8(content)) return tl::make_unexpected(std::string("skill_md upload must be valid UTF-8"));
  if (auto checked = validate_frontmatter_name(skill_name, content); !checked) return checked;
  auto written = support::create_file_exclusive(directory / "SKILL.md", content, 0600);
  if (!written) return tl::make_unexpected(errno_text(written.error().code ? written.error().code : EIO));
  return {};
}

tl::expected<void, std::string> store_bundle_upload(const fs::path& directory, std::string_view skill_name,
                                                    std::string_view content) {
  auto archive = open_archive(content);
  if (!archive) return tl::make_unexpected(std::move(archive.error()));
  zip_t* za = archive->get();
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return tl::make_unexpected(std::string(zip_strerror(za)));
  if (static_cast<std::uint64_t>(count) > kMaxBundleEntries) {
    return tl::make_unexpected(fmt::format("bundle contains too many files: {} (max {})", count, kMaxBundleEntries));
  }

  // First pass: every check that needs no writing, so a refused bundle
  // leaves nothing behind.
  std::vector<fs::path> paths;
  std::uint64_t declared = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    auto entry = open_entry(za, i);
    if (!entry) return tl::make_unexpected(std::move(entry.error()));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0) return tl::make_unexpected(std::string(zip_strerror(za)));
    const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    declared = size > UINT64_MAX - declared ? UINT64_MAX : declared + size;
    if (declared > kMaxBundleBytes) return tl::make_unexpected(size_limit_error());
    if (is_symlink_entry(za, i)) return tl::make_unexpected(std::string("bundle uploads may not contain symlinks"));
    const std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    auto path = sanitize_archive_path(name);
    if (!path) return tl::make_unexpected(fmt::format("invalid bundle path: {}", support::utf8_lossy(name)));
    paths.push_back(std::move(*path));
  }

  const std::optional<fs::path> top = common_top(paths);
  if (auto shape = bundle_shape(za, paths, top); !shape) return tl::make_unexpected(std::move(shape.error()));

  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    auto entry = open_entry(za, i);
    if (!entry) return tl::make_unexpected(std::move(entry.error()));
    const char* raw = zip_get_name(za, i, 0);
    const std::string name = raw ? raw : "";
    auto path = sanitize_archive_path(name);
    if (!path) return tl::make_unexpected(fmt::format("invalid bundle path: {}", support::utf8_lossy(name)));
    const fs::path relative = kept_path(*path, top);
    if (relative.empty()) continue;
    const fs::path out = directory / relative;
    if (is_folder_entry(name)) {
      if (auto made = support::create_private_directories(out); !made) {
        return tl::make_unexpected(os_text(made.error()));
      }
      continue;
    }
    if (auto made = support::create_private_directories(out.parent_path()); !made) {
      return tl::make_unexpected(os_text(made.error()));
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0) return tl::make_unexpected(std::string(zip_strerror(za)));
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (auto copied = extract_entry(entry->get(), out, declared); !copied) return copied;
  }

  const fs::path skill_md = directory / "SKILL.md";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(skill_md, ec))) {
    return tl::make_unexpected(std::string("bundle must contain SKILL.md at its root"));
  }
  auto text = support::read_file(skill_md);
  if (!text) return tl::make_unexpected(errno_text(text.error().code ? text.error().code : EIO));
  if (!*text || !support::is_valid_utf8(**text)) return tl::make_unexpected(errno_text(EILSEQ));
  return validate_frontmatter_name(skill_name, **text);
}

std::optional<server_store::DiskUse> upload_disk_use(std::string_view file_name, std::string_view content,
                                                     const server_store::DiskSpace& units) {
  server_store::DiskUse use = new_folder_use(units);  // the skill's own folder
  if (!is_bundle_file_name(file_name)) {
    use += server_store::DiskUse{file_block_bytes(content.size(), units), 1};
    return use;
  }
  auto archive = open_archive(content);
  if (!archive) return std::nullopt;
  zip_t* za = archive->get();
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > kMaxBundleEntries) return std::nullopt;
  std::vector<fs::path> paths;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(za, i, 0);
    auto path = sanitize_archive_path(raw ? raw : "");
    if (!path) return std::nullopt;
    paths.push_back(std::move(*path));
  }
  auto shape = bundle_shape(za, paths, common_top(paths));
  if (!shape) return std::nullopt;
  std::uint64_t declared = 0;
  for (const std::uint64_t size : shape->files) {
    declared += size;
    if (declared > kMaxBundleBytes) return std::nullopt;
    use += server_store::DiskUse{file_block_bytes(size, units), 1};
  }
  for (std::size_t i = 0; i < shape->folders.size(); ++i) use += new_folder_use(units);
  return use;
}

namespace {

// Room asked for an upload and given back, at the latest, as the upload
// ends: `keep` is what it holds from then on.
class AskedRoom {
 public:
  explicit AskedRoom(const UploadRoom& room) : room_(&room) {}
  AskedRoom(const AskedRoom&) = delete;
  AskedRoom& operator=(const AskedRoom&) = delete;
  ~AskedRoom() {
    if (!room_->give_back) return;
    server_store::DiskUse back{asked_.bytes - std::min(asked_.bytes, kept_.bytes),
                               asked_.inodes - std::min(asked_.inodes, kept_.inodes)};
    if (back.bytes > 0 || back.inodes > 0) room_->give_back(back);
  }
  tl::expected<void, std::string> ask(const server_store::DiskUse& use) {
    if (!room_->ask) return {};
    if (auto allowed = room_->ask(use); !allowed) return allowed;
    asked_ = use;
    return {};
  }
  void keep(const server_store::DiskUse& use) { kept_ = use; }

 private:
  const UploadRoom* room_;
  server_store::DiskUse asked_;
  server_store::DiskUse kept_;
};

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

tl::expected<void, std::string> store_uploaded_skill(const fs::path& home, std::string_view user_id,
                                                     std::string_view raw_name, std::string_view file_name,
                                                     std::string_view content, const UploadRoom& room) {
  auto name = validated_skill_name(raw_name);
  if (!name) return tl::make_unexpected(std::move(name.error()));
  auto users = user_skills_dir(home, user_id);
  if (!users) return tl::make_unexpected(std::move(users.error()));
  const fs::path skill_root = *users / *name;

  const auto tenant_lock = upload_locks().of("user:" + std::string(user_id));
  std::lock_guard lock(*tenant_lock);
  // Asked for the whole of what the upload may add: its files and folders,
  // the staging folders it passes through, the tenant's own skills folder
  // (its first upload makes it), the skill's folder, its versions folder
  // and the new version's when they are made, and a manifest beside the one
  // it replaces. What is not held once it is done is given back then; the
  // folders it made on the way stay counted, done or not, as they stay.
  const server_store::DiskUse folder = new_folder_use(room.units);
  const server_store::DiskUse manifest{file_block_bytes(kManifestBytes, room.units), 1};
  const auto unpacked = upload_disk_use(file_name, content, room.units);
  AskedRoom asked(room);
  const fs::path versions = skill_root / "versions";
  std::vector<fs::path> new_folders;
  for (const fs::path& way : {*users, skill_root, versions}) {
    if (!exists_here(way)) new_folders.push_back(way);
  }
  const auto folders_of = [&](std::size_t count) {
    return server_store::DiskUse{folder.bytes * count, folder.inodes * count};
  };
  server_store::DiskUse kept;
  if (unpacked) {
    server_store::DiskUse whole = *unpacked;
    whole += folders_of(3 + new_folders.size());  // staging (2) and the version, beside those on the way
    whole += manifest;
    if (auto allowed = asked.ask(whole); !allowed) return allowed;
    kept = *unpacked;
    kept += folder;  // the version's folder
    kept += folders_of(new_folders.size());
    if (!exists_here(skill_root / "manifest.json")) kept += manifest;
  }
  auto staging = StagingDir::create(home);
  if (!staging) return tl::make_unexpected(std::move(staging.error()));
  const fs::path staged = staging->path() / "new" / *name;
  if (auto stored = store_into(staged, *name, file_name, content); !stored) return stored;

  // The version folder is made only now, for a checked upload; an upload in
  // the same millisecond as an earlier one takes the next free number.
  std::error_code ec;
  auto made_versions = support::create_private_directories(versions);
  const auto made_on_the_way = static_cast<std::size_t>(
      std::count_if(new_folders.begin(), new_folders.end(), [](const fs::path& way) { return exists_here(way); }));
  if (unpacked) asked.keep(folders_of(made_on_the_way));
  if (!made_versions) return tl::make_unexpected(os_text(made_versions.error()));
  std::int64_t stamp = now_ms();
  std::string version;
  for (;;) {
    version = fmt::format("v{}", stamp);
    if (::mkdir((versions / version).c_str(), 0700) == 0) break;
    if (errno != EEXIST) return tl::make_unexpected(errno_text(errno));
    ++stamp;
  }
  const fs::path version_dir = versions / version;
  if (::rename(staged.c_str(), (version_dir / *name).c_str()) != 0) {
    const int code = errno;
    fs::remove_all(version_dir, ec);
    return tl::make_unexpected(errno_text(code));
  }

  HostedSkillManifest manifest_record{*name, version, now_ms()};
  support::AtomicWriteOptions options;
  options.mode = 0600;
  auto written =
      support::write_file_atomic(skill_root / "manifest.json", hosted_skill_manifest_json(manifest_record), options);
  if (!written) {
    // Never activated: leave no orphan version behind.
    fs::remove_all(version_dir, ec);
    return tl::make_unexpected(errno_text(written.error().code ? written.error().code : EIO));
  }
  asked.keep(kept);
  return {};
}

tl::expected<void, std::string> store_shared_skill(const fs::path& home, std::string_view raw_name,
                                                   std::string_view file_name, std::string_view content,
                                                   const UploadRoom& room) {
  auto name = validated_skill_name(raw_name);
  if (!name) return tl::make_unexpected(std::move(name.error()));
  const fs::path target = shared_skills_dir(home) / *name;

  const auto shared_lock = upload_locks().of("shared");
  std::lock_guard lock(*shared_lock);
  // The new copy is made whole beside the old one before the swap: asked
  // in full, with the staging folders; what the old copy held is given
  // back once it is gone.
  const server_store::DiskUse folder = new_folder_use(room.units);
  const auto unpacked = upload_disk_use(file_name, content, room.units);
  AskedRoom asked(room);
  if (unpacked) {
    server_store::DiskUse whole = *unpacked;
    whole += folder;
    whole += folder;
    if (auto allowed = asked.ask(whole); !allowed) return allowed;
  }
  const server_store::DiskUse old_held = held_on_disk(target, kMaxBundleEntries * 2);
  auto staging = StagingDir::create(home);
  if (!staging) return tl::make_unexpected(std::move(staging.error()));
  const fs::path staged = staging->path() / "new" / *name;
  if (auto stored = store_into(staged, *name, file_name, content); !stored) return stored;

  std::error_code ec;
  if (auto made = support::create_private_directories(target.parent_path()); !made) {
    return tl::make_unexpected(os_text(made.error()));
  }
  // Swap: the old copy moves aside into the staging folder (removed with
  // it), the new one takes its place, and a failed move puts the old back.
  const fs::path old_copy = staging->path() / "old";
  const bool had_old = fs::exists(fs::symlink_status(target, ec));
  if (had_old && ::rename(target.c_str(), old_copy.c_str()) != 0) return tl::make_unexpected(errno_text(errno));
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int code = errno;
    if (had_old) (void)::rename(old_copy.c_str(), target.c_str());
    return tl::make_unexpected(errno_text(code));
  }
  if (unpacked) asked.keep(*unpacked);
  if (had_old && room.give_back && (old_held.bytes > 0 || old_held.inodes > 0)) room.give_back(old_held);
  return {};
}

std::size_t remove_abandoned_staging(const fs::path& home) {
  std::size_t removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(staging_parent(home), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Held: an upload of another server on this home is filling it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code gone;
      if (fs::remove_all(it->path(), gone) > 0 && !gone) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace server
