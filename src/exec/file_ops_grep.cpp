#include "exec/file_ops.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exec/dir_listing.hpp"
#include "exec/glob_pattern.hpp"
#include "exec/grep_stream.hpp"
#include "exec/text_search.hpp"
#include "support/fd.hpp"
#include "support/json_write.hpp"
#include "support/thread_pool.hpp"
#include "support/utf8.hpp"

// The files are listed by one walk in directory order, then a few workers
// read and search them, each file as a stream through a buffer of bounded
// size (see grep_stream.hpp); results are kept by position so the output is in
// walk order whatever finishes first. The walk runs to the end before any
// file is read because a directory it cannot read fails the whole call. Once
// the leading results already fill the reported window, the files after
// them cannot change the output and are no longer read.
namespace runtime {

namespace {

constexpr std::size_t kDefaultHeadLimit = 250;
constexpr std::size_t kBatch = 16;
constexpr std::size_t kMaxWorkers = 8;

enum class Mode { files_with_matches, content, count };

struct Plan {
  std::string pattern;
  TextSearchOptions options;
  std::optional<GlobPattern> glob;
  std::optional<std::string> file_type;
  Mode mode = Mode::files_with_matches;
  std::size_t before = 0;
  std::size_t after = 0;
  bool line_numbers = true;
  // Results past this many files (and content lines) change nothing.
  std::optional<std::size_t> enough;
  // The directory searched, open, and the length of its path text: files
  // are opened below it without following any link (see open_below).
  int root_fd = -1;
  std::size_t root_length = 0;
  // The one file searched, when the search was given a file, open.
  int file_fd = -1;
};

struct FileResult {
  bool matched = false;
  std::uint64_t count = 0;
  std::string path_text;
  // Content mode: the reported lines joined with "\n", kept as one text so
  // that a search reporting many lines does not allocate once per line.
  std::string lines;
  std::size_t line_count = 0;
};

// The extension as the file name's part after its last ".", where a name
// whose only "." is its first character has none.
std::optional<std::string_view> extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Opens `path`, a file the walk found below the plan's root, refusing any
// link on the way: the walk follows none, and a directory swapped for a link
// since then must not lead the search out of its root.
int open_below(const Plan& plan, const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (plan.file_fd >= 0) return ::fcntl(plan.file_fd, F_DUPFD_CLOEXEC, 0);
  if (plan.root_fd < 0 || path.size() <= plan.root_length + 1) return -1;
  return open_beneath_no_links(plan.root_fd, std::string_view(path).substr(plan.root_length + 1), kFlags);
}

// One worker's reusable state: its own compiled expression and reader, so
// that searching a file allocates nothing in the common case.
class FileSearcher {
 public:
  FileSearcher(const Plan& plan, TextMatcher matcher, std::atomic<std::size_t>& held)
      : plan_(plan), matcher_(std::move(matcher)), held_(held) {}

  GrepVerdict search(const std::string& path, FileResult& result) {
    // A path that is not UTF-8 is matched with U+FFFD for each bad sequence.
    if (plan_.glob && !glob_matches(*plan_.glob, path)) return GrepVerdict::searched;
    if (plan_.file_type) {
      const auto ext = extension_of(path);
      if (!ext || *ext != *plan_.file_type || !support::is_valid_utf8(*ext)) return GrepVerdict::searched;
    }
    // O_NONBLOCK: a file swapped for a FIFO since the walk must not hang us.
    support::UniqueFd fd(open_below(plan_, path));
    if (!fd) return GrepVerdict::searched;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return GrepVerdict::searched;

    const bool content = plan_.mode == Mode::content;
    const std::string shown = content ? support::utf8_lossy(path) : std::string();
    GrepFileRequest request;
    request.count = plan_.mode == Mode::count;
    request.content = content;
    request.before = plan_.before;
    request.after = plan_.after;
    request.line_numbers = plan_.line_numbers;
    // One line past the window tells the window was cut.
    if (plan_.enough) request.max_lines = *plan_.enough + 1;
    request.prefix = shown;
    request.held = &held_;
    GrepFileFound found;
    const GrepVerdict verdict = reader_.search(fd.get(), static_cast<std::uint64_t>(st.st_size), matcher_, request, found);
    if (verdict != GrepVerdict::searched || !found.matched) return verdict;
    result.matched = true;
    result.count = found.count;
    result.path_text = content ? shown : support::utf8_lossy(path);
    result.lines = std::move(found.lines);
    result.line_count = found.line_count;
    return verdict;
  }

