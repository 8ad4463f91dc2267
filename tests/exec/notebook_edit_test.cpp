/*
 * Drives the notebook edit tool end to end: a test lays out a notebook in a scratch folder, calls
 * the tool on its path, then checks the JSON answer or the error text and reads the file back to
 * see what was stored. The fixture holds the one path that writing, input building and reading
 * back share. Loops that edit a notebook write it anew for each case, since an edit changes the
 * file in place. The last two tests need no file and check the helpers that split source text and
 * classify a cell.
 */
#include "exec/notebook_edit.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exec/file_ops.hpp"
#include "scratch_disk.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"

namespace {

using nlohmann::json;
using tools::NotebookCellType;
using tools::NotebookEditInput;
using tools::NotebookEditMode;

// Three cells; the last one's id is the one an insert would mint.
constexpr const char* kNotebook = R"({
  "nbformat": 4,
  "metadata": {"kernelspec": {"name": "ir", "language": "R"}},
  "cells": [
    {"id": "intro", "cell_type": "markdown", "metadata": {}, "source": ["# Title"]},
    {"id": "calc", "cell_type": "code", "metadata": {"tags": ["x"]}, "source": ["1 + 1"],
     "outputs": [{"output_type": "execute_result", "data": {"text/plain": ["2"]}}], "execution_count": 3},
    {"id": "cell-4", "cell_type": "code", "metadata": {}, "source": [], "outputs": [], "execution_count": null}
  ]
})";

class NotebookEditTest : public ::testing::Test {
 protected:
  // Only the path is chosen here; no file exists until a test calls write(), which the pipe and
  // missing-file tests depend on. If the folder cannot be made, the fatal assertion keeps gtest
  // from running the test body, so dir_ is not used while empty.
  void SetUp() override {
    auto dir = support::TempDir::create("notebook-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    path_ = (dir_->path() / "nb.ipynb").string();
  }

  // A fatal assertion in a helper returns from the helper alone: after a failed write the test is
  // marked failed, but its next statements still run.
  void write(const std::string& text) { ASSERT_TRUE(support::write_file_atomic(path_, text)); }

  // The result has two layers, and both must hold a value before the text is taken. Otherwise the
  // test is marked failed and an empty string comes back, on which cells() throws a parse error.
  std::string read() {
    auto text = support::read_file(path_);
    EXPECT_TRUE(text && *text);
    return text && *text ? **text : std::string();
  }

  // Parses the file again on each call, so checks see what is on disk and not what the tool's
  // answer claims. The array is returned by value; a copy taken before an edit does not change
  // with it.
  json cells() { return json::parse(read())["cells"]; }

  // The mode comes first here but last in NotebookEditInput, so keep the two orders apart when
  // adding a field. path_ is copied at the time of the call: a test that moves it must do so
  // before building its input.
  NotebookEditInput input(std::optional<NotebookEditMode> mode, std::optional<std::string> cell_id,
                          std::optional<std::string> source, std::optional<NotebookCellType> type = std::nullopt) {
    return NotebookEditInput{path_, std::move(cell_id), std::move(source), type, mode};
  }

  // Runs the tool and returns its parsed output, failing the test on error.
  json run(const NotebookEditInput& in) {
    auto out = tools::run_notebook_edit(in);
    EXPECT_TRUE(out) << out.error().message;
    // After a failed call this is a null value; looking up a key in it through a const json
    // throws, which ends the test there.
    return out ? json::parse(*out) : json();
  }

  // If the edit succeeds against expectation, the empty string returned here also fails the
  // caller's comparison, and error() is not called on a result that has none.
  std::string error_of(const NotebookEditInput& in) {
    auto out = tools::run_notebook_edit(in);
    EXPECT_FALSE(out);
    return out ? std::string() : out.error().message;
  }

  std::optional<support::TempDir> dir_;
  // The full-disk test points this at another file system, and write(), read() and input() follow
  // it.
  std::string path_;
};

// None of these files exists, yet the answer is about the extension and not about a missing file,
// so the name is judged before the disk is read. The match is case-sensitive and looks at the last
// extension only, and a bare ".ipynb" does not count as having one.
TEST_F(NotebookEditTest, RefusesPathsWithoutTheExactExtension) {
  for (const char* name : {"nb.IPYNB", ".ipynb", "nb.json", "nb", "nb.ipynb.bak"}) {
    SCOPED_TRACE(name);
    NotebookEditInput in{(dir_->path() / name).string(), std::nullopt, "x", std::nullopt, std::nullopt};
    auto out = tools::run_notebook_edit(in);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "File must be a Jupyter notebook (.ipynb file).");
  }
}

