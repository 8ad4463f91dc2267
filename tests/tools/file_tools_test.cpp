/*
 * Runs the read, write, edit, notebook, glob and grep tools by name and checks that they work
 * inside the workspace and are held to it, through dot-dot paths, links and folders swapped under
 * them. Each test hands expect_scenario a body that runs in a child process: Scenario builds a
 * scratch tree, the body calls tools and notes mismatches, and finish() turns the notes into the
 * exit code the parent checks. The jail switch and a held folder must be set before the tool calls
 * they are to affect.
 */
#include "tools/file_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/execution_context.hpp"
#include "support/beneath.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "tools/dispatch.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The process-wide jail is fixed by its first use. Each scenario therefore
// runs in a fresh copy of this test binary (gtest's "threadsafe" death-test
// style re-executes it), with the workspace as its working directory and a
// HOME of its own, and reports whatever it found wrong on stderr.
class Scenario {
 public:
  // Lays out base/ws as the workspace, base/out as a place beyond it, and base/home. The base is
  // made canonical because refusals name resolved paths: were the temp folder reached through a
  // link, the expected strings would differ. The variables are cleared so that a jail switch
  // inherited from the outer shell cannot turn off the refusals tested here.
  Scenario() {
    auto dir = support::TempDir::create("file-tools-test");
    if (!dir) fail_now("cannot make a temp dir");
    base_ = fs::canonical(dir->path());
    keep_.emplace(std::move(*dir));
    ws = base_ / "ws";
    outside = base_ / "out";
    fs::create_directories(ws);
    fs::create_directories(outside);
    fs::create_directories(base_ / "home");
    support::set_env("HOME", (base_ / "home").string());
    for (const char* name : {"USERPROFILE", "TARVIK_CONFIG_HOME", "TARVIK_DISABLE_WORKSPACE_JAIL"}) {
      support::unset_env(name);
    }
    if (::chdir(ws.c_str()) != 0) fail_now("cannot enter the workspace");
  }

  const fs::path& base() const { return base_; }

  // A setup write that fails ends the child at once, so it cannot pass for a finding about a tool.
  // Callers name folders that do not exist yet, such as the one in wsx/f, and count on
  // write_file_atomic to make them.
  void write(const fs::path& path, const std::string& text) {
    if (!support::write_file_atomic(path, text)) fail_now("cannot write " + path.string());
  }

  // A failed read and an absent file both come back as "<missing>", so a comparison reports either
  // as a mismatch.
  std::string read(const fs::path& path) {
    auto text = support::read_file(path);
    return text && *text ? **text : std::string("<missing>");
  }

  runtime::ToolOutcome call(const std::string& tool, const json& input) {
    return tools::execute_tool_with_execute_code_overrides(tool, input, nullptr);
  }

  // The four-line refusal for `path` as written, resolved to `resolved`.
  std::string refusal(const std::string& path, const fs::path& resolved) const {
    // The text is compared as a whole, so a change to the tools' wording has to be made here too.
    // The root is fixed to ws, so the hosted scenario, which has another root, checks fragments
    // instead.
    return "Path `" + path + "` is outside the workspace.\nResolved to: `" + resolved.string() +
           "`\nWorkspace root: `" + ws.string() +
           "`\nThe CLI is configured to refuse file operations outside the workspace folder. An admin can disable "
           "this by setting TARVIK_DISABLE_WORKSPACE_JAIL=1 before starting the server.";
  }

  void expect_error(const std::string& label, const runtime::ToolOutcome& out, const std::string& text) {
    if (out)
      problem(label + ": expected an error, got " + *out);
    else if (out.error().message != text)
      problem(label + ": error\n" + out.error().message + "\nexpected\n" + text);
  }

  // A failed call is noted and gives null. json::value throws on null, while names() and
  // content_of() accept it.
  json expect_ok(const std::string& label, const runtime::ToolOutcome& out) {
    if (!out) {
      problem(label + ": " + out.error().message);
      return json();
    }
    return json::parse(*out);
  }

