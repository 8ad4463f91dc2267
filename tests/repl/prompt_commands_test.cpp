/*
 * Runs the translate, diagram, add-directory and knowledge commands directly, with the model
 * replaced by callbacks in a PromptCommandContext. A command is judged by the text it prints, the
 * prompts it hands to the turn callback and, for diagrams, the file it leaves in the workspace.
 * The turn callback returns no text, so a command that needs the reply reads it afterwards through
 * last_answer. Knowledge tests add a local HTTP server whose status decides between synthesis,
 * fallback and stopping. Captured output is drained with take(), so each check sees what was
 * printed since the last one.
 */
#include "repl/prompt_commands.hpp"

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "command_fixtures.hpp"
#include "loopback_server.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using fixtures::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fixed time makes the diagram file name predictable, which lets a test look for the file or
// block its path beforehand.
constexpr std::int64_t kNow = 1767225600;

// The extractor returns the text between the first opening fence and its closing fence, without
// the language tag. An empty result means either no block or an empty one, so a caller cannot tell
// them apart.
TEST(FirstFencedBlock, OnlyFencesAtTheStartOfALineCount) {
  struct Case {
    const char* name;
    std::string text;
    std::string block;
  };
  // In the CRLF case the carriage returns vanish and the last line break before the closing fence
  // is dropped, so "one\r\ntwo\r\n" becomes "one\ntwo". An opening fence that is never closed
  // takes everything to the end of the text.
  const Case cases[] = {
      {"tagged fence", "Here:\n```mermaid\ngraph TD\n  A-->B\n```\nafter", "graph TD\n  A-->B"},
      {"crlf line ends", "```\r\none\r\ntwo\r\n```\r\n", "one\ntwo"},
      {"unclosed runs to the end", "```js\nlet a;\nlet b;", "let a;\nlet b;"},
      {"first block only", "```\na\n```\n```\nb\n```", "a"},
      {"indented fence is text", "  ```\nx\n  ```", ""},
      {"no fence", "just words", ""},
      {"empty block", "```\n```", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_fenced_block(c.text), c.block);
  }
}

class PromptCommandsTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and read its fields when called, so a test can change
  // answer_ or fail_turn_ after set-up. The workspace is created first because relative directory
  // arguments and saved diagrams are resolved against cwd.
  void SetUp() override {
    fs::create_directories(workspace());
    ctx_.cwd = workspace();
    ctx_.out = out_.file();
    ctx_.turn = [this](const std::string& prompt) -> CommandResult<> {
      // The prompt is recorded before the failure check, so a failed turn also leaves an entry in
      // prompts_.
      prompts_.push_back(prompt);
      if (fail_turn_) return tl::make_unexpected(CommandError{"model unreachable"});
      return {};
    };
    ctx_.last_answer = [this] { return answer_; };
    ctx_.now_seconds = [] { return kNow; };
  }

  fs::path workspace() const { return dir_.path() / "ws"; }

  // Members are destroyed in reverse order, so the context goes before the capture and the
  // temporary directory it refers to. Keep these two declared ahead of ctx_.
  support::TempDir dir_ = support::TempDir::create("repl-prompt").value();
  fixtures::CapturedOut out_;
  PromptCommandContext ctx_;
  std::vector<std::string> prompts_;
  std::string answer_;
  bool fail_turn_ = false;
};

