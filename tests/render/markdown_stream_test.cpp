#include "render/markdown_stream.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/highlighter.hpp"
#include "render/style.hpp"
#include "render/terminal_renderer.hpp"
#include "support/utf8.hpp"
#include "processor_time.hpp"

namespace tarvik::render {
namespace {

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
      // Tokenizers often send indentation as a piece of its own: it must not
      // end the block the indented line belongs to.
      {"a trailing line of indentation releases nothing", {"a\nb\n   "}, {none}, "a\nb\n   "},
      {"a nested item sent after its indentation stays in its list",
       {"- a\n", "  ", "- b\n", "\n", "N"},
       {none, none, none, none, "• a\n  • b"},
       "N"},
      {"an indented line after a blank line stays with its item", {"- a\n\n  more\n\nNext"}, {"• a\n\nmore"},
       "Next"},
      {"a loose list stays one list", {"1. a\n\n2. b\n\nEnd"}, {"1. a\n\n2. b"}, "End"},
      {"a footnote reference holds the text until its definition",
       {"See[^1].\n\nMore.\n\n[^1]: note\n\nEnd"},
       {"See[1].\n\nMore.\n\nnote"},
       "End"},
      {"tildes don't close a backtick fence", {"```\nx\n~~~~\n\ny"}, {none}, "```\nx\n~~~~\n\ny"},
      // "````py" would open no fence: a closing line is known at its end.
      {"a fence line closes across pushes", {"```\nx\n", "``", "`", "\n", "z"}, {none, none, none, kAnyRendering, none},
       "z"},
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
    ("# Title\n\nSome *text* with `code`.\n\n- a\n- b\n\n| h | i |\n|---|---|\n| 1 | 2 |\n\n"
     "```python\ndef f():\n\n    return 1\n```\nafter the fence\n\n~~~\nx\n```\nrest\n"),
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

// Streams `text` in the pieces that start at `cuts` (ascending offsets).
std::string stream_split(const TerminalRenderer& renderer, const std::string& text, const std::vector<std::size_t>& cuts) {
  MarkdownStreamState stream;
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    if (auto piece = stream.push(renderer, std::string_view(text).substr(from, to - from))) out += *piece;
    from = to;
  }
  if (auto rest = stream.finish(renderer)) out += *rest;
  return out;
}

// A long paragraph with inline markup, cut inside.
std::string long_paragraph(std::size_t bytes) {
  std::string out = "Intro.\n\n";
  for (int n = 0; out.size() < bytes; ++n) {
    out += "Sentence " + std::to_string(n) + " has *emphasis*, `code` and a [link](https://x.org/" +
           std::to_string(n) + ") \"quoted\" -- ok. ";
    if (n % 7 == 6) out += "\n";
  }
  return out + "\n\nAfter.\n";
}

// Work of linear cost on eight times the input takes about eight times as
// long; quadratic cost, sixty-four times. Three times linear leaves room for
// caches and allocation and still tells the two apart.
constexpr double kEightfoldLinearBound = 24.0;

testing_support::Growth eightfold_growth(const std::function<void()>& small, const std::function<void()>& large) {
  return testing_support::growth_within(kEightfoldLinearBound, small, large);
}

TEST(MarkdownStream, AnySplitRendersTheWholeText) {
  std::vector<std::string> fixtures(std::begin(kDocuments), std::end(kDocuments));
  fixtures.insert(fixtures.end(), {
      "1. Install\n   - run make\n   - run tests\n2. beta\n3. gamma\n\nAfter the list.\n",
      "- a\n  - b\n    - c\n- d\n\n- loose\n\n  continued\n\nNext.\n",
      "| name | 名前 | note |\n|---|:-:|--:|\n| *x* | 日本語 | `y` |\n| 😀 | é | |\n\nText after.\n",
      "Before.\n\n```python\ndef f():\n\n    return 1\n```\nafter the fence\n\n~~~\nx\n```\nstill code\n~~~\n",
      "Para.\n\n    indented code\n\n    more code\n\nEnd.\n",
      "A claim[^1] and another[^note].\n\nMiddle.\n\n[^1]: First note.\n[^note]: Second note.\n\nLast.\n",
      "> quoted\n> lines\n\n> > nested\n\n# Heading\n\n---\n\nText  \nwith a hard break.\n",
      "```\nunclosed fence\n\n  still inside",
      "  \u3000\nwide space line\n\u2003\n\n\n  \n",
      long_paragraph(3 * kParagraphBound),
  });
  const TerminalRenderer renderer;
  std::mt19937 random(1234);
  for (const auto& text : fixtures) {
    SCOPED_TRACE(text.substr(0, 60));
    const std::string whole = renderer.render_markdown(text);
    // One character at a time.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
    ASSERT_EQ(stream_split(renderer, text, every), whole);
    // Two pieces, at every split point (every few bytes in a long text).
    const std::size_t stride = text.size() > 1000 ? 13 : 1;
    for (std::size_t i = 1; i < text.size(); i += stride) {
      ASSERT_EQ(stream_split(renderer, text, {i}), whole) << "split at " << i;
    }
    // Pieces ending in a line's indentation, as tokenizers send them.
    std::vector<std::size_t> after_indent;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((i == 0 || text[i - 1] == '\n') && text[i] == ' ') {
        std::size_t j = i;
        while (j < text.size() && text[j] == ' ') ++j;
        after_indent.push_back(i);
        if (j < text.size()) after_indent.push_back(j);
      }
    }
    after_indent.erase(std::remove(after_indent.begin(), after_indent.end(), 0), after_indent.end());
    ASSERT_EQ(stream_split(renderer, text, after_indent), whole);
    // Random pieces of one to twenty bytes.
    for (int round = 0; round < 20; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t i = 1 + random() % 20; i < text.size(); i += 1 + random() % 20) cuts.push_back(i);
      ASSERT_EQ(stream_split(renderer, text, cuts), whole) << "round " << round;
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

// Documents made of the pieces where cutting goes wrong most easily
// (markers, indentation, fences, footnotes, blank lines), streamed in random
// pieces: every split renders the whole text.
TEST(MarkdownStream, RandomDocumentsStreamAsTheyRenderWhole) {
  const char* const atoms[] = {
      "- ", "* ", "1. ", "2) ", "  ", "    ", "\t", "> ", "# ", "```", "~~~", "``", "`", "[^1]", "[^1]: ", "[^a]",
      "|", "---", "***", "word", "日本", "😀", "*em*", "**", "_", "\n", "\n", "\n", "\n\n", " ", ".", "<div>", "\r\n",
  };
  const char* const prose[] = {
      "word ", "Word ", "*em* ", "**strong** ", "`", "[", "](", ")", ". ", "\n", "日本 ", "\"", " ", "x", "  \n",
      "***", "\\",
  };
  int long_docs_cut = 0;
  const SyntaxSet no_grammars({}, "");
  const TerminalRenderer renderer(true, &no_grammars);
  std::mt19937 random(99);
  for (int doc = 0; doc < 320; ++doc) {
    std::string text;
    // The last ones are long enough for paragraphs cut at their bound.
    if (doc < 300) {
      const std::size_t atoms_in_doc = 5 + random() % 60;
      for (std::size_t i = 0; i < atoms_in_doc; ++i) text += atoms[random() % std::size(atoms)];
    } else {
      // Long paragraphs, cut at their bound wherever the markup falls.
      while (text.size() < 3 * kParagraphBound) text += prose[random() % std::size(prose)];
    }
    SCOPED_TRACE(text.substr(0, 200));
    const std::string whole = renderer.render_markdown(text);
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
    ASSERT_EQ(stream_split(renderer, text, every), whole);
    if (doc >= 300) {
      // Without blank lines only a cut inside the paragraph releases text
      // before the end.
      MarkdownStreamState stream;
      if (stream.push(renderer, text)) ++long_docs_cut;
    }
    for (int round = 0; round < 5; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t i = 1 + random() % 6; i < text.size(); i += 1 + random() % 6) cuts.push_back(i);
      ASSERT_EQ(stream_split(renderer, text, cuts), whole);
    }
  }
  EXPECT_GE(long_docs_cut, 10);
}

// Blocks whose pieces used to stream differently from the whole text: the
// exact output, streamed in pieces that end inside a line's indentation too.
TEST(MarkdownStream, BlocksStreamAsTheyRenderWhole) {
  const SyntaxSet no_grammars({}, "");
  const TerminalRenderer renderer(true, &no_grammars);
  const std::string frame_open = "\x1b[m\x1b[1m╭─ ";
  const std::string frame_close = "\x1b[m\x1b[1m╰─\x1b[0m";
  struct Case {
    const char* name;
    std::string text;
    std::string rendered;
  };
  const Case cases[] = {
      // A heading is preceded by a newline when anything was rendered before it.
      {"a heading after a paragraph", "Para.\n\n# Title\n\nPara.\n", "Para.\n\n\n\x1b[m\x1b[1mTitle\x1b[0m\n\nPara."},
      {"a block quote before a paragraph", "> quote\n\nNext.\n", "\x1b[m│ \x1b[m\x1b[mquote\x1b[m\n\n\nNext."},
      {"a rule between paragraphs", "Above.\n\n---\n\nNext.\n", "Above.\n\n---\nNext."},
      {"a nested list item", "- a\n  - b\n\nNext.\n", "• a\n  • b\n\nNext."},
      {"an ordered list around nested items", "1. alpha\n   - x\n2. beta\n", "1. alpha\n  • x\n2. beta"},
      {"an indented code block", "Text:\n\n    code line\n\nEnd.\n",
       "Text:\n\n" + frame_open + "text\x1b[0m\n\x1b[48;5;236mcode line\x1b[0m\n" + frame_close + "\n\nEnd."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderer.render_markdown(c.text), c.rendered);
    for (std::size_t step : {1u, 2u, 3u, 7u}) {
      SCOPED_TRACE(step);
      std::vector<std::size_t> cuts;
      for (std::size_t i = step; i < c.text.size(); i += step) cuts.push_back(i);
      EXPECT_EQ(stream_split(renderer, c.text, cuts), c.rendered);
    }
    // Each line's indentation as a piece of its own.
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < c.text.size(); ++i) {
      if (c.text[i - 1] == '\n' || (c.text[i - 1] == ' ' && c.text[i] != ' ')) cuts.push_back(i);
    }
    EXPECT_EQ(stream_split(renderer, c.text, cuts), c.rendered);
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

TEST(MarkdownStream, AnUndefinedFootnoteHoldsTextOnlySoLong) {
  const SyntaxSet no_grammars({}, "");
  const TerminalRenderer renderer(true, &no_grammars);
  MarkdownStreamState stream;
  EXPECT_EQ(stream.push(renderer, "A claim[^x] never defined.\n\n"), std::nullopt);
  const std::string paragraph = std::string(1000, 'p') + "\n\n";
  std::size_t pushed = 0;
  std::optional<std::string> released;
  while (!released && pushed < 4 * kFootnoteHoldBound) {
    released = stream.push(renderer, paragraph);
    pushed += paragraph.size();
  }
  ASSERT_TRUE(released);
  EXPECT_LE(pushed, kFootnoteHoldBound + 2 * paragraph.size());
  EXPECT_EQ(released->rfind("A claim[^x] never defined.", 0), 0u);
}

TEST(MarkdownStream, LongFenceInSmallDeltasStaysLinear) {
  // Rescanning all held text on every push would take minutes here.
  const TerminalRenderer renderer;
  const auto fence = [](std::size_t bytes) {
    std::string block = "```text\n";
    while (block.size() < bytes) block += "a line of code inside one long fence\n\n";
    return block;
  };
  const auto push_bytewise = [&](const std::string& block, MarkdownStreamState& stream) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      ASSERT_FALSE(stream.push(renderer, std::string_view(block).substr(i, 1)));
    }
  };
  const std::string small = fence(1u << 17);
  const std::string block = fence(1u << 20);
  std::size_t held = 0;
  const auto growth = eightfold_growth(
      [&] {
        MarkdownStreamState small_stream;
        push_bytewise(small, small_stream);
      },
      [&] {
        MarkdownStreamState stream;
        push_bytewise(block, stream);
        held = stream.pending().size();
      });
  EXPECT_LT(growth.times(), kEightfoldLinearBound) << "1 MiB: " << growth.large.count() << " ns, 128 KiB: " << growth.small.count() << " ns";
  EXPECT_EQ(held, block.size());
}

