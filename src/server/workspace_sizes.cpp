#include "server/workspace_sizes.hpp"

#include <system_error>

namespace server {

namespace fs = std::filesystem;

std::uint64_t folder_bytes(const fs::path& root) {
  std::error_code ec;
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    // A link is not followed, not even to ask what it names: a tenant's link
    // out is no file of its own.
    if (it->is_symlink(status_ec) || !it->is_regular_file(status_ec)) continue;
    const auto size = it->file_size(status_ec);
    if (!status_ec) total += size;
  }
  return total;
}

WorkspaceSizes::WorkspaceSizes(fs::path workspaces, std::chrono::milliseconds refresh)
    : WorkspaceSizes(
          [workspaces = std::move(workspaces)](std::string_view user) {
            return std::vector<fs::path>{workspaces / std::string(user)};
          },
          refresh) {}

WorkspaceSizes::WorkspaceSizes(Folders folders, std::chrono::milliseconds refresh)
    : folders_(std::move(folders)), refresh_(refresh) {}

std::shared_ptr<WorkspaceSizes::Entry> WorkspaceSizes::entry(std::string_view user) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(user);
  if (it == entries_.end()) it = entries_.emplace(std::string(user), std::make_shared<Entry>()).first;
  return it->second;
}

void WorkspaceSizes::add(std::string_view user, std::uint64_t bytes) {
  auto kept = entry(user);
  std::lock_guard lock(kept->mu);
  // An unmeasured tenant's first measure sees the files themselves.
  if (kept->measured) kept->bytes += bytes;
}

std::uint64_t WorkspaceSizes::bytes(std::string_view user) {
  std::shared_ptr<Entry> entry = this->entry(user);
  const auto fresh = [&] {
    std::lock_guard lock(entry->mu);
    return entry->measured && std::chrono::steady_clock::now() - entry->at < refresh_;
  };
  const auto last = [&] {
    std::lock_guard lock(entry->mu);
    return entry->bytes;
  };
  if (fresh()) return last();
  std::unique_lock measuring(entry->measuring, std::try_to_lock);
  if (!measuring) {
    {
      std::lock_guard lock(entry->mu);
      if (entry->measured) return entry->bytes;
    }
    measuring.lock();
    if (fresh()) return last();
  }
  std::uint64_t measured = 0;
  for (const auto& folder : folders_(user)) measured += folder_bytes(folder);
  std::lock_guard lock(entry->mu);
  entry->measured = true;
  entry->bytes = measured;
  entry->at = std::chrono::steady_clock::now();
  return measured;
}

}  // namespace server