// Missing arguments print usage and still count as success, without a turn. Once the language is
// known, the usage line repeats it in place of the placeholder.
TEST_F(PromptCommandsTest, TranslateNeedsALanguageAndText) {
  ASSERT_TRUE(run_translate(ctx_, std::nullopt, std::nullopt));
  EXPECT_EQ(out_.take(), "Usage: /translate <language> <text>\n  Example: /translate Spanish Hello, how are you?\n");
  ASSERT_TRUE(run_translate(ctx_, std::string("Spanish"), std::nullopt));
  EXPECT_EQ(out_.take(), "Usage: /translate Spanish <text>\n");
  EXPECT_TRUE(prompts_.empty());

  ASSERT_TRUE(run_translate(ctx_, std::string("German"), std::string("Hello there")));
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0],
            "Translate the following text to German.\n\nRules:\n- Return ONLY the translated text, nothing else\n"
            "- Preserve formatting, line breaks, markdown, and code blocks\n"
            "- Use natural, fluent German — not literal word-by-word translation\n"
            "- Keep technical terms, brand names, and code identifiers untranslated\n\nText to translate:\n"
            "Hello there");

  // A turn's error must come back as the command's own result, with its message unchanged.
  fail_turn_ = true;
  auto failed = run_translate(ctx_, std::string("German"), std::string("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "model unreachable");
}

// A file is written when two things hold: the answer contains a recognised diagram word, and it
// has a fenced block whose fence starts a line. An answer that misses either one is still a
// success, just with nothing saved or printed.
TEST_F(PromptCommandsTest, DiagramSavesTheMermaidBlockOfADiagramAnswer) {
  ASSERT_TRUE(run_diagram(ctx_, std::nullopt));
  EXPECT_EQ(out_.take(), "Usage: /diagram <description>\n  Example: /diagram user authentication flow with JWT\n");

  struct Case {
    const char* name;
    std::string answer;
    bool saved;
  };
  // Each rejected case breaks one condition. The flowchart has a proper block but no recognised
  // word; the indented one has "graph TD" but its fences count as plain text; the last has a word
  // and no block.
  const Case cases[] = {
      {"graph block", "```mermaid\ngraph TD\n  Login-->Token\n```", true},
      {"flowchart alone is not a diagram word", "```mermaid\nflowchart LR\n  A-->B\n```", false},
      {"indented fence", "graph TD\n  ```mermaid\n  graph TD\n  ```", false},
      {"diagram words without a block", "a sequenceDiagram would help", false},
  };
  const fs::path file = workspace() / fmt::format("diagram-{}.mmd", kNow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompts_.clear();
    answer_ = c.answer;
    ASSERT_TRUE(run_diagram(ctx_, std::string("login flow")));
    ASSERT_EQ(prompts_.size(), 1u);
    EXPECT_THAT(prompts_[0], StartsWith("Generate a Mermaid diagram for: login flow\n\nRequirements:\n"));
    EXPECT_THAT(prompts_[0], HasSubstr("\n4. Return ONLY a ```mermaid code block, no explanation before or after"));
    EXPECT_EQ(fs::exists(file), c.saved);
    EXPECT_EQ(out_.take(), c.saved ? fmt::format("\n  Diagram saved: diagram-{}.mmd\n", kNow) : "");
    if (c.saved) {
      EXPECT_EQ(support::read_file(file).value().value_or(""), "graph TD\n  Login-->Token");
      // Every case uses the same file name because the clock is fixed. Leaving this file behind
      // would make the next case's existence check see it.
      fs::remove(file);
    }
  }
}

TEST_F(PromptCommandsTest, DiagramFailuresEndTheCommand) {
  fail_turn_ = true;
  EXPECT_FALSE(run_diagram(ctx_, std::string("x")));

  fail_turn_ = false;
  // This fence has no mermaid tag, yet the answer still gets as far as saving: the tag is not
  // required.
  answer_ = "```\ngraph TD\n```";
  // A directory where the file would go.
  fs::create_directories(workspace() / fmt::format("diagram-{}.mmd", kNow));
  // The turn succeeds here, so the error comes from writing the file, and its message must name
  // the path that could not be written.
  auto blocked = run_diagram(ctx_, std::string("x"));
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message, HasSubstr(fmt::format("diagram-{}.mmd", kNow)));
}

TEST_F(PromptCommandsTest, AddDirListsTheFirstHundredFilesThreeLevelsDown) {
  ASSERT_TRUE(run_add_dir(ctx_, std::nullopt));
  EXPECT_EQ(out_.take(), "Usage: /add-dir <directory-path>\n");
  write_text(workspace() / "plain.txt", "x");
  ASSERT_TRUE(run_add_dir(ctx_, std::string("plain.txt")));
  ASSERT_TRUE(run_add_dir(ctx_, std::string("nowhere")));
  EXPECT_EQ(out_.take(), "  Not a directory: plain.txt\n  Not a directory: nowhere\n");
  // The workspace itself lies before the NUL; the whole text names nothing.
  const std::string cut = std::string(".") + '\0' + "nowhere";
  ASSERT_TRUE(run_add_dir(ctx_, cut));
  // The message echoes the argument whole, including the NUL and what follows it, so the expected
  // text is built as a std::string rather than a literal.
  EXPECT_EQ(out_.take(), "  Not a directory: " + cut + "\n");
  EXPECT_TRUE(prompts_.empty());

  // The totals work out as 150 files of 2 bytes plus level3.txt with 3, giving 151 files and 303
  // bytes. The file one level deeper and the symbolic link must add nothing; counting either would
  // make 152 files.
  for (int i = 0; i < 150; ++i) write_text(workspace() / "data" / fmt::format("f{:03}.txt", i), "12");
  write_text(workspace() / "data" / "a" / "b" / "level3.txt", "123");
  write_text(workspace() / "data" / "a" / "b" / "c" / "level4.txt", "1234");
  fs::create_symlink(workspace() / "plain.txt", workspace() / "data" / "link.txt");
  ASSERT_TRUE(run_add_dir(ctx_, std::string("data")));
  ASSERT_EQ(prompts_.size(), 1u);
  const std::string& prompt = prompts_[0];
  // The totals cover every file found within the depth limit, not just the hundred that are
  // listed.
  EXPECT_THAT(prompt, StartsWith("I'm adding the directory `data` to our conversation context.\n"
                                 "It contains 151 files (303 bytes total).\n\nFiles:\n- data/"));
  EXPECT_THAT(prompt, ::testing::EndsWith("\n\nAcknowledge this directory has been added to context."));
  std::size_t listed = 0;
  // Each listed file starts a line with "- ", so counting that marker counts entries. The first is
  // found too, because a line break follows "Files:".
  for (auto at = prompt.find("\n- "); at != std::string::npos; at = prompt.find("\n- ", at + 1)) ++listed;
  EXPECT_EQ(listed, 100u);
  EXPECT_EQ(prompt.find("level4"), std::string::npos);
  EXPECT_EQ(prompt.find("link.txt"), std::string::npos);
}