  // T is deduced from both arguments, so their types must match exactly; hence the
  // std::string(...) and unsigned(...) around callers' values. T must also convert to json for the
  // message.
  template <class T>
  void expect_eq(const std::string& label, const T& actual, const T& expected) {
    if (!(actual == expected)) problem(label + ": got " + json(actual).dump() + ", expected " + json(expected).dump());
  }

  void problem(const std::string& text) { problems_.push_back(text); }

  // std::_Exit runs no destructors, so the tree is deleted by hand, and the error code keeps a
  // failed cleanup from throwing or changing the verdict. The exit code is 0 for no problems and 1
  // for some, while fail_now uses 2 for a broken setup.
  [[noreturn]] void finish() {
    for (const auto& p : problems_) std::cerr << p << "\n";
    std::error_code ec;
    fs::remove_all(base_, ec);
    std::_Exit(problems_.empty() ? 0 : 1);
  }

  fs::path ws;
  fs::path outside;

 private:
  [[noreturn]] void fail_now(const std::string& why) {
    std::cerr << why << "\n";
    std::_Exit(2);
  }

  fs::path base_;
  std::optional<support::TempDir> keep_;
  std::vector<std::string> problems_;
};

// finish() never returns. A body that leaves early through "return s.problem(...)" still ends
// there, so its note counts.
void run_in_child(const std::function<void(Scenario&)>& body) {
  Scenario s;
  body(s);
  s.finish();
}

// The child runs the test again from its top down to this statement, so whatever a test does
// before the call happens in both processes. In the loops over rows, gtest skips the other death
// tests in that child and runs the one it was started for. On a wrong exit code gtest shows the
// child's stderr, which carries the problems.
void expect_scenario(const std::function<void(Scenario&)>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_child(body), ::testing::ExitedWithCode(0), "");
}

// A notebook of one code cell whose source is `text`.
std::string notebook(const std::string& text) {
  // The inner braces make the source a list of one string. The same text gives the same bytes each
  // time, so a file can be compared with a fresh call to see whether it was touched.
  return json{{"cells", json::array({{{"cell_type", "code"}, {"id", "c"}, {"source", {text}}}})}}.dump();
}

json notebook_edit(const std::string& path, const std::string& source) {
  return {{"notebook_path", path}, {"new_source", source}};
}

std::vector<std::string> names(const json& answer) {
  return answer.is_object() ? answer.value("filenames", std::vector<std::string>{}) : std::vector<std::string>{};
}

TEST(FileTools, PathsOutsideTheWorkspaceAreRefusedUntouched) {
  expect_scenario([](Scenario& s) {
    const fs::path x = s.base() / "x";
    s.write(x, "secret");
    // As text, base/ws is a prefix of base/wsx/f, so a check that compared strings rather than
    // path components would let this sibling in.
    s.write(s.base() / "wsx" / "f", "sibling");

    s.expect_error("read ../x", s.call("read_file", {{"path", "../x"}}), s.refusal("../x", x));
    // A missing outside file gets the same refusal as an existing one, so the answer does not tell
    // which files exist outside.
    s.expect_error("read ../missing", s.call("read_file", {{"path", "../missing"}}),
                   s.refusal("../missing", s.base() / "missing"));
    const std::string sibling = (s.base() / "wsx" / "f").string();
    s.expect_error("read a sibling sharing the prefix", s.call("read_file", {{"path", sibling}}),
                   s.refusal(sibling, sibling));
    s.expect_error("write ../x", s.call("write_file", {{"path", "../x"}, {"content", "changed"}}),
                   s.refusal("../x", x));
    s.expect_error("edit ../x",
                   s.call("edit_file", {{"path", "../x"}, {"old_string", "secret"}, {"new_string", "changed"}}),
                   s.refusal("../x", x));
    s.expect_eq("outside file", s.read(x), std::string("secret"));

    // NotebookEdit is held to the same jail as write_file: refused with the
    // same text, the outside notebook neither changed nor shown.
    const fs::path nb = s.base() / "x.ipynb";
    s.write(nb, notebook("SECRET"));
    const auto refused = s.call("NotebookEdit", notebook_edit("../x.ipynb", "changed"));
    s.expect_error("notebook ../x.ipynb", refused, s.refusal("../x.ipynb", nb));
    s.expect_error("notebook absolute", s.call("NotebookEdit", notebook_edit(nb.string(), "changed")),
                   s.refusal(nb.string(), nb));
    // The path as written has no dot-dot and lies in the workspace; only following the link shows
    // that it ends at base/x.ipynb. The next case puts the link in a middle component instead,
    // with a plain file at the end.
    fs::create_symlink(nb, s.ws / "linked.ipynb");
    s.expect_error("notebook through a link", s.call("NotebookEdit", notebook_edit("linked.ipynb", "changed")),
                   s.refusal("linked.ipynb", nb));
    fs::create_directory_symlink(s.base(), s.ws / "up");
    s.expect_error("notebook through a linked folder", s.call("NotebookEdit", notebook_edit("up/x.ipynb", "changed")),
                   s.refusal("up/x.ipynb", nb));
    s.expect_eq("outside notebook", s.read(nb), notebook("SECRET"));
  });
}