 private:
  const Plan& plan_;
  TextMatcher matcher_;
  std::atomic<std::size_t>& held_;
  GrepFileReader reader_;
};

// The files of one search, each with the slot for its result. Workers claim
// batches in list order, so the finished results form a growing prefix that
// the frontier follows to see when the window is full.
class SearchRun {
 public:
  SearchRun(const Plan& plan, std::vector<std::string> paths)
      : plan_(plan),
        paths_(std::move(paths)),
        results_(paths_.size()),
        batch_done_((paths_.size() + kBatch - 1) / kBatch, 0) {}

  void work(FileSearcher& searcher) {
    for (;;) {
      if (enough_.load(std::memory_order_relaxed)) return;
      const std::size_t begin = next_.fetch_add(kBatch, std::memory_order_relaxed);
      if (begin >= paths_.size()) return;
      const std::size_t end = std::min(paths_.size(), begin + kBatch);
      for (std::size_t i = begin; i < end; ++i) {
        // A file the search could not hold would leave it short of that
        // file, answered as if it held no match: the whole search fails
        // instead, and the others stop.
        GrepVerdict verdict = GrepVerdict::searched;
        try {
          verdict = searcher.search(paths_[i], results_[i]);
        } catch (const std::bad_alloc&) {
          stop(paths_[i], Stop::out_of_memory);
          return;
        }
        if (verdict == GrepVerdict::too_much) {
          stop(paths_[i], Stop::too_much);
          return;
        }
      }
      if (plan_.enough) finish_batch(begin / kBatch);
    }
  }

  std::vector<FileResult>& results() { return results_; }

  enum class Stop { out_of_memory, too_much };
  /// A file the search could not hold and why, once every searcher has ended.
  const std::optional<std::pair<std::string, Stop>>& stopped() const { return stopped_; }

  /// What the searchers hold of lines to report, counted as sent.
  std::atomic<std::size_t>& held() { return held_; }

 private:
  void stop(const std::string& path, Stop why) {
    std::lock_guard lock(mu_);
    if (!stopped_) stopped_.emplace(path, why);
    enough_.store(true, std::memory_order_relaxed);
  }

  void finish_batch(std::size_t batch) {
    std::lock_guard lock(mu_);
    batch_done_[batch] = 1;
    while (frontier_ < batch_done_.size() && batch_done_[frontier_]) {
      const std::size_t end = std::min(paths_.size(), (frontier_ + 1) * kBatch);
      for (std::size_t i = frontier_ * kBatch; i < end; ++i) {
        if (results_[i].matched) ++files_;
        lines_ += results_[i].line_count;
      }
      ++frontier_;
    }
    if (files_ > *plan_.enough && (plan_.mode != Mode::content || lines_ > *plan_.enough)) {
      enough_.store(true, std::memory_order_relaxed);
    }
  }

