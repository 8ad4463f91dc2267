#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exec/file_ops.hpp"
#include "hosted_workspace.hpp"
#include "in_child.hpp"
#include "support/json_write.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

class FileAnswerTest : public testing_support::HostedWorkspaceTest {
 protected:
  FileAnswerTest() : HostedWorkspaceTest("tarvik-file-answer-test") {}

  std::string get(const std::string& name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

template <class Record>
std::string pretty(const tl::expected<Record, support::IoError>& record) {
  if (!record) return "error: " + record.error().message;
  return support::to_pretty(nlohmann::ordered_json(*record));
}

std::string text_of(const tl::expected<std::string, support::IoError>& answer) {
  return answer ? *answer : "error: " + answer.error().message;
}

// The answer the tools send is written straight as text; it must read as
// the record does, key for key and byte for byte, whatever the file holds.
TEST_F(FileAnswerTest, TheAnswerIsTheRecordAsSent) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "line " + std::to_string(i) + "\n";
  std::string many_changed = many;
  many_changed.replace(many_changed.find("line 3\n"), 6, "LINE 3");
  many_changed.replace(many_changed.find("line 30\n"), 7, "LINE 30");
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file yet
    std::string written;
  };
  const Case writes[] = {
      {"a new file", std::nullopt, "a\nb\n"},
      {"the same text again", "a\nb\n", "a\nb\n"},
      {"quotes, back slashes and control characters", "say \"hi\"\n\x01\x02\t\\\n", "say \"bye\"\n\x7f\x1f\n"},
      {"no final newline", "a\nb", "a\nc"},
      {"two hunks", many, many_changed},
      {"everything removed", "x\ny\n", ""},
      {"text that is not UTF-8 before", "\xff\xfe", "ok\n"},
      {"crlf lines", "a\r\nb\r\n", "a\r\nc\r\n"},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      put("record.txt", *c.before);
      put("answer.txt", *c.before);
    } else {
      fs::remove(root_ / "record.txt");
      fs::remove(root_ / "answer.txt");
    }
    const std::string record = pretty(write_file(root_ / "record.txt", c.written));
    std::string answer = text_of(write_file_answer(root_ / "answer.txt", c.written));
    // The two files are named apart; all else must be alike.
    const std::string from = (root_ / "answer.txt").string(), to = (root_ / "record.txt").string();
    if (const auto at = answer.find(from); at != std::string::npos) answer.replace(at, from.size(), to);
    EXPECT_EQ(answer, record);
    EXPECT_EQ(get("answer.txt"), c.written);
  }

  struct Edit {
    const char* name;
    std::string before, old_string, new_string;
    bool all;
  };
  const Edit edits[] = {
      {"first occurrence", "a\nb\na\n", "a", "z", false},
      {"every occurrence", "a\nb\na\n", "a", "z\"\x01", true},
      {"an empty old string, everywhere", "ab\n", "", "-", true},
      {"lines changed apart", many, "line 3\n", "LINE 3\n", false},
      {"a line made two", "one\ntwo\n", "one", "one\nand a half", false},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    put("record.txt", e.before);
    put("answer.txt", e.before);
    const std::string record = pretty(edit_file(root_ / "record.txt", e.old_string, e.new_string, e.all));
    std::string answer = text_of(edit_file_answer(root_ / "answer.txt", e.old_string, e.new_string, e.all));
    const std::string from = (root_ / "answer.txt").string(), to = (root_ / "record.txt").string();
    if (const auto at = answer.find(from); at != std::string::npos) answer.replace(at, from.size(), to);
    EXPECT_EQ(answer, record);
    EXPECT_EQ(get("answer.txt"), get("record.txt"));
  }
}

struct FileLook {
  std::uintmax_t size;
  long long mtime_ns;
  std::string head;
  bool operator==(const FileLook&) const = default;
};