TEST(MarkdownStream, LongParagraphIsShownWhileItStreamsAndStaysLinear) {
  const SyntaxSet no_grammars({}, "");
  const TerminalRenderer renderer(true, &no_grammars);
  const std::string text = long_paragraph(1u << 20);
  const std::string paragraph = text.substr(text.find("\n\n") + 2, text.rfind("\n\nAfter.") - text.find("\n\n") - 2);
  // The same streaming of an eighth of the text, for the time it takes here.
  const std::string small = long_paragraph(1u << 17);
  std::string out;
  std::size_t first_release = 0;
  std::size_t most_held = 0;
  std::size_t most_held_at = 0;
  const auto growth = eightfold_growth(
      [&] {
        MarkdownStreamState small_stream;
        for (std::size_t i = 0; i < small.size(); i += 16) (void)small_stream.push(renderer, std::string_view(small).substr(i, 16));
        (void)small_stream.finish(renderer);
      },
      [&] {
        MarkdownStreamState stream;
        out.clear();
        first_release = most_held = most_held_at = 0;
        for (std::size_t i = 0; i < text.size(); i += 16) {
          if (auto piece = stream.push(renderer, std::string_view(text).substr(i, 16))) {
            if (first_release == 0 && piece->find("Sentence") != std::string::npos) first_release = i;
            out += *piece;
          }
          if (stream.pending().size() > most_held) {
            most_held = stream.pending().size();
            most_held_at = i;
          }
        }
        if (auto rest = stream.finish(renderer)) out += *rest;
      });
  EXPECT_LT(growth.times(), kEightfoldLinearBound) << "1 MiB: " << growth.large.count() << " ns, 128 KiB: " << growth.small.count() << " ns";
  // Never more than about one bound of the paragraph is held.
  EXPECT_LE(most_held, kParagraphBound + 16) << "at byte " << most_held_at;
  EXPECT_GT(first_release, 0u);
  EXPECT_LE(first_release, kParagraphBound + 16);
  // The paragraph is cut between sentences: no markup is broken, and the
  // pieces are joined by the space or line break they were cut at.
  const std::string body = out.substr(out.find("Sentence"), out.rfind("\n\nAfter.") - out.find("Sentence"));
  auto count = [](const std::string& in, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t pos = in.find(what); pos != std::string::npos; pos = in.find(what, pos + 1)) ++n;
    return n;
  };
  const std::size_t sentences = count(paragraph, "Sentence ");
  EXPECT_EQ(body.find('*'), std::string::npos);
  EXPECT_EQ(count(body, "\x1b[m\x1b[3memphasis\x1b[0m"), sentences);
  EXPECT_EQ(count(body, "\x1b[m`code`\x1b[m"), sentences);
  EXPECT_EQ(body.find("\n\n"), std::string::npos);
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), std::count(paragraph.begin(), paragraph.end(), '\n'));
  EXPECT_EQ(out, renderer.render_markdown(text));

  // A paragraph of one line without spaces is cut too.
  const std::string one_line(1u << 20, 'x');
  MarkdownStreamState line_stream;
  std::string line_out;
  for (std::size_t i = 0; i < one_line.size(); i += 64) {
    if (auto piece = line_stream.push(renderer, std::string_view(one_line).substr(i, 64))) line_out += *piece;
    ASSERT_LE(line_stream.pending().size(), kParagraphBound + 64);
  }
  if (auto rest = line_stream.finish(renderer)) line_out += *rest;
  EXPECT_EQ(line_out, one_line);
}