TEST(FileTools, InsideTheWorkspaceTheFileOperationsRun) {
  expect_scenario([](Scenario& s) {
    auto written = s.expect_ok("write", s.call("write_file", {{"path", "sub/new/f.txt"}, {"content", "hello\n"}}));
    s.expect_eq("write type", written.value("type", std::string()), std::string("create"));
    s.expect_eq("written file", s.read(s.ws / "sub" / "new" / "f.txt"), std::string("hello\n"));

    // Kept as raw text: parsing into nlohmann::json would sort the keys, putting "file" before
    // "type", and lose the order checked here.
    auto read = s.call("read_file", {{"path", "sub/new/f.txt"}});
    // Members in the record's order, not sorted by key.
    if (!read || read->rfind("{\n  \"type\": \"text\",\n  \"file\": {", 0) != 0) {
      s.problem("read answer: " + (read ? *read : read.error().message));
    }

    s.expect_ok("edit",
                s.call("edit_file", {{"path", "sub/new/f.txt"}, {"old_string", "hello"}, {"new_string", "bye"}}));
    s.expect_eq("edited file", s.read(s.ws / "sub" / "new" / "f.txt"), std::string("bye\n"));
    s.expect_error("edit without a match",
                   s.call("edit_file", {{"path", "sub/new/f.txt"}, {"old_string", "zzz"}, {"new_string", "y"}}),
                   "old_string not found in file");

    s.write(s.ws / "sub" / "n.ipynb", notebook("old"));
    auto edited = s.expect_ok("notebook", s.call("NotebookEdit", notebook_edit("sub/n.ipynb", "new")));
    s.expect_eq("notebook answer", edited.value("new_source", std::string()), std::string("new"));
    s.expect_error("notebook of another kind", s.call("NotebookEdit", notebook_edit("sub/new/f.txt", "x")),
                   "File must be a Jupyter notebook (.ipynb file).");
    s.expect_eq("notebook cell", json::parse(s.read(s.ws / "sub" / "n.ipynb"))["cells"][0]["source"],
                json::array({"new"}));
  });
}

