#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "store/server_store.hpp"

// Skills users upload to the server: one SKILL.md or a ZIP bundle of a skill
// folder, stored either privately (a new version folder per upload and a
// manifest naming the active one) or shared by every user (one current copy).
// Every upload is unpacked into a staging folder beside the storage, checked
// there, and only then moved into place, so a refused upload never touches
// the version in use.
namespace server {

/// The normalised name, or "skill name must not be empty" / "invalid skill
/// name" (a separator, "..", a lone ".", or a control character).
tl::expected<std::string, std::string> validated_skill_name(std::string_view raw_name);

/// True when the upload's file name ends with ".zip" in any ASCII case.
bool is_bundle_file_name(std::string_view file_name);

/// How an upload asks for the room it takes, before anything of it is
/// written: `ask` is given what the upload may add to the disk (its files'
/// blocks, its folders' blocks and every inode, the version's folders and
/// manifest, the staging folders it passes through), and a refusal's text
/// becomes the upload's error; `give_back` is told at once of what was
/// asked and is not held after (an upload that failed, a staging folder
/// removed). `units` are the disk's. No `ask`: no bound.
struct UploadRoom {
  server_store::DiskSpace units;
  std::function<tl::expected<void, std::string>(const server_store::DiskUse& use)> ask;
  std::function<void(const server_store::DiskUse& use)> give_back;
};

/// What the upload unpacks to on a disk of `units`: the Markdown's file, or
/// a bundle's files (by the sizes its entries declare; unpacking stops at
/// an entry that gives more than it declared) and every folder it names or
/// implies, with the skill's own folder; none for an upload its storing
/// would refuse anyway.
std::optional<server_store::DiskUse> upload_disk_use(std::string_view file_name, std::string_view content,
                                                     const server_store::DiskSpace& units);

/// Stores a new private version of the skill for `user_id` and points its
/// manifest at it. Every version is kept, so each counts in `room` whole.
/// On error nothing visible changes. Uploads of one tenant take turns;
/// another tenant's upload never waits for them.
tl::expected<void, std::string> store_uploaded_skill(const std::filesystem::path& home, std::string_view user_id,
                                                     std::string_view raw_name, std::string_view file_name,
                                                     std::string_view content, const UploadRoom& room = {});

/// Replaces the shared copy of the skill; `room` is asked for what the new
/// copy holds beyond the one it replaces. On error the earlier copy stays.
tl::expected<void, std::string> store_shared_skill(const std::filesystem::path& home, std::string_view raw_name,
                                                   std::string_view file_name, std::string_view content,
                                                   const UploadRoom& room = {});

/// Writes `content` as `<directory>/SKILL.md` after checking it is UTF-8 and
/// its front-matter name fits `skill_name`.
/// Removes the staging folders under `home`'s server skills that no upload
/// holds (each upload holds a lock on its own while it runs): a server
/// killed during an upload leaves its folder, which no tenant is charged
/// for. The number removed.
std::size_t remove_abandoned_staging(const std::filesystem::path& home);

tl::expected<void, std::string> store_markdown_upload(const std::filesystem::path& directory,
                                                      std::string_view skill_name, std::string_view content);

/// Unpacks the ZIP archive `content` into `directory` (a common top folder
/// stripped), then checks its SKILL.md. Refuses, before writing anything,
/// archives with more than kMaxBundleEntries files and folders (the ones
/// its paths imply counted), a path beneath more than kMaxBundleDepth
/// folders, too large declared sizes, symbolic links or paths leaving the
/// folder; stops at an entry that decompresses to more
/// than it declared, so what it writes never passes what was declared.
tl::expected<void, std::string> store_bundle_upload(const std::filesystem::path& directory,
                                                    std::string_view skill_name, std::string_view content);

/// The entry name as a relative path ("/" and "\\" both separate, "." parts
/// dropped); none when a part is "..", holds a control character, or the
/// name starts at a root or with a drive ("C:"). The result may be empty.
std::optional<std::filesystem::path> sanitize_archive_path(std::string_view entry_name);

/// Accepts text whose front matter has no `name`, or one that normalises to
/// the requested name; otherwise "frontmatter name `{}` does not match
/// requested skill `{}`".
tl::expected<void, std::string> validate_frontmatter_name(std::string_view requested, std::string_view text);

}  // namespace server
