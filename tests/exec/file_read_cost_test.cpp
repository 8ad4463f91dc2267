// What read_file allocates: the lines it returns and a buffer for the
// stream, never the file's length, however long the file is.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "counting_new.hpp"
#include "exec/file_ops.hpp"
#include "hosted_workspace.hpp"

namespace runtime {
namespace {

class FileReadCostTest : public testing_support::HostedWorkspaceTest {
 protected:
  FileReadCostTest() : HostedWorkspaceTest("tarvik-file-read-cost-test") {}
};

// Every byte one read allocates, counted whether it is touched or not: a
// reader that reserved the file's length (or the bound, for a file under
// it) and filled only the lines asked for would show here and nowhere else.
TEST_F(FileReadCostTest, AReadAllocatesTheLinesItReturnsNotTheFile) {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{12} << 20); ++i) text += "line " + std::to_string(i) + "\n";
  put("text.log", text);
  put("sparse.log", "one\ntwo\nthree\n");
  ASSERT_EQ(::truncate((root_ / "sparse.log").c_str(), off_t{64} << 20), 0);
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::size_t> offset, limit;
    std::string content;
  };
  const Case cases[] = {
      {"the head of a file under the bound", "text.log", std::nullopt, 2, "line 0\nline 1"},
      {"a line deep in it", "text.log", 1000, 1, "line 1000"},
      {"past its end", "text.log", std::size_t{1} << 30, std::nullopt, ""},
      {"lines of a file past the bound", "sparse.log", 1, 2, "two\nthree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    counted = 0;
    counting = true;
    auto read = read_file(c.file, c.offset, c.limit);
    counting = false;
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->file.content, c.content);
    // A read buffer, the path and the lines: a few hundred kilobytes at most.
    EXPECT_LE(counted, std::size_t{512} << 10);
  }
}

// What an edit of every other line of a file allocates: the old text, the
// edited one, the old bytes kept to put back, the diff's runs and the
// answer, each once at its size. Runs grown step by step (each step a
// copy into a fresh buffer), or an answer built twice, would show here.
TEST_F(FileReadCostTest, AnEditOfEveryOtherLineAllocatesEachTextOnce) {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{4} << 20); ++i) {
    text += "  value_" + std::to_string(i) + " = f(" + std::to_string(i) + ");\n" + (i % 2 ? "}\n" : "\n");
  }
  put("code.c", text);
  counted = 0;
  counting = true;
  auto answer = edit_file_answer("code.c", " = f(", " = g(", true);
  counting = false;
  ASSERT_TRUE(answer) << answer.error().message;
  // Three texts of the file's size, the runs (some 32 bytes for each
  // changed line, here about the file's size again) and the answer.
  EXPECT_LE(counted, answer->size() + text.size() * 9 / 2);
}

}  // namespace
}  // namespace runtime
