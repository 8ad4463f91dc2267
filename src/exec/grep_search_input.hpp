#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "support/json_decode.hpp"

namespace runtime {

/// The grep tool's input; the keys follow the command-line flags the model
/// knows ("-A", "-i", ...). `path` is the search root.
struct GrepSearchInput {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> glob;
  std::optional<std::string> output_mode;
  std::optional<std::size_t> before;   // key "-B"
  std::optional<std::size_t> after;    // key "-A"
  std::optional<std::size_t> context_short;  // key "-C"
  std::optional<std::size_t> context;
  std::optional<bool> line_numbers;      // key "-n"
  std::optional<bool> case_insensitive;  // key "-i"
  std::optional<std::string> file_type;  // key "type"
  std::optional<std::size_t> head_limit;
  std::optional<std::size_t> offset;
  std::optional<bool> multiline;
};

/// Reads the record from an object or a 14-element array; fails with the
/// shared reader texts ("missing field `pattern`", ...).
support::DecodeStatus decode_json(support::JsonSource& src, GrepSearchInput& out);

}  // namespace runtime
