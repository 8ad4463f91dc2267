// Arbitrary bytes as an uploaded skill bundle: the archive reader, the entry
// checks and the extraction. Whatever the archive holds, nothing may land
// outside the target folder, no link may be made, and no more than the
// size limit may be written. The input is also taken as one entry name for
// the path check on its own.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_util.hpp"
#include "server/limits.hpp"
#include "server/skill_upload.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto path = server::sanitize_archive_path(input)) {
    fuzz::check(path->is_relative(), "a sanitised entry path is relative");
    for (const auto& part : *path) fuzz::check(part != "..", "a sanitised entry path never climbs");
  }

  const fs::path box = fuzz::scratch_dir() / "box";
  const fs::path target = box / "skill";
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::create_directories(target, ec);
  fuzz::check(!ec, "scratch target made");
  (void)server::store_bundle_upload(target, "skill", input);

  std::uintmax_t written = 0;
  for (auto it = fs::recursive_directory_iterator(box, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status();
    fuzz::check(!fs::is_symlink(status), "no link is extracted");
    const auto relative = fs::relative(it->path(), target, ec);
    fuzz::check(!relative.empty() && *relative.begin() != "..", "everything extracted stays in the target");
    if (fs::is_regular_file(status)) written += fs::file_size(it->path(), ec);
  }
  fuzz::check(written <= server::kMaxBundleBytes, "no more than the size limit is written");
  fs::remove_all(box, ec);
  return 0;
}
