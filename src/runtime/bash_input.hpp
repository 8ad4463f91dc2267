#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/sandbox.hpp"
#include "support/json_decode.hpp"

namespace runtime {

/// The shell tool's input. Besides what the model is offered, it takes the
/// per-call sandbox settings, which only trusted callers send.
struct BashCommandInput {
  std::string command;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> description;
  std::optional<bool> run_in_background;
  std::optional<bool> dangerously_disable_sandbox;  // key "dangerouslyDisableSandbox"
  std::optional<bool> namespace_restrictions;       // key "namespaceRestrictions"
  std::optional<bool> isolate_network;              // key "isolateNetwork"
  std::optional<FilesystemIsolationMode> filesystem_mode;  // key "filesystemMode"
  std::optional<std::vector<std::string>> allowed_mounts;  // key "allowedMounts"
};

/// Reads the record from an object or a 9-element array; fails with the
/// shared reader texts ("missing field `command`", ...).
support::DecodeStatus decode_json(support::JsonSource& src, BashCommandInput& out);

}  // namespace runtime