  const Plan& plan_;
  std::vector<std::string> paths_;
  std::vector<FileResult> results_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> enough_{false};
  std::mutex mu_;
  std::vector<char> batch_done_;
  std::size_t frontier_ = 0;
  std::size_t files_ = 0;
  std::size_t lines_ = 0;
  std::optional<std::pair<std::string, Stop>> stopped_;
  std::atomic<std::size_t> held_{0};
};

support::IoError walk_error(const std::string& path, int code) {
  return support::IoError{
      fmt::format("IO error for operation on {}: {}", support::utf8_lossy(path), os_error(code).message), code};
}

// Folders this close to the root stay open while the walk is below them;
// deeper ones are opened from the deepest of those by their way down and
// closed once listed. A walk so holds a bounded number of descriptors
// however deep the tree, and the trees most searches meet are walked
// opening each folder by its one name.
constexpr std::size_t kHeldLevels = 16;

// One folder of the walk: its entries, the next one to look at, and its
// descriptor while its level is held.
struct WalkFrame {
  std::string path;
  std::vector<DirEntry> entries;
  std::size_t next = 0;
  support::UniqueFd fd;
  // An engine folder (`.tarvik`), whose saved conversations are left out.
  bool engine_folder = false;
};

// Depth first, entries in the order the directory lists them, links not
// followed; collects the regular files. The saved conversations of every
// engine folder the walk meets are left out, the root's own included when
// the root is one; a root inside them is searched. Each folder is opened beneath a
// folder above it that the walk holds, with no link on the way, so the walk
// stays beneath the folder it started from whatever is renamed meanwhile;
// one that is no longer a folder when it is reached (gone, or swapped for a
// link) is passed over.
tl::expected<void, support::IoError> walk(int root_fd, const std::string& root, std::vector<std::string>& files) {
  auto root_entries = list_directory(root_fd);
  if (!root_entries) return tl::make_unexpected(walk_error(root, root_entries.error()));
  std::vector<WalkFrame> stack;
  stack.push_back(WalkFrame{root, std::move(*root_entries), 0, {}, is_engine_folder(root)});
  // The way down from the deepest held folder, for the folders below it.
  const auto way_from_held = [&stack](const std::string& path) {
    const std::string& held = stack[kHeldLevels - 1].path;
    return std::string_view(path).substr(held.ends_with('/') ? held.size() : held.size() + 1);
  };
  while (!stack.empty()) {
    WalkFrame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& entry = frame.entries[frame.next++];
    if (entry.type == EntryType::regular) {
      files.push_back(join_path(frame.path, entry.name));
      continue;
    }
    if (entry.type != EntryType::directory) continue;
    if (frame.engine_folder && left_out_of_searches(entry.name)) continue;
    std::string sub = join_path(frame.path, entry.name);
    const std::size_t depth = stack.size();  // of the folder `sub`
    const int parent = depth <= kHeldLevels ? (depth == 1 ? root_fd : frame.fd.get()) : stack[kHeldLevels - 1].fd.get();
    support::UniqueFd sub_fd(depth <= kHeldLevels
                                 ? ::openat(parent, entry.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                 : open_beneath_no_links(parent, way_from_held(sub), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!sub_fd) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return tl::make_unexpected(walk_error(sub, errno));
    }
    auto entries = list_directory(sub_fd.get());
    if (!entries) return tl::make_unexpected(walk_error(sub, entries.error()));
    const bool engine_folder = entry.name == kEngineFolder;
    if (depth >= kHeldLevels) sub_fd.reset();
    stack.push_back(WalkFrame{std::move(sub), std::move(*entries), 0, std::move(sub_fd), engine_folder});
  }
  return {};
}

tl::expected<Plan, support::IoError> make_plan(const GrepSearchInput& input) {
  Plan plan;
  plan.pattern = input.pattern;
  plan.options.case_insensitive = input.case_insensitive.value_or(false);
  plan.options.dot_matches_newline = input.multiline.value_or(false);
  if (input.glob) {
    auto glob = compile_glob(*input.glob);
    if (!glob) return tl::make_unexpected(support::IoError{glob.error().message, 0});
    plan.glob = std::move(*glob);
  }
  plan.file_type = input.file_type;
  const std::string mode = input.output_mode.value_or("files_with_matches");
  plan.mode = mode == "content" ? Mode::content : mode == "count" ? Mode::count : Mode::files_with_matches;
  const std::size_t context = input.context ? *input.context : input.context_short.value_or(0);
  plan.before = input.before.value_or(context);
  plan.after = input.after.value_or(context);
  plan.line_numbers = input.line_numbers.value_or(true);
  const std::size_t limit = input.head_limit.value_or(kDefaultHeadLimit);
  const std::size_t offset = input.offset.value_or(0);
  if (limit > 0 && plan.mode != Mode::count && offset <= SIZE_MAX - limit) plan.enough = offset + limit;
  return plan;
}

// Drops the first `offset` entries and keeps at most `limit` (0: all);
// true when the limit cut the list.
template <class T>
bool window(std::vector<T>& items, std::size_t offset, std::size_t limit) {
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(offset, items.size())));
  if (limit == 0 || items.size() <= limit) return false;
  items.resize(limit);
  return true;
}

// Content lines [first, first + count) of all results: whole files' texts
// are moved, not copied; a file the window starts or ends in gives the part
// of its text inside.
std::vector<std::string> window_parts(std::vector<FileResult>& results, std::size_t first, std::size_t count) {
  const std::size_t stop = first + count;
  std::vector<std::string> parts;
  std::size_t at = 0;  // index of the first line of the current result
  for (FileResult& r : results) {
    const std::size_t begin = at;
    at += r.line_count;
    if (at <= first || begin >= stop || r.line_count == 0) continue;
    if (begin >= first && at <= stop) {
      parts.push_back(std::move(r.lines));
      continue;
    }
    // The window starts or ends inside this file's lines.
    std::string part;
    std::size_t pos = 0;
    for (std::size_t k = begin; k < at && pos <= r.lines.size(); ++k) {
      std::size_t end = r.lines.find('\n', pos);
      if (end == std::string::npos) end = r.lines.size();
      if (k >= first && k < stop) {
        if (k > std::max(first, begin)) part += '\n';
        part.append(r.lines, pos, end - pos);
      }
      pos = end + 1;
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::size_t bytes = 0;
  for (const std::string& part : parts) bytes += part.size() + 1;
  std::string out;
  out.reserve(bytes);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

// The processors this process may run on (a container or taskset may allow
// fewer than the machine has), at most kMaxWorkers.
std::size_t worker_count() {
  std::size_t cpus = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  return std::clamp<std::size_t>(cpus, 1, kMaxWorkers);
}

}  // namespace

tl::expected<GrepSearchFound, support::IoError> grep_search_found(const GrepSearchInput& input,
                                                                   const support::Beneath* door) {
  // Opened for reading without waiting: the root may be a named pipe.
  auto start = open_search_start(input.path, door, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!start) return tl::make_unexpected(start.error());
  auto matcher = TextMatcher::compile(input.pattern, {input.case_insensitive.value_or(false),
                                                      input.multiline.value_or(false)});
  if (!matcher) return tl::make_unexpected(support::IoError{matcher.error(), 0});
  auto plan = make_plan(input);
  if (!plan) return tl::make_unexpected(plan.error());

  const std::string root = start->shown.string();
  struct stat st {};
  if (::fstat(start->place.get(), &st) != 0) return tl::make_unexpected(walk_error(root, errno));

  std::vector<std::string> files;
  if (S_ISREG(st.st_mode)) {
    files.push_back(root);
    plan->file_fd = start->place.get();
  } else if (S_ISDIR(st.st_mode)) {
    auto walked = walk(start->place.get(), root, files);
    if (!walked) return tl::make_unexpected(walked.error());
    plan->root_fd = start->place.get();
    plan->root_length = root.ends_with('/') ? root.size() - 1 : root.size();
  }
  SearchRun run(*plan, std::move(files));
  // One searcher uses the expression that was compiled to check the
  // pattern, the others compile their own.
  const std::size_t workers = std::min(worker_count(), (run.results().size() + kBatch - 1) / kBatch);
  {
    // Searchers take batches from the run until none is left, so however
    // many of them the shared pool finds room for, every file is searched;
    // the call returns only once all have finished.
    std::vector<std::function<void()>> searchers;
    searchers.push_back([&run, &plan = *plan, &matcher] {
      FileSearcher searcher(plan, std::move(*matcher), run.held());
      run.work(searcher);
    });
    for (std::size_t i = 1; i < workers; ++i) {
      searchers.push_back([&run, &plan = *plan] {
        auto own = TextMatcher::compile(plan.pattern, plan.options);
        if (!own) return;  // compiled once already, so this does not happen
        FileSearcher searcher(plan, std::move(*own), run.held());
        run.work(searcher);
      });
    }
    support::run_parallel(std::move(searchers), workers);
  }
  if (const auto& stopped = run.stopped()) {
    const std::string path = support::utf8_lossy(stopped->first);
    if (stopped->second == SearchRun::Stop::too_much) {
      return tl::make_unexpected(support::IoError{
          fmt::format("the lines found come to more than {} bytes ({} MiB) as sent, the most grep_search holds "
                      "(reached in {}); ask for fewer with head_limit, offset and less context, or search fewer "
                      "files with path, glob or type",
                      kGrepHeldBytes, kGrepHeldBytes >> 20, path),
          EFBIG});
    }
    return tl::make_unexpected(
        support::IoError{fmt::format("out of memory reading {}: the search was ended", path), ENOMEM});
  }

  GrepSearchFound found;
  GrepSearchOutput& out = found.output;
  out.mode = input.output_mode.value_or("files_with_matches");
  std::uint64_t total = 0;
  std::size_t total_lines = 0;
  for (FileResult& r : run.results()) {
    if (!r.matched) continue;
    out.filenames.push_back(std::move(r.path_text));
    total += r.count;
    total_lines += r.line_count;
  }
  const std::size_t offset = input.offset.value_or(0);
  const std::size_t limit = input.head_limit.value_or(kDefaultHeadLimit);
  const bool files_cut = window(out.filenames, offset, limit);
  if (plan->mode == Mode::content) {
    const std::size_t left = total_lines - std::min(offset, total_lines);
    const std::size_t kept = limit == 0 ? left : std::min(left, limit);
    found.content_parts = window_parts(run.results(), offset, kept);
    out.num_lines = kept;
    if (kept < left) out.applied_limit = limit;
  } else {
    if (plan->mode == Mode::count) out.num_matches = total;
    if (files_cut) out.applied_limit = limit;
  }
  if (offset > 0) out.applied_offset = offset;
  return found;
}

tl::expected<GrepSearchOutput, support::IoError> grep_search(const GrepSearchInput& input,
                                                             const support::Beneath* door) {
  auto found = grep_search_found(input, door);
  if (!found) return tl::make_unexpected(std::move(found.error()));
  if (found->content_parts) found->output.content = join_parts(*found->content_parts);
  return std::move(found->output);
}

std::string grep_search_json(const GrepSearchFound& found) {
  const GrepSearchOutput& out = found.output;
  const auto number = [](std::string& text, const std::optional<std::size_t>& value) {
    text += value ? std::to_string(*value) : "null";
  };
  std::size_t names = 0;
  for (const std::string& name : out.filenames) names += name.size() + 8;
  std::string text;
  text.reserve(names + 256);
  text += "{\n  \"mode\": ";
  support::append_json_string(text, out.mode);
  text += ",\n  \"numFiles\": ";
  text += std::to_string(out.filenames.size());
  text += ",\n  \"filenames\": [";
  for (std::size_t i = 0; i < out.filenames.size(); ++i) {
    text += i == 0 ? "\n    " : ",\n    ";
    support::append_json_string(text, out.filenames[i]);
  }
  text += out.filenames.empty() ? "]" : "\n  ]";
  text += ",\n  \"content\": ";
  if (found.content_parts) {
    support::append_json_string_joined(text, *found.content_parts, "\n");
  } else if (out.content) {
    support::append_json_string(text, *out.content);
  } else {
    text += "null";
  }
  text += ",\n  \"numLines\": ";
  number(text, out.num_lines);
  text += ",\n  \"numMatches\": ";
  number(text, out.num_matches);
  text += ",\n  \"appliedLimit\": ";
  number(text, out.applied_limit);
  text += ",\n  \"appliedOffset\": ";
  number(text, out.applied_offset);
  text += "\n}";
  return text;
}

void to_json(nlohmann::ordered_json& out, const GrepSearchOutput& value) { to_json(out, GrepSearchOutput(value)); }

// The content (megabytes for a large search) and the names are moved into
// the document, not copied. The members are counted out beforehand: the
// document keeps them in a vector whose growth copies, not moves, the
// values already in it (their keys are const), the content among them.
void to_json(nlohmann::ordered_json& out, GrepSearchOutput&& value) {
  const auto optional = [](auto& v) { return v ? nlohmann::ordered_json(std::move(*v)) : nlohmann::ordered_json(); };
  out = nlohmann::ordered_json::object();
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(8);
  out["mode"] = std::move(value.mode);
  out["numFiles"] = value.filenames.size();
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  names.get_ref<nlohmann::ordered_json::array_t&>().reserve(value.filenames.size());
  for (auto& name : value.filenames) names.push_back(std::move(name));
  out["filenames"] = std::move(names);
  out["content"] = optional(value.content);
  out["numLines"] = optional(value.num_lines);
  out["numMatches"] = optional(value.num_matches);
  out["appliedLimit"] = optional(value.applied_limit);
  out["appliedOffset"] = optional(value.applied_offset);
}

}  // namespace runtime
