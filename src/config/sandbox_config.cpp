/*
 * Decodes the isolation mode from JSON through an exact table of labels, which has to stay in step
 * with the label functions in the header.
 */
#include "config/sandbox_config.hpp"

namespace runtime {

support::DecodeStatus decode_json(support::JsonSource& src, FilesystemIsolationMode& out) {
  return support::read_enum(src, out,
                            {{"off", FilesystemIsolationMode::Off},
                             {"workspace-only", FilesystemIsolationMode::WorkspaceOnly},
                             {"allow-list", FilesystemIsolationMode::AllowList}});
}

}  // namespace runtime