// Without an id, replace and delete take the last cell and insert appends. With an id, insert puts
// the new cell right after the named one.
TEST_F(NotebookEditTest, TargetsByIdOrByPosition) {
  struct Case {
    const char* name;
    std::optional<NotebookEditMode> mode;
    std::optional<std::string> cell_id;
    std::vector<std::string> ids_after;
    std::string reported_id;
  };
  // A minted id counts cells and not positions: with three cells the new one is "cell-4", even
  // when it lands at index 1 behind "intro".
  const Case cases[] = {
      {"replace defaults to the last cell", std::nullopt, std::nullopt, {"intro", "calc", "cell-4"}, "cell-4"},
      {"replace by id", NotebookEditMode::Replace, "intro", {"intro", "calc", "cell-4"}, "intro"},
      {"delete defaults to the last cell", NotebookEditMode::Delete, std::nullopt, {"intro", "calc"}, "cell-4"},
      {"delete by id", NotebookEditMode::Delete, "calc", {"intro", "cell-4"}, "calc"},
      // The minted id is not checked against existing ones.
      {"insert appends", NotebookEditMode::Insert, std::nullopt, {"intro", "calc", "cell-4", "cell-4"}, "cell-4"},
      {"insert goes after the named cell", NotebookEditMode::Insert, "intro", {"intro", "cell-4", "calc", "cell-4"},
       "cell-4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(kNotebook);
    const json out = run(input(c.mode, c.cell_id, "new"));
    EXPECT_EQ(out["cell_id"], c.reported_id);
    std::vector<std::string> ids;
    for (const auto& cell : cells()) ids.push_back(cell["id"]);
    EXPECT_EQ(ids, c.ids_after);
  }
}

// The three edits build on each other in one file. Code replaced as code keeps its outputs and
// count, code turned to markdown loses both keys, and markdown turned to code gains an empty
// output list and a null count.
TEST_F(NotebookEditTest, ReplaceKeepsOrDropsRunStateByType) {
  write(kNotebook);
  run(input(NotebookEditMode::Replace, "calc", "2 + 2\n"));
  json calc = cells()[1];
  // The trailing newline stays with its line and does not start an empty second entry.
  EXPECT_EQ(calc["source"], json::array({"2 + 2\n"}));
  EXPECT_EQ(calc["execution_count"], 3);
  EXPECT_EQ(calc["outputs"].size(), 1u);
  EXPECT_EQ(calc["metadata"], json::parse(R"({"tags": ["x"]})"));

  const json out = run(input(NotebookEditMode::Replace, "calc", "*text*", NotebookCellType::Markdown));
  EXPECT_EQ(out["cell_type"], "markdown");
  calc = cells()[1];
  EXPECT_EQ(calc["cell_type"], "markdown");
  EXPECT_FALSE(calc.contains("outputs"));
  EXPECT_FALSE(calc.contains("execution_count"));

  run(input(NotebookEditMode::Replace, "intro", "x = 1", NotebookCellType::Code));
  const json intro = cells()[0];
  EXPECT_EQ(intro["cell_type"], "code");
  EXPECT_EQ(intro["outputs"], json::array());
  // Tells a key holding null from a key that is absent, and guards the next line: indexing a const
  // object by a missing key is undefined in nlohmann json.
  ASSERT_TRUE(intro.contains("execution_count"));
  EXPECT_TRUE(intro["execution_count"].is_null());
}

// With no type given, a replace takes the kind the cell already has; the default of code seen for
// inserts does not apply here.
TEST_F(NotebookEditTest, ReplaceWithoutTypeKeepsTheCellsKind) {
  write(kNotebook);
  const json out = run(input(NotebookEditMode::Replace, "intro", "## Sub"));
  EXPECT_EQ(out["cell_type"], "markdown");
  EXPECT_EQ(cells()[0]["cell_type"], "markdown");
}

// Replace and delete report the empty notebook before they look for an id, so "a" is not mentioned
// for the delete. Insert is allowed on an empty notebook, and so gets as far as the failed lookup.
TEST_F(NotebookEditTest, InsertIntoAnEmptyNotebook) {
  write(R"({"cells": []})");
  EXPECT_EQ(error_of(input(NotebookEditMode::Replace, std::nullopt, "x")), "Notebook has no cells to edit");
  EXPECT_EQ(error_of(input(NotebookEditMode::Delete, "a", std::nullopt)), "Notebook has no cells to edit");
  EXPECT_EQ(error_of(input(NotebookEditMode::Insert, "a", "x")), "Cell id not found: a");

  const json out = run(input(NotebookEditMode::Insert, std::nullopt, "# Note", NotebookCellType::Markdown));
  EXPECT_EQ(out["cell_id"], "cell-1");
  // This notebook has no metadata to name a language, and the answer falls back to python.
  EXPECT_EQ(out["language"], "python");
  EXPECT_EQ(cells(), json::parse(R"([{"cell_type": "markdown", "id": "cell-1", "metadata": {},
                                       "source": ["# Note"]}])"));
}

