#pragma once

#include <atomic>
#include <cstdio>
#include <memory>

namespace tarvik {

/// How a reply is written when standard output is not a terminal: what a
/// program reading it wants is the answer, so the text goes out as the model
/// wrote it (no Markdown rendering, no escape codes) and the tool headers go
/// to `activity` instead.
struct PlainOutput {
  /// Where tool headers go; null: nowhere.
  std::FILE* activity = nullptr;
  /// Shared by the turn's model calls: the text written last ended without
  /// a line end (the next reply's text starts on a line of its own, and the
  /// turn ends the line).
  std::shared_ptr<std::atomic<bool>> open_line = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarvik
