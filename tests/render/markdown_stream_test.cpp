#include "render/markdown_stream.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/highlighter.hpp"
#include "render/style.hpp"
#include "render/terminal_renderer.hpp"
#include "support/utf8.hpp"

namespace tarvik::render {
namespace {

// The release rule as the simplest reading of it: every push rescans all
// held text. The stream state must release exactly what this does.
class RescanningStream {
 public:
  std::optional<std::string> push(const TerminalRenderer& renderer, std::string_view delta) {
    pending_ += delta;
    std::size_t boundary = 0;
    bool fence = false;
    std::size_t start = 0;
    while (start < pending_.size()) {
      std::size_t nl = pending_.find('\n', start);
      const std::size_t end = nl == std::string::npos ? pending_.size() : nl + 1;
      std::string_view line = std::string_view(pending_).substr(start, end - start);
      std::size_t pos = 0;
      while (pos < line.size()) {
        std::size_t next = pos;
        if (!is_unicode_space(support::decode_utf8_at(line, next))) break;
        pos = next;
      }
      const std::string_view t = line.substr(pos);
      if (t.size() >= 3 && (t.substr(0, 3) == "```" || t.substr(0, 3) == "~~~")) {
        if (fence) boundary = end;
        fence = !fence;
      } else if (!fence && t.empty()) {
        boundary = end;
      }
      start = end;
    }
    if (boundary == 0) return std::nullopt;
    std::string ready = pending_.substr(0, boundary);
    pending_.erase(0, boundary);
    std::string rendered = renderer.render_markdown(ready);
    if (!rendered.empty() && released_) rendered.insert(0, "\n\n");
    released_ = released_ || !rendered.empty();
    return rendered;
  }
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
  bool released_ = false;
};

// Stands for a released rendering whose exact text another test covers.
const std::string kAnyRendering = "<any rendering>";

TEST(MarkdownStream, ReleaseRuleCases) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    std::vector<std::optional<std::string>> released;  // one per delta
    std::string pending;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"a word alone waits", {"word"}, {none}, "word"},
      {"a blank line releases the word", {"word", "\n", "\n"}, {none, none, "word"}, ""},
      {"an open fence stays held with the blank lines in it", {"text\n\n```py\nx\n\ny\n"}, {"text"},
       "```py\nx\n\ny\n"},
      {"a closing fence releases through its line",
       {"```\nx\n```\nmore"},
       {"\x1b[m\x1b[1m╭─ code\x1b[0m\n\x1b[48;5;236mx\x1b[0m\n\x1b[m\x1b[1m╰─\x1b[0m"},
       "more"},
      {"a trailing line of spaces releases everything", {"a\nb\n   "}, {"a\nb"}, ""},
      {"tildes close a backtick fence", {"```\nx\n~~~~\n"}, {kAnyRendering}, ""},
      {"a fence line closes across pushes", {"```\nx\n", "``", "`"}, {none, none, kAnyRendering}, ""},
      {"two backticks are not a fence", {"``\n\nx"}, {"``"}, "x"},
      {"a blank line inside a fence releases nothing", {"```\n\n", "\n"}, {none, none}, "```\n\n\n"},
  };
  const SyntaxSet no_grammars({}, "");
  const TerminalRenderer renderer(true, &no_grammars);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarkdownStreamState stream;
    for (std::size_t i = 0; i < c.deltas.size(); ++i) {
      SCOPED_TRACE(i);
      const auto got = stream.push(renderer, c.deltas[i]);
      if (!c.released[i]) {
        EXPECT_FALSE(got.has_value()) << *got;
      } else if (*c.released[i] == kAnyRendering) {
        EXPECT_TRUE(got.has_value());
      } else {
        EXPECT_EQ(got, c.released[i]);
      }
    }
    EXPECT_EQ(stream.pending(), c.pending);
  }
}

TEST(MarkdownStream, FinishRendersTheRestUnlessItIsBlank) {
  const TerminalRenderer renderer;
  MarkdownStreamState stream;
  EXPECT_FALSE(stream.push(renderer, "*tail*"));
  EXPECT_EQ(stream.finish(renderer), "\x1b[38;5;13m\x1b[3mtail\x1b[0m");
  EXPECT_EQ(stream.pending(), "");
  EXPECT_FALSE(stream.push(renderer, "```\n \n"));
  EXPECT_TRUE(stream.finish(renderer));  // an unclosed fence still shows
  // Held white space is released by the push that completes it, rendered
  // as nothing, so the end of a stream finds nothing to write.
  EXPECT_EQ(stream.push(renderer, " \n\u3000"), "");
  EXPECT_EQ(stream.finish(renderer), std::nullopt);
  EXPECT_EQ(stream.pending(), "");
}

const char* const kDocuments[] = {
    "# Title\n\nSome *text* with `code`.\n\n- a\n- b\n\n| h | i |\n|---|---|\n| 1 | 2 |\n\n"
    "```python\ndef f():\n\n    return 1\n```\nafter the fence\n\n~~~\nx\n```\nrest\n",
    "no newline at all",
    "  \u3000\nfull-width space line above\n\u2003\n\n```\n```\n```\nunclosed\n\n",
    "> quote\n> more\n\n    indented\n\n1. one\n2. two\n\n   \n\n",
    "```\n```\n```\n```\n\n\n",
};

std::string stream_all(const std::string& text, std::size_t step, std::vector<std::string>* pieces) {
  const TerminalRenderer renderer;
  MarkdownStreamState stream;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += step) {
    if (auto piece = stream.push(renderer, std::string_view(text).substr(i, step))) {
      if (pieces) pieces->push_back(*piece);
      out += *piece;
    }
  }
  if (auto rest = stream.finish(renderer)) {
    if (pieces) pieces->push_back(*rest);
    out += *rest;
  }
  return out;
}

TEST(MarkdownStream, OneByteDeltasReleaseWhatRescanningReleases) {
  const TerminalRenderer renderer;
  for (const char* doc : kDocuments) {
    SCOPED_TRACE(doc);
    const std::string text = doc;
    for (std::size_t step : {1u, 2u, 3u, 7u}) {
      SCOPED_TRACE(step);
      MarkdownStreamState stream;
      RescanningStream reference;
      for (std::size_t i = 0; i < text.size(); i += step) {
        const auto delta = std::string_view(text).substr(i, step);
        const auto got = stream.push(renderer, delta);
        const auto want = reference.push(renderer, delta);
        ASSERT_EQ(got, want) << "at byte " << i;
        ASSERT_EQ(stream.pending(), reference.pending());
      }
    }
  }
}

TEST(MarkdownStream, OneByteDeltasOfOneBlockGiveTheWholeRendering) {
  const TerminalRenderer renderer;
  const std::string docs[] = {
      "Intro line\n```python\ndef f(x):\n\n    return x  # blank line above\n```\n",
      "| a | b |\n|---|---|\n| *x* | `y` |\n",
      "A paragraph that is *streamed* one byte at a time, with “quotes”.",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    std::vector<std::string> pieces;
    EXPECT_EQ(stream_all(doc, 1, &pieces), renderer.render_markdown(doc));
    // A fence line closes as soon as its three characters arrive; its own
    // newline then comes alone and renders as nothing.
    EXPECT_EQ(std::count_if(pieces.begin(), pieces.end(), [](const std::string& p) { return !p.empty(); }), 1);
  }
}

TEST(MarkdownStream, SmallDeltasOfSeveralBlocksGiveTheWholeRendering) {
  const TerminalRenderer renderer;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"two paragraphs", "First para.\n\nSecond para.\n\n"},
      {"paragraphs without a final newline", "First para.\n\nSecond *para*.\n\nThird."},
      {"more blank lines between", "First para.\n\n\n\nSecond para.\n\n\n"},
      {"heading first, then a paragraph", "# Title\n\nSome *text* with `code`.\n\n"},
      {"lists then a paragraph", "Items:\n\n- a\n- b\n\n1. one\n2. two\n\nAfter the lists.\n"},
      {"fenced code between paragraphs",
       "Before.\n\n```python\ndef f():\n\n    return 1\n```\nAfter the fence.\n\n~~~\nx\n~~~\n\nEnd.\n"},
      {"a table between paragraphs", "Before.\n\n| h | i |\n|---|---|\n| 1 | *2* |\n\nAfter the table.\n"},
      {"a code block closed by the last line", "Text.\n\n```\ncode\n```"},
      {"an unclosed fence at the end", "Text.\n\n```\ncode\n\nmore code\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = renderer.render_markdown(c.text);
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.text.size()}) {
      SCOPED_TRACE(step);
      EXPECT_EQ(stream_all(c.text, step, nullptr), whole);
    }
  }
}

