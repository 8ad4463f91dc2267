/*
 * Maps the JSON keys of a grep request, many of them spelled like command-line flags, onto the
 * members of GrepSearchInput through the shared record reader.
 */
#include "exec/grep_search_input.hpp"

namespace runtime {

support::DecodeStatus decode_json(support::JsonSource& src, GrepSearchInput& out) {
  using support::field;
  using support::read_usize;
  // The fields stand in the order the struct declares them; keep the two in step. The six sizes
  // name read_usize explicitly, while the other fields use the reader's default. "-C" and
  // "context" fill separate members, so a request may carry both.
  return support::read_record(src, out, "GrepSearchInput", field("pattern", &GrepSearchInput::pattern),
                              field("path", &GrepSearchInput::path), field("glob", &GrepSearchInput::glob),
                              field("output_mode", &GrepSearchInput::output_mode),
                              field("-B", &GrepSearchInput::before).read_with(read_usize),
                              field("-A", &GrepSearchInput::after).read_with(read_usize),
                              field("-C", &GrepSearchInput::context_short).read_with(read_usize),
                              field("context", &GrepSearchInput::context).read_with(read_usize),
                              field("-n", &GrepSearchInput::line_numbers),
                              field("-i", &GrepSearchInput::case_insensitive),
                              field("type", &GrepSearchInput::file_type),
                              field("head_limit", &GrepSearchInput::head_limit).read_with(read_usize),
                              field("offset", &GrepSearchInput::offset).read_with(read_usize),
                              field("multiline", &GrepSearchInput::multiline));
}

}  // namespace runtime