// With a single eligible file the hundred-entry cap cannot hide it, so the depth limit is seen in
// the listing itself. The file at d/a/b is in and the one at d/a/b/c is out. The trailing slash in
// the argument does not produce a double slash in the listed path.
TEST_F(PromptCommandsTest, AddDirCountsAFileThreeLevelsDown) {
  write_text(workspace() / "d" / "a" / "b" / "deep.txt", "123");
  write_text(workspace() / "d" / "a" / "b" / "c" / "deeper.txt", "1234");
  ASSERT_TRUE(run_add_dir(ctx_, std::string("d/")));
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_THAT(prompts_[0], HasSubstr("It contains 1 files (3 bytes total).\n\nFiles:\n- d/a/b/deep.txt\n\n"));
}

// Adds a local knowledge service to the callbacks of the base fixture. Tests steer it through
// status_ and may replace service_.url or service_.key before a run.
class KnowledgeCommandTest : public PromptCommandsTest {
 protected:
  void SetUp() override {
    PromptCommandsTest::SetUp();
    web_.server().Post("/v1/knowledge/query", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a server thread while the test body reads auth_ on its own, so both
      // sides take this mutex.
      std::lock_guard lock(mu_);
      auth_.push_back(req.get_header_value("Authorization"));
      // The body is the same for every status, so the command's different outcomes come from the
      // status code alone.
      res.status = status_;
      res.set_content(R"({"results":[{"title":"Playbook"}]})", "application/json");
    });
    web_.start();
    service_.url = web_.url("/v1/knowledge/query");
    service_.key = "sk-kb";
  }

  testing_support::LoopbackServer web_;
  std::mutex mu_;
  std::vector<std::string> auth_;
  int status_ = 200;
  runtime::KnowledgeServiceSettings service_;
};

// Printed before the request is made, so it precedes every outcome, failures included.
constexpr const char* kSearching = "  \x1b[38;5;45m[>]\x1b[0m Searching knowledge base...\n";