TEST_F(NotebookEditTest, InsertedCodeCellHasEmptyRunState) {
  write(kNotebook);
  // An empty source counts as given, unlike an absent one, which is refused. It is stored as one
  // empty string and not as an empty array.
  const json out = run(input(NotebookEditMode::Insert, std::nullopt, ""));
  EXPECT_EQ(out["cell_type"], "code");
  EXPECT_EQ(cells()[3], json::parse(R"({"cell_type": "code", "execution_count": null, "id": "cell-4",
                                        "metadata": {}, "outputs": [], "source": [""]})"));
}

TEST_F(NotebookEditTest, FailuresLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string notebook;
    NotebookEditInput in;
    std::string error;
  };
  // The last cell, at index 1, is the number 7. A replace without an id picks it, and the message
  // counts cells from zero, hence "cell 1". In the "not JSON" case the text is 11 characters long,
  // so the parser runs out at column 11.
  const std::string cell_not_object = R"({"cells": [{"id": "a", "cell_type": "code", "source": []}, 7]})";
  const Case cases[] = {
      {"unknown id is reported before the missing source", kNotebook,
       input(NotebookEditMode::Replace, "nope", std::nullopt), "Cell id not found: nope"},
      {"replace needs a source", kNotebook, input(std::nullopt, "intro", std::nullopt),
       "new_source is required for insert and replace edits"},
      {"insert needs a source", kNotebook, input(NotebookEditMode::Insert, std::nullopt, std::nullopt),
       "new_source is required for insert and replace edits"},
      {"no cells key", R"({"metadata": {}})", input(std::nullopt, std::nullopt, "x"), "Notebook cells array not found"},
      {"cells not an array", R"({"cells": {}})", input(std::nullopt, std::nullopt, "x"),
       "Notebook cells array not found"},
      {"top level not an object", R"([1, 2])", input(std::nullopt, std::nullopt, "x"),
       "Notebook cells array not found"},
      {"target cell not an object", cell_not_object, input(NotebookEditMode::Replace, std::nullopt, "x"),
       "Notebook cell 1 is not a JSON object"},
      {"not JSON", "{\"cells\": [", input(std::nullopt, std::nullopt, "x"),
       "EOF while parsing a list at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.notebook);
    EXPECT_EQ(error_of(c.in), c.error);
    // Compares the raw text and not parsed JSON: a successful edit lays the whole file out again,
    // so even a mere reformatting would show up here.
    EXPECT_EQ(read(), c.notebook);
  }
}