// The model's own shell may swap a folder of the workspace for a link out
// while a file call runs: the call opens what the check admitted, beneath
// the workspace, so nothing outside is read or written whatever the timing.
TEST(FileTools, AFolderSwappedForALinkOutDuringTheCallsReachesNothingOutside) {
  expect_scenario([](Scenario& s) {
    fs::create_directories(s.ws / "sub");
    s.write(s.ws / "sub" / "f.txt", "inside\n");
    s.write(s.outside / "f.txt", "SECRET\n");
    s.write(s.ws / "sub" / "n.ipynb", notebook("inside"));
    s.write(s.outside / "n.ipynb", notebook("SECRET"));
    std::atomic<bool> stop{false};
    // Counts finished rounds. The loop below makes at least 300 passes and goes on while fewer
    // than 50 rounds are done, so 300 passes with 20 rounds behind them would continue.
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      const fs::path sub = s.ws / "sub";
      const fs::path kept = s.ws / "sub.real";
      while (!stop.load()) {
        // When each step succeeds, sub goes from the real folder to nothing, to a link out, to
        // nothing and back. fs::remove takes away the link, not what it points to. Steps can fail
        // while tool calls run alongside, and without the error code an exception leaving the
        // thread would end the process.
        std::error_code ec;
        fs::rename(sub, kept, ec);
        fs::create_directory_symlink(s.outside, sub, ec);
        fs::remove(sub, ec);
        fs::rename(kept, sub, ec);
        swaps.fetch_add(1);
      }
    });
    // Until the swapper has run for a while, whatever the scheduler does.
    for (int i = 0; i < 300 || swaps.load() < 50; ++i) {
      // Whether a call succeeds depends on the timing, so failures are ignored and only outside
      // text in an answer is a problem. The edit further down looks for SECRET, which just the
      // outside file holds, so it can change something only if it got out.
      if (auto read = s.call("read_file", {{"path", "sub/f.txt"}}); read && read->find("SECRET") != std::string::npos) {
        s.problem("read_file read the outside file");
      }
      (void)s.call("write_file", {{"path", "sub/f.txt"}, {"content", "inside\n"}});
      (void)s.call("write_file", {{"path", "sub/new.txt"}, {"content", "new\n"}});
      (void)s.call("edit_file", {{"path", "sub/f.txt"}, {"old_string", "SECRET"}, {"new_string", "changed"}});
      if (auto nb = s.call("NotebookEdit", notebook_edit("sub/n.ipynb", "inside"));
          nb && nb->find("SECRET") != std::string::npos) {
        s.problem("NotebookEdit read the outside notebook");
      }
    }
    // Joining first leaves the tree at rest for the checks; a thread still joinable at the end of
    // its scope would end the process.
    stop = true;
    swapper.join();
    s.expect_eq("outside file", s.read(s.outside / "f.txt"), std::string("SECRET\n"));
    s.expect_eq("outside folder holds a new file", fs::exists(s.outside / "new.txt"), false);
    s.expect_eq("outside notebook", s.read(s.outside / "n.ipynb"), notebook("SECRET"));
  });
}

TEST(FileTools, SearchesNeverAnswerWithPathsOutsideTheWorkspace) {
  expect_scenario([](Scenario& s) {
    const std::string inside = (s.ws / "in.txt").string();
    s.write(s.ws / "in.txt", "needle\n");
    s.write(s.outside / "o.txt", "needle\n");
    fs::create_symlink(s.outside / "o.txt", s.ws / "link.txt");
    fs::create_directory_symlink(s.outside, s.ws / "linkdir");
    const std::vector<std::string> only_inside{inside};
    const std::vector<std::string> none;

    struct Glob {
      const char* label;
      json input;
      std::vector<std::string> expected;
    };
    // Where a pattern leads out, the search succeeds and drops those hits; a root outside is
    // refused, as checked after the loop. In the first case *.txt matches both in.txt and
    // link.txt, but only in.txt is listed.
    const Glob globs[] = {
        {"link to a file outside", {{"pattern", "*.txt"}}, only_inside},
        {"recursive", {{"pattern", "**/*.txt"}}, only_inside},
        {"dot-dot in the pattern", {{"pattern", "../out/*"}}, none},
        {"absolute pattern", {{"pattern", (s.outside / "*").string()}}, none},
        {"through a linked directory", {{"pattern", "linkdir/*.txt"}}, none},
        {"root given inside", {{"pattern", "*.txt"}, {"path", "."}}, only_inside},
    };
    for (const auto& g : globs) {
      const auto answer = s.expect_ok(g.label, s.call("glob_search", g.input));
      s.expect_eq(g.label, names(answer), g.expected);
      // The fallback 99 equals no expected count, so an answer without numFiles fails even where 0
      // files are expected.
      s.expect_eq(std::string(g.label) + " numFiles", answer.value("numFiles", 99u), unsigned(g.expected.size()));
    }
    s.expect_error("glob root outside", s.call("glob_search", {{"pattern", "*"}, {"path", ".."}}),
                   s.refusal("..", s.base()));

    s.expect_eq("grep from the working directory",
                names(s.expect_ok("grep", s.call("grep_search", {{"pattern", "needle"}}))), only_inside);
    const auto content =
        s.expect_ok("grep content", s.call("grep_search", {{"pattern", "needle"}, {"output_mode", "content"}}));
    // A hit is path, line number and text joined by colons. Equality with this single line also
    // shows that the needle behind link.txt and linkdir was not reported.
    s.expect_eq("grep content", content.value("content", std::string()), inside + ":1:needle");
    s.expect_error("grep root outside", s.call("grep_search", {{"pattern", "needle"}, {"path", "../out"}}),
                   s.refusal("../out", s.outside));
    s.expect_error("grep root through a link", s.call("grep_search", {{"pattern", "needle"}, {"path", "linkdir"}}),
                   s.refusal("linkdir", s.outside));
  });
}