// Where the pieces can't add up to the whole rendering, the exact output.
TEST(MarkdownStream, SeveralBlocksThatStreamDifferentlyFromTheWhole) {
  const SyntaxSet no_grammars({}, "");
  const TerminalRenderer renderer(true, &no_grammars);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> steps;
    std::string streamed;
    std::string whole;
  };
  const Case cases[] = {
      // A heading is preceded by a newline only when its rendering already
      // has output; released on its own it has none.
      {"a heading after a paragraph",
       "Para.\n\n# Title\n\nPara.\n",
       {1, 2, 3, 7},
       "Para.\n\n\x1b[m\x1b[1mTitle\x1b[0m\n\nPara.",
       "Para.\n\n\n\x1b[m\x1b[1mTitle\x1b[0m\n\nPara."},
      // A block quote ends with one newline more than a paragraph does.
      {"a block quote before a paragraph",
       "> quote\n\nNext.\n",
       {1, 2, 3, 7, 15},
       "\x1b[m│ \x1b[m\x1b[mquote\x1b[m\n\nNext.",
       "\x1b[m│ \x1b[m\x1b[mquote\x1b[m\n\n\nNext."},
      // A rule ends with one newline where a paragraph ends with two.
      {"a rule between paragraphs",
       "Above.\n\n---\n\nNext.\n",
       {1, 2, 3, 7, 19},
       "Above.\n\n---\n\nNext.",
       "Above.\n\n---\nNext."},
      // A delta that ends inside a line's indentation leaves a line of
      // spaces last, which releases what came before: the nested item is
      // cut from its list.
      {"a nested list item",
       "- a\n  - b\n\nNext.\n",
       {1, 2, 3},
       "• a\n\n• b\n\nNext.",
       "• a  • b\n\n\n\nNext."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderer.render_markdown(c.text), c.whole);
    for (std::size_t step : c.steps) {
      SCOPED_TRACE(step);
      MarkdownStreamState stream;
      std::string out;
      for (std::size_t i = 0; i < c.text.size(); i += step) {
        if (auto piece = stream.push(renderer, std::string_view(c.text).substr(i, step))) out += *piece;
      }
      if (auto rest = stream.finish(renderer)) out += *rest;
      EXPECT_EQ(out, c.streamed);
    }
  }
}

TEST(MarkdownStream, FinishEndsTheStream) {
  // After the end of a stream the next one's first piece has nothing to be
  // set apart from.
  const SyntaxSet no_grammars({}, "");
  const TerminalRenderer renderer(true, &no_grammars);
  MarkdownStreamState stream;
  EXPECT_EQ(stream.push(renderer, "One.\n\n"), "One.");
  EXPECT_EQ(stream.finish(renderer), std::nullopt);
  EXPECT_EQ(stream.push(renderer, "Two.\n\nThree.\n\n"), "Two.\n\nThree.");
  EXPECT_EQ(stream.push(renderer, "Four."), std::nullopt);
  EXPECT_EQ(stream.finish(renderer), "\n\nFour.");
  EXPECT_EQ(stream.push(renderer, "Five.\n\n"), "Five.");
}

TEST(MarkdownStream, LongFenceInSmallDeltasStaysLinear) {
  // Rescanning all held text on every push would take minutes here.
  const TerminalRenderer renderer;
  std::string block = "```text\n";
  while (block.size() < (1u << 20)) block += "a line of code inside one long fence\n\n";
  std::string one_line(1u << 20, 'x');
  for (const std::string* text : {&block, &one_line}) {
    MarkdownStreamState stream;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < text->size(); ++i) {
      ASSERT_FALSE(stream.push(renderer, std::string_view(*text).substr(i, 1)));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(stream.pending().size(), text->size());
  }
}

}  // namespace
}  // namespace tarvik::render