// Opening a pipe for reading normally blocks until a writer appears, and none does here. A tool
// that opened it the plain way would hang this test instead of failing it.
TEST_F(NotebookEditTest, APipeNamedLikeANotebookIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  const std::string error = error_of(input(NotebookEditMode::Insert, std::nullopt, "x"));
  EXPECT_EQ(error, "read " + path_ + ": not a regular file");
}

// The lookup passes over null and "text" to find "a" at index 2. The two deletes without an id
// then take the last cell each time, first "a" and then the bare string: a cell that is not an
// object can still be deleted.
TEST_F(NotebookEditTest, NonObjectCellsAreSkippedByIdLookup) {
  write(R"({"cells": [null, "text", {"id": "a", "cell_type": "code", "source": []}]})");
  const json out = run(input(NotebookEditMode::Replace, "a", "y"));
  EXPECT_EQ(out["cell_id"], "a");
  run(input(NotebookEditMode::Delete, std::nullopt, std::nullopt));
  run(input(NotebookEditMode::Delete, std::nullopt, std::nullopt));
  EXPECT_EQ(cells(), json::parse(R"([null])"));
}

// Unlike a number, a null cell can be replaced. It gets only the keys the edit sets, so the result
// has no id and no metadata, and the answer's cell_id is null. The source "x\ny" is stored as two
// entries, "x\n" and "y".
TEST_F(NotebookEditTest, NullCellBecomesAnObjectOfTheNewKeys) {
  struct Case {
    const char* name;
    std::optional<NotebookCellType> type;
    const char* cell;
  };
  const Case cases[] = {
      {"code by default", std::nullopt, R"({"cell_type": "code", "execution_count": null, "outputs": [],
                                            "source": ["x\n", "y"]})"},
      {"markdown", NotebookCellType::Markdown, R"({"cell_type": "markdown", "source": ["x\n", "y"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(R"({"cells": [{"id": "a", "cell_type": "code", "source": []}, null]})");
    const json out = run(input(NotebookEditMode::Replace, std::nullopt, "x\ny", c.type));
    EXPECT_EQ(out["cell_id"], nullptr);
    EXPECT_EQ(cells()[1], json::parse(c.cell));
  }
}