std::string content_of(const json& answer) {
  return answer.is_object() && answer["content"].is_string() ? answer["content"].get<std::string>() : "<none>";
}

// For the last line find() gives npos, which min() cuts to the text's end; at then steps past the
// size and the loop stops. "b\na" splits into b and a and comes back as a, b. Empty text gives no
// lines, while a closing newline would add an empty one.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size() && !text.empty()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A turn holds its folder `b`; after that the name `b` is exchanged with a
// folder holding files of the same names, or made a link out of the
// workspace. The searches of `b` still walk the folder held, and name what
// they find by the way the walk took.
TEST(FileTools, SearchesWalkTheHeldFolderWhateverItsNameLeadsToNow) {
  enum class Swap { folder_beside, link_out };
  const struct {
    const char* what;
    Swap swap;
  } rows[] = {{"exchanged with a folder beside it", Swap::folder_beside},
              {"exchanged with a link out of the workspace", Swap::link_out}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    expect_scenario([&row](Scenario& s) {
      const fs::path b = s.ws / "b";
      s.write(b / "f.txt", "held\n");
      s.write(b / "sub" / "g.txt", "held\n");
      const fs::path other = row.swap == Swap::folder_beside ? s.ws / "c" : s.outside;
      s.write(other / "f.txt", "other\n");
      s.write(other / "sub" / "g.txt", "other\n");
      // A glob shows names without contents, and f.txt and sub/g.txt exist in both folders, so
      // this file is what gives away a glob that walked the wrong one. For grep the text "other"
      // does it.
      s.write(other / "only-there.txt", "other\n");
      auto held = support::Beneath::open(b);
      if (!held) return s.problem("cannot hold b: " + held.error().message);
      support::hold_folder_on_thread(std::make_shared<const support::Beneath>(std::move(*held)));
      if (row.swap == Swap::link_out) fs::create_directory_symlink(other, s.ws / "c");
      // RENAME_EXCHANGE swaps two existing names in one step, so the link c has to be made first
      // in the link case. Afterwards c names the held folder, and b the other folder or the link.
      if (::renameat2(AT_FDCWD, b.c_str(), AT_FDCWD, (s.ws / "c").c_str(), RENAME_EXCHANGE) != 0) {
        return s.problem("cannot exchange b and c");
      }
      const std::vector<std::string> held_files{(b / "f.txt").string(), (b / "sub" / "g.txt").string()};
      // The held folder is the turn's working directory: a search without a
      // root starts there too.
      for (const char* root : {"", ".", "absolute"}) {
        const std::string shown = *root == '\0' ? "no root" : root;
        // Stays null when no root is given. update() and operator[] turn null into an object, so
        // the request then has no path member at all.
        json with_root;
        if (*root != '\0') with_root["path"] = std::string_view(root) == "absolute" ? b.string() : root;
        json content = with_root;
        content.update({{"pattern", "."}, {"output_mode", "content"}});
        // In the order the folders list their entries, which is the file
        // system's own.
        s.expect_eq("grep of " + shown, sorted_lines(content_of(s.expect_ok(shown, s.call("grep_search", content)))),
                    std::vector<std::string>{held_files[0] + ":1:held", held_files[1] + ":1:held"});
        json glob = with_root;
        glob["pattern"] = "**/*";
        s.expect_eq("glob of " + shown, names(s.expect_ok(shown, s.call("glob_search", glob))), held_files);
      }
      // Relative or absolute, the file is looked up in the held folder and reported under its
      // absolute path.
      for (const std::string& file : {std::string("f.txt"), held_files[0]}) {
        const json content = {{"pattern", "."}, {"path", file}, {"output_mode", "content"}};
        s.expect_eq("grep of the file " + file, content_of(s.expect_ok(file, s.call("grep_search", content))),
                    held_files[0] + ":1:held");
      }
      support::hold_folder_on_thread(nullptr);
    });
  }
}