TEST_F(KnowledgeCommandTest, ResultsAreSynthesisedAndFailuresFallBack) {
  const std::string fallback = "Answer this query as an expert consultant. Be specific and actionable:\n\nmeta ads";
  struct Case {
    const char* name;
    int status;
    std::string printed;  // after the searching lines
    // No value means that no turn may run at all, as opposed to a turn with some other prompt.
    std::optional<std::string> prompt;
  };
  // With 200 the raw JSON reply is embedded in the prompt for synthesis. A refused key stops with
  // a message and no model answer, while 503 and 404 print a notice and then ask the model the
  // query alone.
  const Case cases[] = {
      {"ok", 200, "",
       "The user asked: \"meta ads\"\n\nThe knowledge base returned these results:\n```json\n"
       "{\"results\":[{\"title\":\"Playbook\"}]}\n```\n\nSynthesize a comprehensive, actionable answer from these "
       "results. Include source citations. Be specific and practical."},
      {"refused key", 401, "  \x1b[31m[x]\x1b[0m Authentication failed. Check your TARVIK_API_KEY.\n", std::nullopt},
      {"not yet there", 503,
       "  \x1b[33m[!]\x1b[0m Knowledge base is not yet available.\n  \x1b[2mThe hosted KB backend is under "
       "development.\x1b[0m\n  \x1b[2mFalling back to AI-only answer...\x1b[0m\n\n",
       fallback},
      {"other error", 404, "  \x1b[33m[!]\x1b[0m Knowledge base returned an error. Falling back to AI...\n\n",
       fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompts_.clear();
    status_ = c.status;
    // The refused key also returns success here: the command reports it as printed text, not as an
    // error.
    ASSERT_TRUE(run_knowledge(ctx_, std::string("meta ads"), service_));
    EXPECT_EQ(out_.take(), std::string(kSearching) + "  \x1b[2mQuery: meta ads\x1b[0m\n\n" + c.printed);
    if (c.prompt) {
      ASSERT_EQ(prompts_.size(), 1u);
      EXPECT_EQ(prompts_[0], *c.prompt);
    } else {
      EXPECT_TRUE(prompts_.empty());
    }
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(auth_.at(0), "Bearer sk-kb");
}

TEST_F(KnowledgeCommandTest, AnUnreachableServiceFallsBackToTheModel) {
  // The test relies on nothing listening on this loopback port, so the connection fails and no
  // status ever arrives. The outcome is a notice and a fallback turn, not an error.
  service_.url = "http://127.0.0.1:9/v1/knowledge/query";
  ASSERT_TRUE(run_knowledge(ctx_, std::string("q"), service_));
  EXPECT_THAT(out_.take(), HasSubstr("  \x1b[33m[!]\x1b[0m Knowledge base is temporarily unavailable.\n"
                                     "  \x1b[2mFalling back to AI-only answer...\x1b[0m\n\n"));
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_THAT(prompts_[0], ::testing::EndsWith(":\n\nq"));
}

// A plain http address on a host other than the local one gives the same notice as an unreachable
// service, followed by one fallback turn.
TEST_F(KnowledgeCommandTest, AKeyIsNeverSentInPlainTextToAnotherHost) {
  service_.url = "http://kb.example.invalid:8000/v1/knowledge/query";
  ASSERT_TRUE(run_knowledge(ctx_, std::string("q"), service_));
  EXPECT_THAT(out_.take(), HasSubstr("temporarily unavailable"));
  EXPECT_EQ(prompts_.size(), 1u);  // the fallback answer
}

// The checks run in order: a missing query prints usage even though a key is set, then a missing
// key prints instructions. Neither runs a turn, and the key message comes without the searching
// line.
TEST_F(KnowledgeCommandTest, UsageMissingKeyEmptyKeyAndLongQueries) {
  ASSERT_TRUE(run_knowledge(ctx_, std::nullopt, service_));
  EXPECT_EQ(out_.take(),
            "  \x1b[1mTarvik Knowledge Base\x1b[0m\n\n  Usage: /knowledge <query>\n"
            "  Example: /knowledge how to create Meta Ads strategy for D2C\n\n"
            "  Searches the hosted Tarvik knowledge base for expert\n"
            "  strategies, course insights, and actionable guidance.\n\n"
            "  \x1b[2mRequires TARVIK_API_KEY environment variable.\x1b[0m\n");

  // reset() leaves the optional with no value, which is a different state from the empty string
  // assigned further down.
  service_.key.reset();
  ASSERT_TRUE(run_knowledge(ctx_, std::string("q"), service_));
  const std::string missing = out_.take();
  EXPECT_THAT(missing, StartsWith("  \x1b[33m[!]\x1b[0m TARVIK_API_KEY not set.\n\n"
                                  "  Set your key to access the knowledge base:\n    export TARVIK_API_KEY="));
  EXPECT_THAT(missing, HasSubstr("\n  Or: set TARVIK_API_KEY="));
  EXPECT_THAT(missing, HasSubstr("\n\n  Get your key at: https://"));
  EXPECT_TRUE(prompts_.empty());

  // An empty key is still a key: it is sent as it is.
  service_.key = "";
  // The 100-character query is longer than the display limit. The printed line keeps 80 characters
  // and a truncation mark, but the prompt must carry all 100.
  const std::string query(100, 'q');
  ASSERT_TRUE(run_knowledge(ctx_, query, service_));
  EXPECT_THAT(out_.take(), HasSubstr("  \x1b[2mQuery: " + std::string(80, 'q') + "\n…[truncated]\x1b[0m\n\n"));
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_THAT(prompts_[0], HasSubstr("\"" + query + "\""));
  std::lock_guard lock(mu_);
  // The server may drop the space that ends the header.
  EXPECT_EQ(support::trim_unicode(auth_.back()), "Bearer");
}

}  // namespace
}  // namespace tarvik
