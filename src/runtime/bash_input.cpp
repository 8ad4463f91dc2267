/*
 * Decodes the shell tool's JSON input by tying each key to its member of the record, with a reader
 * of its own for the filesystem mode, which arrives as a word.
 */
#include "runtime/bash_input.hpp"

namespace runtime {

namespace {

support::DecodeStatus read_filesystem_mode(support::JsonSource& src, FilesystemIsolationMode& out) {
  return support::read_enum(src, out,
                            {{"off", FilesystemIsolationMode::Off},
                             {"workspace-only", FilesystemIsolationMode::WorkspaceOnly},
                             {"allow-list", FilesystemIsolationMode::AllowList}});
}

}  // namespace

support::DecodeStatus decode_json(support::JsonSource& src, BashCommandInput& out) {
  using support::field;
  // The order of the fields is part of the format: the array form carries no keys, so its third
  // element is the description. A new field put in the middle would shift the ones after it.
  return support::read_record(
      src, out, "BashCommandInput", field("command", &BashCommandInput::command),
      field("timeout", &BashCommandInput::timeout), field("description", &BashCommandInput::description),
      field("run_in_background", &BashCommandInput::run_in_background),
      field("dangerouslyDisableSandbox", &BashCommandInput::dangerously_disable_sandbox),
      field("namespaceRestrictions", &BashCommandInput::namespace_restrictions),
      field("isolateNetwork", &BashCommandInput::isolate_network),
      field("filesystemMode", &BashCommandInput::filesystem_mode).read_with(read_filesystem_mode),
      field("allowedMounts", &BashCommandInput::allowed_mounts));
}

}  // namespace runtime