TEST(FileTools, ADisabledJailLetsEveryPathThrough) {
  expect_scenario([](Scenario& s) {
    support::set_env("TARVIK_DISABLE_WORKSPACE_JAIL", "1");
    s.write(s.outside / "o.txt", "outside\n");
    auto read = s.expect_ok("read", s.call("read_file", {{"path", "../out/o.txt"}}));
    s.expect_eq("read content", read["file"].value("content", std::string()), std::string("outside"));
    // The hit keeps the pattern's dot-dot, appended to the working directory, and is not shortened
    // to the resolved path.
    s.expect_eq("glob", names(s.expect_ok("glob", s.call("glob_search", {{"pattern", "../out/*"}}))),
                std::vector<std::string>{(s.ws / "../out/o.txt").string()});
  });
}

// A search rooted at a link leads where read_file through that link does:
// into a folder beside the link, jail on or off; out of the workspace only
// with the jail off, and the jail's refusal for all three tools otherwise.
// The same whether the turn holds its folder (as every front end does) or
// not.
TEST(FileTools, ASearchRootThatIsALinkLeadsWhereReadFileThroughItDoes) {
  enum class Jail { on, off };
  enum class Leads { inside, outside };
  // The rows cover each combination of the three settings, 2 x 2 x 2 = 8. Two of them expect a
  // refusal: jail on with the link leading outside, held or not.
  const struct {
    Jail jail;
    Leads leads;
    bool held;
  } rows[] = {
      {Jail::on, Leads::inside, true},   {Jail::on, Leads::outside, true},  {Jail::off, Leads::inside, true},
      {Jail::off, Leads::outside, true}, {Jail::on, Leads::inside, false},  {Jail::on, Leads::outside, false},
      {Jail::off, Leads::inside, false}, {Jail::off, Leads::outside, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.jail == Jail::on ? "jail on" : "jail off") +
                 (row.leads == Leads::inside ? ", link inside" : ", link outside") + (row.held ? ", held" : ""));
    expect_scenario([&row](Scenario& s) {
      if (row.jail == Jail::off) support::set_env("TARVIK_DISABLE_WORKSPACE_JAIL", "1");
      const fs::path target = row.leads == Leads::inside ? s.ws / "real" : s.outside;
      s.write(target / "f.txt", "needle\n");
      fs::create_directory_symlink(target, s.ws / "link");
      if (row.held) {
        auto held = support::Beneath::open(s.ws);
        if (!held) return s.problem("cannot hold the workspace: " + held.error().message);
        support::hold_folder_on_thread(std::make_shared<const support::Beneath>(std::move(*held)));
      }
      const auto read = s.call("read_file", {{"path", "link/f.txt"}});
      const auto grep = s.call("grep_search", {{"pattern", "needle"}, {"path", "link"}, {"output_mode", "content"}});
      const auto glob = s.call("glob_search", {{"pattern", "*.txt"}, {"path", "link"}});
      if (row.jail == Jail::on && row.leads == Leads::outside) {
        for (const auto& [tool, out] : {std::pair{"read", read}, std::pair{"grep", grep}, std::pair{"glob", glob}}) {
          // read_file was given a file below the link and the searches the link itself, so both
          // paths in the refusal differ: link/f.txt resolves to the target's f.txt, and link to
          // the target.
          const std::string path = std::string(tool) == "read" ? "link/f.txt" : "link";
          s.expect_error(tool, out, s.refusal(path, std::string(tool) == "read" ? target / "f.txt" : target));
        }
      } else {
        // Hits are named by the link's target, not by the link, with the jail on or off.
        const std::string file = (target / "f.txt").string();
        s.expect_eq("read", s.expect_ok("read", read)["file"].value("content", std::string()), std::string("needle"));
        s.expect_eq("grep", content_of(s.expect_ok("grep", grep)), file + ":1:needle");
        s.expect_eq("glob", names(s.expect_ok("glob", glob)), std::vector<std::string>{file});
      }
      support::hold_folder_on_thread(nullptr);
    });
  }
}