FileLook look_at(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  std::ifstream in(path, std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return {static_cast<std::uintmax_t>(st.st_size), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, head};
}

// An answer carries the old text and the patch escaped: a zero byte or a
// control character is sent as six bytes, a short line costs its layout.
// Where the answer would pass its bound, or the edit would make the file
// pass the file bound, the call is refused before the answer or the edited
// text is made, saying the size and the bound, and the file stays as it was.
TEST_F(FileAnswerTest, AnAnswerOrAnEditPastItsBoundIsRefusedAndTheFileLeftAlone) {
  const std::string answer_bound = std::to_string(kFileToolMaxAnswerBytes) + " bytes (64 MiB)";
  const std::string file_bound = std::to_string(kFileToolMaxBytes) + " bytes (16 MiB)";
  struct Case {
    const char* name;
    std::string before;
    std::function<tl::expected<std::string, support::IoError>(const fs::path&)> call;
    std::vector<std::string> said;  // parts of the error, in order
  };
  const Case cases[] = {
      {"write_file of 10 KB over 15 MiB of zero bytes", std::string(std::size_t{15} << 20, '\0'),
       [](const fs::path& p) { return write_file_answer(p, std::string(10000, 'x')); },
       {"write_file's answer", "would come to at least ", "more than the " + answer_bound, "left unchanged"}},
      {"edit_file replace_all over 15 MB of control characters", std::string(15'000'000, '\x01'),
       [](const fs::path& p) { return edit_file_answer(p, "\x01", "\x02", true); },
       {"edit_file's answer", "would come to at least ", "more than the " + answer_bound, "left unchanged"}},
      {"edit_file of one byte in 16 M short lines", std::string(std::size_t{16} << 20, '\n'),
       [](const fs::path& p) { return edit_file_answer(p, "\n", "x", true); },
       {"edit_file's answer", "would come to ", "more than the " + answer_bound, "left unchanged"}},
      {"edit_file growing 1 MB to 200 MB", std::string(1'000'000, 'a'),
       [](const fs::path& p) { return edit_file_answer(p, "a", std::string(200, 'a'), true); },
       {"the edit would make the file 200000000 bytes",
        "more than the " + file_bound + " edit_file holds", "left unchanged"}},
      {"edit_file growing a file just past the file bound", std::string(kFileToolMaxBytes - 1, 'a') + "\n",
       [](const fs::path& p) { return edit_file_answer(p, "\n", "\n\n", false); },
       {"the edit would make the file " + std::to_string(kFileToolMaxBytes + 1) + " bytes",
        "more than the " + file_bound, "left unchanged"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("big.txt", c.before);
    const FileLook before = look_at(root_ / "big.txt");
    const auto answer = c.call(root_ / "big.txt");
    ASSERT_FALSE(answer) << answer->size();
    std::size_t at = 0;
    for (const auto& part : c.said) {
      const auto found = answer.error().message.find(part, at);
      EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in: " << answer.error().message;
      if (found != std::string::npos) at = found + part.size();
    }
    EXPECT_EQ(look_at(root_ / "big.txt"), before);
  }
}

// What one call holds above what the process held before it, whatever the
// file holds: a file of zero bytes, of control characters, one long line,
// many short lines, many distinct lines, from a kilobyte to the file bound;
// written over, edited throughout and written new. Each call runs in a
// child of its own and its peak resident memory is read from the kernel,
// its high-water mark reset as the call starts.
TEST_F(FileAnswerTest, OneCallHoldsASmallMultipleOfTheFileBoundWhateverTheFileHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers hold freed memory and shadow memory of their own";
#else
  constexpr std::size_t kRoom = 8 * kFileToolMaxBytes;
  const auto numbered = [](std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i) out += std::to_string(1000000 + i) + "\n";
    out.resize(bytes);
    return out;
  };
  struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
    std::string old_string, new_string;
  };
  const Shape shapes[] = {
      {"zero bytes", [](std::size_t n) { return std::string(n, '\0'); }, std::string(1, '\0'), "\x01"},
      {"control characters", [](std::size_t n) { return std::string(n, '\x01'); }, "\x01", "\x02"},
      {"one long line", [](std::size_t n) { return std::string(n, 'a'); }, "a", "b"},
      {"many short lines", [](std::size_t n) { return std::string(n, '\n'); }, "\n", "\r\n"},
      {"many distinct lines", numbered, "1", "2"},
  };
  const std::size_t sizes[] = {1000, std::size_t{1} << 20, kFileToolMaxBytes / 2, kFileToolMaxBytes};
  for (const auto& shape : shapes) {
    for (const std::size_t size : sizes) {
      const std::string text = shape.make(size);
      for (const char* call : {"write over", "edit throughout", "write new"}) {
        SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(size) + " bytes, " + call);
        put("shape.txt", text);
        fs::remove(root_ / "new.txt");
        const std::string what = call;
        const auto said = testing_support::run_in_child(
            [&] {
              const std::string small(10000, 'x');
              // Memory the test freed goes back, so the call cannot reuse
              // pages already counted; the high-water mark starts again
              // from what is resident now.
              ::malloc_trim(0);
              if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
                std::fputs("5", clear);
                std::fclose(clear);
              }
              const auto status = [](const char* key) {
                std::ifstream in("/proc/self/status");
                std::string line;
                while (std::getline(in, line)) {
                  if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key))) << 10;
                }
                return 0ULL;
              };
              const auto before = status("VmRSS:");
              tl::expected<std::string, support::IoError> answer;
              if (what == "write over") {
                answer = write_file_answer(root_ / "shape.txt", small);
              } else if (what == "edit throughout") {
                answer = edit_file_answer(root_ / "shape.txt", shape.old_string, shape.new_string, true);
              } else {
                answer = write_file_answer(root_ / "new.txt", text);
              }
              const auto peak = status("VmHWM:");
              if (answer && answer->size() > kFileToolMaxAnswerBytes) return std::string("answer too large");
              const std::string outcome = answer ? "answered" : answer.error().message;
              return std::to_string(peak > before ? peak - before : 0) + " " + outcome;
            },
            testing_support::kHeavyChildLimit);
        ASSERT_TRUE(said);
        const std::size_t held = std::stoull(*said);
        const std::string outcome = said->substr(said->find(' ') + 1);
        EXPECT_LE(held, kRoom) << outcome;
        EXPECT_TRUE(outcome == "answered" || outcome.ends_with("the file was left unchanged")) << outcome;
      }
    }
  }
#endif
}

}  // namespace
}  // namespace runtime
