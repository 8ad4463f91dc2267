#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/text_search.hpp"

// One file searched the way the grep tool searches it, read as a stream:
// whatever the file's size, a search holds a buffer of a bounded size, the
// lines it reports and the context lines they may still need. The answers
// are those of a search of the whole text read at once, within the bounds
// below (see grep_stream.cpp for what happens past them).
namespace runtime {

/// The smallest read, and how far a window over a long line reaches back
/// into the one before it.
inline constexpr std::size_t kGrepChunkBytes = std::size_t{64} << 10;
/// A line is held whole up to this many bytes (its line end not counted);
/// a longer one is searched through piece by piece and reported cut.
inline constexpr std::size_t kGrepLineBytes = std::size_t{1} << 20;
/// How far a line bound reaches past a chunk at the least. The windows over
/// a long line overlap by a chunk; past it the buffer must hold the
/// character before the window, the last whole one (what "$" sees after
/// it) and the bytes of one still being read, or a full buffer could hold
/// no window that moves on.
inline constexpr std::size_t kGrepLineMargin = 16;
/// The reported lines one search holds, counted as they are sent (escaped
/// as JSON), the before-context lines a file's reports may still need
/// counted alike.
inline constexpr std::size_t kGrepHeldBytes = std::size_t{32} << 20;

/// The bounds a reader keeps to; tests make them small to reach them with
/// small files. A line bound holds at least a chunk and
/// `kGrepLineMargin` bytes more (a reader raises a smaller one to that).
struct GrepBounds {
  std::size_t chunk = kGrepChunkBytes;
  std::size_t line = kGrepLineBytes;
  std::size_t held = kGrepHeldBytes;
};

/// What to look for in one file.
struct GrepFileRequest {
  bool count = false;    // count the matches over the whole text
  bool content = false;  // report the matching lines with their context
  std::size_t before = 0;
  std::size_t after = 0;
  bool line_numbers = true;
  // Reported lines past this many change nothing: the file is still read
  // to its end (it must be UTF-8 throughout), but no more are looked for.
  std::size_t max_lines = std::numeric_limits<std::size_t>::max();
  std::string_view prefix;  // the path as reported, before each line
  // What every file of the search holds of lines (reported, or kept for
  // reports to come), as sent; none: this file's alone.
  std::atomic<std::size_t>* held = nullptr;
};

struct GrepFileFound {
  bool matched = false;
  std::uint64_t count = 0;
  // Content: the reported lines joined with "\n", each "{prefix}:{n}:{line}".
  std::string lines;
  std::size_t line_count = 0;
};

enum class GrepVerdict {
  searched,
  skipped,   // not read to its end, or not UTF-8: a file without text
  too_much,  // the lines to report would pass the bound on what is held
};

/// One worker's reader, reused from file to file so that a search of many
/// small files allocates its buffer once.
class GrepFileReader {
 public:
  explicit GrepFileReader(GrepBounds bounds = {}) : bounds_(bounds) {
    bounds_.line = std::max(bounds_.line, bounds_.chunk + kGrepLineMargin);
  }

  /// Reads `fd` from where it stands to its end. `size` is the size the
  /// file had when it was opened: reading stops there, saving the read that
  /// would say the file ended. `found` is filled in only when searched.
  GrepVerdict search(int fd, std::uint64_t size, const TextMatcher& matcher, const GrepFileRequest& request,
                     GrepFileFound& found);

 private:
  bool fill(std::uint64_t keep_from, std::size_t capacity);
  std::size_t at(std::uint64_t offset) const { return static_cast<std::size_t>(offset - base_); }
  std::size_t last_char_start(std::size_t before) const;

  void search_lines();
  void search_count();
  std::uint64_t long_line(std::uint64_t begin);
  void lines_of_block(std::size_t begin, std::size_t end, bool last);
  void take_lines(const std::vector<std::string_view>& lines, const std::vector<std::size_t>& hits, bool last);
  void report(std::uint64_t index, std::string_view text);
  void hold(std::string_view text);
  std::size_t drop_held();

  GrepBounds bounds_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::uint64_t base_ = 0;      // the file offset of buf_[0]
  std::size_t end_ = 0;         // bytes held
  std::size_t checked_ = 0;     // of them known to be UTF-8; the rest starts a character
  std::uint64_t read_ = 0;      // bytes read from the file
  bool eof_ = false;
  bool failed_ = false;
  int fd_ = -1;
  std::uint64_t size_ = 0;

  const TextMatcher* matcher_ = nullptr;
  const GrepFileRequest* request_ = nullptr;
  GrepFileFound* found_ = nullptr;
  GrepVerdict verdict_ = GrepVerdict::searched;
  bool done_ = false;  // nothing more to look for: the rest is only read

  std::uint64_t line_index_ = 0;  // of the line the next block starts with
  std::deque<std::string> held_;  // lines before the block that reports may need
  std::uint64_t held_first_ = 0;  // the index of held_.front()
  std::size_t held_bytes_ = 0;                // of held_, as sent
  std::atomic<std::size_t>* held_total_ = nullptr;  // the search's, or own_held_
  std::atomic<std::size_t> own_held_{0};
  std::size_t reported_bytes_ = 0;  // this file's reports, as sent
  std::deque<std::uint64_t> pending_;  // matching lines whose after-context is still to come
  std::vector<std::size_t> hits_;
  std::string long_text_;
};

}  // namespace runtime