// A hosted turn's relative paths are judged where they are opened, in the
// turn's own folder under the configuration home's "workspaces"; a turn
// whose folder lies elsewhere is refused rather than given the process-wide
// jail, which is rooted in the process's workspace and would be wider.
TEST(FileTools, HostedTurnsJudgeRelativePathsInTheirOwnDirectory) {
  expect_scenario([](Scenario& s) {
    const fs::path home = s.base() / "home" / ".tarvik";
    const fs::path tenant = home / "workspaces" / "u";
    fs::create_directories(tenant);
    const json write = {{"path", "h.txt"}, {"content", "hosted"}};
    // refusal() names ws as the root, so this looks for the two parts that matter here: that the
    // call was refused, and which root was in force. An empty path asks for a refusal that names
    // no root.
    const auto refused_by = [](const runtime::ToolOutcome& out, const fs::path& root) {
      return !out && out.error().message.find("is outside the workspace") != std::string::npos &&
             out.error().message.find("Workspace root: `" + root.string() + "`") != std::string::npos;
    };
    // A turn whose folder does not lie under the configuration home's
    // "workspaces" touches no file at all: not even one the process's own
    // jail (rooted at `ws`) covers.
    for (const fs::path& folder : {s.base() / "tenant", s.ws / "tenant"}) {
      fs::create_directories(folder);
      auto guard = runtime::enter_hosted_execution_context({.working_dir = folder, .config_home = home});
      s.expect_eq("refused in " + folder.string(), refused_by(s.call("write_file", write), fs::path()), true);
      s.expect_eq("nothing written", fs::exists(folder / "h.txt") || fs::exists(s.ws / "h.txt"), false);
    }
    auto guard = runtime::enter_hosted_execution_context({.working_dir = tenant, .config_home = home});
    s.expect_ok("write inside", s.call("write_file", write));
    s.expect_eq("hosted file", s.read(tenant / "h.txt"), std::string("hosted"));
    s.expect_eq("workspace untouched", fs::exists(s.ws / "h.txt"), false);
    s.expect_eq("glob", names(s.expect_ok("glob", s.call("glob_search", {{"pattern", "*"}}))),
                std::vector<std::string>{(tenant / "h.txt").string()});
    // Two steps up from workspaces/u is the configuration home, so the target is home/x: still
    // within that home, yet outside the turn's own folder.
    s.expect_eq("climbing out", refused_by(s.call("write_file", {{"path", "../../x"}, {"content", ""}}), tenant), true);
    s.expect_eq("nothing climbed to", fs::exists(home / "x"), false);
  });
}

}  // namespace