// The edit has to go into the existing file. Writing a new file and renaming it over the path
// would leave the other link with the old text and bring the link count down to 1.
TEST_F(NotebookEditTest, EditsThroughHardLinksAndKeepsTheMode) {
  write(kNotebook);
  // chmod is not cut by the umask as a creation mode is, so exactly 0640 is there to compare
  // afterwards.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  const std::filesystem::path link = dir_->path() / "link.ipynb";
  std::filesystem::create_hard_link(path_, link);
  run(input(NotebookEditMode::Replace, "calc", "2 + 2"));
  auto through_link = support::read_file(link);
  ASSERT_TRUE(through_link && *through_link);
  EXPECT_EQ(**through_link, read());
  EXPECT_EQ(json::parse(**through_link)["cells"][1]["source"], json::parse(R"(["2 + 2"])"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_nlink, 2u);
}

TEST_F(NotebookEditTest, SystemErrorsInTheSystemsWords) {
  auto missing = tools::run_notebook_edit(input(std::nullopt, std::nullopt, "x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  // The failed edit must not have created a file, or no directory could be made under this name.
  std::filesystem::create_directory(path_);
  auto directory = tools::run_notebook_edit(input(std::nullopt, std::nullopt, "x"));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
}

// An edit that needs room a full disk has not fails before the notebook is
// touched, by name and beneath the tool's folder alike, and says so.
TEST_F(NotebookEditTest, OnAFullDiskAFailedEditLeavesTheNotebookUnchanged) {
  // Mounting may not be possible where the tests run; the test is then skipped with the reason
  // given.
  auto [disk, why] = testing_support::ScratchDisk::mount(dir_->path() / "disk", "tmpfs", "size=1m");
  if (!disk) GTEST_SKIP() << why;
  path_ = (disk->path() / "nb.ipynb").string();
  auto door = support::Beneath::open(disk->path());
  ASSERT_TRUE(door) << door.error().message;
  const support::Beneath* const ways[] = {nullptr, &*door};
  for (const support::Beneath* way : ways) {
    SCOPED_TRACE(way ? "beneath the folder" : "by name");
    // The second round begins on the disk the first one filled, and this makes room before the
    // notebook is written anew. In the first round there is nothing to remove, and remove() just
    // returns false.
    std::filesystem::remove(disk->path() / ".filler");
    write(kNotebook);
    // Filled only after the notebook is stored, so that the write above succeeds and the edit is
    // what runs out of room. The 64 KiB source is far more than could fit in the slack of the
    // small notebook's last 4 KiB page.
    ASSERT_TRUE(disk->fill());
    auto out = tools::run_notebook_edit(
        input(NotebookEditMode::Insert, "intro", std::string(64 * 1024, 'x'), NotebookCellType::Code), way);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "No space left on device (os error 28); the file was left unchanged");
    EXPECT_EQ(read(), kNotebook);
  }
}

// A notebook is read, parsed and laid out again whole, and its answer
// carries it twice: past the bounds on what a file tool holds, the edit is
// refused before the costly step, saying the size and the bound, and the
// notebook is left as it was.
TEST_F(NotebookEditTest, ANotebookOrAnEditPastTheBoundsIsRefusedAndLeftAlone) {
  // The metadata text is pasted in as it stands, so it must be valid JSON itself. The single cell
  // "a" is the one each case replaces.
  const auto notebook_with = [](const std::string& metadata) {
    return "{\"nbformat\": 4, \"metadata\": " + metadata +
           ", \"cells\": [{\"id\": \"a\", \"cell_type\": \"code\", \"metadata\": {}, \"source\": [\"x\"], "
           "\"outputs\": [], \"execution_count\": null}]}";
  };
  // Each step adds two bytes, so 6 MiB of text holds 3,145,728 zeros. The file stays under the 16
  // MiB file bound, and what is refused is the memory its parsed form would take.
  std::string small_values = "[0";
  while (small_values.size() < (std::size_t{6} << 20)) small_values += ",0";
  small_values += "]";
  // Only about 200 KB of text, yet it is refused by the same estimate: nested values cost far more
  // parsed than written.
  const std::size_t depth = 100000;
  const std::string nested = "{\"deep\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  // The text alone is as long as the file bound, and the JSON around it takes the notebook past
  // it.
  const std::string big_text = "{\"blob\": \"" + std::string(runtime::kFileToolMaxBytes, 'z') + "\"}";
  const std::string bound = std::to_string(runtime::kFileToolMaxBytes) + " bytes (16 MiB)";
  const std::string holds = std::to_string(runtime::kFileToolMaxAnswerBytes) + " bytes (64 MiB)";
  struct Case {
    const char* name;
    std::string notebook;
    std::string source;
    // The size reported between these two parts is not pinned, so the message is matched by its
    // start and its end.
    std::string said_start, said_end;
  };
  const Case cases[] = {
      {"a notebook past the file bound", notebook_with(big_text), "y", "the notebook is ",
       "more than the " + bound + " NotebookEdit holds of a file it changes; the file was left unchanged"},
      {"millions of small values", notebook_with(small_values), "y", "the notebook's JSON would take some ",
       "more than the " + holds + " NotebookEdit holds; the file was left unchanged"},
      {"values nested deep", notebook_with(nested), "y", "the notebook's JSON would take some ",
       "more than the " + holds + " NotebookEdit holds; the file was left unchanged"},
      {"a source that escapes past the bound", notebook_with("{}"), std::string(std::size_t{3} << 20, '\x01'),
       "the edit would make the notebook more than ",
       "more than the " + bound + " NotebookEdit holds of a file it changes; the file was left unchanged"},
      {"a source that lays out past the bound", notebook_with("{}"), std::string(std::size_t{4} << 20, '\n'),
       "the edit would make the notebook more than ",
       "more than the " + bound + " NotebookEdit holds of a file it changes; the file was left unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.notebook);
    const std::string said = error_of(input(NotebookEditMode::Replace, "a", c.source));
    EXPECT_TRUE(said.starts_with(c.said_start)) << said;
    EXPECT_TRUE(said.ends_with(c.said_end)) << said;
    EXPECT_EQ(read(), c.notebook);
  }
}

TEST_F(NotebookEditTest, WritesSortedKeysAndReportsEverything) {
  const std::string original =
      "{\"nbformat\": 4, \"cells\": [{\"source\": [\"a\"], \"id\": \"x\", \"cell_type\": \"raw\"}], \"metadata\": {}}";
  write(original);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  auto out = tools::run_notebook_edit(input(NotebookEditMode::Delete, std::nullopt, std::nullopt));
  ASSERT_TRUE(out) << out.error().message;

  // The keys are sorted although the original had nbformat first, the indent is two spaces, and no
  // newline ends the file.
  const std::string updated = "{\n  \"cells\": [],\n  \"metadata\": {},\n  \"nbformat\": 4\n}";
  EXPECT_EQ(read(), updated);
  // An ordered_json keeps the keys as listed, so comparing the dumped text also pins their order
  // in the answer; a plain json would sort them. For a delete, cell_type is null even though the
  // removed cell was "raw", and the absent source is reported as an empty string.
  const nlohmann::ordered_json expected{
      {"new_source", ""},        {"cell_id", "x"},           {"cell_type", nullptr},
      {"language", "python"},    {"edit_mode", "delete"},    {"error", nullptr},
      {"notebook_path", path_},  {"original_file", original}, {"updated_file", updated},
  };
  EXPECT_EQ(*out, expected.dump(2));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A newline stays at the end of its line, and a final one starts no further entry. Empty text
// still gives one entry, the empty string.
TEST(NotebookSourceLines, CutsAfterEachNewline) {
  struct Case {
    const char* text;
    json lines;
  };
  const Case cases[] = {
      {"", json::array({""})},
      {"one", json::array({"one"})},
      {"a\nb\n", json::array({"a\n", "b\n"})},
      {"a\n\nb", json::array({"a\n", "\n", "b"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tools::source_lines(c.text), c.lines);
  }
}

// Any text other than "markdown", such as "raw", is taken as code here. A type that is not text, a
// missing type and a cell that is not an object give None.
TEST(NotebookCellKind, ReadsTheTypeText) {
  EXPECT_EQ(tools::cell_kind(json::parse(R"({"cell_type": "markdown"})")), tools::CellKind::Markdown);
  EXPECT_EQ(tools::cell_kind(json::parse(R"({"cell_type": "raw"})")), tools::CellKind::Code);
  EXPECT_EQ(tools::cell_kind(json::parse(R"({"cell_type": 1})")), tools::CellKind::None);
  EXPECT_EQ(tools::cell_kind(json::parse(R"({})")), tools::CellKind::None);
  EXPECT_EQ(tools::cell_kind(json::parse(R"("markdown")")), tools::CellKind::None);
}

}  // namespace