TEST(MarkdownStream, LongParagraphRendersWholeInLinearTime) {
  // The parser alone takes over a minute on 8 MB of one paragraph.
  const TerminalRenderer renderer;
  const std::string small = long_paragraph(1u << 20);
  const std::string text = long_paragraph(8u << 20);
  std::string out;
  const auto growth = eightfold_growth([&] { (void)renderer.render_markdown(small); },
                                       [&] { out = renderer.render_markdown(text); });
  EXPECT_LT(growth.times(), kEightfoldLinearBound) << "8 MiB: " << growth.large.count() << " ns, 1 MiB: " << growth.small.count() << " ns";
  EXPECT_GT(out.size(), text.size() / 2);
}

TEST(MarkdownStream, TableRowOfManyCellsRendersInLinearTime) {
  // The table parser's cost grows with the square of a row's cells.
  const SyntaxSet no_grammars({}, "");
  const TerminalRenderer renderer(true, &no_grammars);
  const auto table = [](std::size_t cells) {
    std::string head, rule;
    for (std::size_t i = 0; i < cells; ++i) {
      head += "|a";
      rule += "|-";
    }
    return head + "|\n" + rule + "|\n";
  };
  const std::string small = table(2048);
  const std::string text = table(16384);
  std::string out;
  const auto growth = eightfold_growth([&] { (void)renderer.render_markdown(small); },
                                       [&] { out = renderer.render_markdown(text); });
  EXPECT_LT(growth.times(), kEightfoldLinearBound) << "16384 cells: " << growth.large.count() << " ns, 2048 cells: " << growth.small.count() << " ns";
  EXPECT_EQ(out.rfind("|a|a", 0), 0u) << "a row too wide for a table stays its text";

  // Up to the limit a row is still a table's.
  const std::string widest = renderer.render_markdown(table(127));
  EXPECT_EQ(widest.rfind("\x1b[m│\x1b[m \x1b[m\x1b[1ma", 0), 0u) << widest.substr(0, 40);
  EXPECT_EQ(renderer.render_markdown(table(128)).rfind("|a|a", 0), 0u);
}

}  // namespace
}  // namespace tarvik::render
