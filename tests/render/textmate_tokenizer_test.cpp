/*
 * Checks the tokenizer in two ways. The first test runs sample code in several languages through
 * two tokenizers, one that reuses earlier search answers and one that searches plainly, and wants
 * the same tokens from both. The second uses a tiny grammar to pin down where \G matches, with the
 * scopes written out by hand. A tokenizer carries open constructs from one line to the next, so
 * the lines of a text go through one object from top to bottom.
 */
#include "render/textmate_tokenizer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/highlighter.hpp"

namespace tarvik::render {
namespace {

// Each line's tokens as "end:path" pairs, "<failed>" for a line that could
// not be tokenised; both tokenizers share one ScopePaths, so equal paths
// are equal numbers.
std::vector<std::string> tokenize_all(Tokenizer& tokenizer, const std::string& text) {
  // Gives one row for each line, failed ones included, so the same index means the same line in
  // two results. The tokenizer isn't reset here: a string or comment left open at the end of one
  // line goes on in the next.
  std::vector<std::string> out;
  std::vector<Token> tokens;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    // end is one past the newline, so a line keeps its own; "a\nb" is cut into "a\n" and "b".
    const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(start, end - start);
    // The last line may lack a newline and gets one here, so the tokenizer sees the same form of
    // line throughout. line can't be empty, since start is below the text's size.
    if (line.back() != '\n') line += '\n';
    std::string row;
    if (!tokenizer.tokenize_line(line, tokens)) {
      row = "<failed>";
    } else {
      for (const Token& t : tokens) row += std::to_string(t.end) + ":" + std::to_string(t.path) + " ";
    }
    out.push_back(std::move(row));
    start = end;
  }
  return out;
}

// Lines that reach many rules of each grammar: nested scopes, captures with
// patterns of their own, \G anchors, back-references in end patterns.
struct Sample {
  const char* language;
  const char* text;
};
// Several samples hold constructs that run over more than one line, such as the Python doc string,
// the shell here-documents and the Java text block. They test that what is open at a line's end is
// carried on in the same way by both strategies.
const Sample kSamples[] = {
    {"cpp",
     "#include <map>\n#define MAX(a, b) ((a) > (b) ? (a) : (b))\n"
     "template <typename T, int N = 3>\nclass Ledger : public Base<T>, private Other {\n public:\n"
     "  explicit Ledger(std::size_t cap = 0x1f) noexcept : cap_(cap) {}\n"
     "  /* block */ bool add(const std::string& key, T value) const override {\n"
     "    if (totals_.size() >= cap_ && !totals_.count(key)) return false;  // why\n"
     "    totals_[key] += value * 2.5e-3 + 'x' + u8\"s\\n\" + R\"raw(a \"b\" c)raw\";\n"
     "    for (auto& [k, v] : totals_) { sum_ += static_cast<long>(v); }\n"
     "    auto f = [this, &key](int x) -> int { return x << 2; };\n"
     "    return std::vector<std::pair<int, T>>{{1, T{}}}.empty();\n  }\n"
     " private:\n  std::map<std::string, T> totals_;\n  T sum_{};\n};\n"
     "namespace a::b { enum class E : unsigned { X = 1, Y }; }\n"
     "int main(int argc, char** argv) { switch (argc) { case 1: break; default: throw 1; } }\n"},
    {"c",
     "#include <stdio.h>\nstruct point { int x, y; };\n"
     "static int f(const char *s, ...) { /* c */ return s[0] == '\\0' ? -1 : 0x10; }\n"
     "int main(void) { printf(\"%d\\n\", f(\"a\")); goto end; end: return 0; }\n"},
    {"python",
     "import os\nfrom typing import Dict\n\n@decorator(arg=1)\nclass Ledger(Base, metaclass=Meta):\n"
     "    \"\"\"Doc string\n    over lines.\"\"\"\n\n    def add(self, key: str, value: float = 2.5) -> bool:\n"
     "        print(f\"added {key!r}: {value:.2f} {{x}}\", file=sys.stderr)  # note\n"
     "        return [k for k in self.totals if k.startswith(r'\\d+')] != [] and b'\\x00' or None\n"
     "    async def run(self): await self.x; lambda a, *b, **c: a\n"},
    {"javascript",
     "import { a, b as c } from './m.js';\nconst re = /ab+c\\/d/gi, t = `x ${a + `y ${b}`} z`;\n"
     "export default class K extends Base { #p = 1; static get x() { return this.#p ?? 0; } }\n"
     "async function* g(a = {}, ...r) { yield await fetch(\"u\", { method: 'GET' }); }\n"
     "const jsx = <div className=\"a\">{items.map(i => <span key={i}>{i}</span>)}</div>;\n"},
    {"typescript",
     "interface P<T extends object = {}> { readonly a?: T; [k: string]: unknown }\n"
     "type U = 'a' | `b${string}` | Array<Map<string, number>>;\n"
     "export abstract class C<T> implements P<T> { private constructor(public x: number) { super(); } }\n"
     "function f<T,>(x: T): asserts x is NonNullable<T> { return void 0 as any satisfies never; }\n"},
    {"shellscript",
     "#!/bin/sh\nset -eu\nfor f in \"$@\" *.txt; do\n  case \"$f\" in\n    *.md) echo \"${f%.md} $((1 + 2))\" ;;\n"
     "  esac\ndone\ncat <<EOF > out\nvalue: $HOME `date`\nEOF\ncat <<-'END'\n\tliteral $x\n\tEND\n"
     "if [ -n \"$(command -v x)\" ] && [[ $a =~ ^b ]]; then arr=(1 2); fi\n"},
    {"rust",
     "use std::collections::HashMap;\n#[derive(Debug, Clone)]\npub struct S<'a, T: Clone> { x: &'a T }\n"
     "impl<'a, T: Clone> S<'a, T> { pub fn new(x: &'a T) -> Self { let r = r#\"raw \"q\"\"#; Self { x } } }\n"
     "fn main() { let v: Vec<u8> = vec![1, 2]; match v.len() { 0 => println!(\"{}\", 1), _ => {} } }\n"},
    {"go",
     "package main\nimport (\n\t\"fmt\"\n)\ntype T struct { A int `json:\"a\"` }\n"
     "func (t *T) F(xs ...int) (int, error) { for i, x := range xs { _ = i; go func() {}(); defer fmt.Println(x) }; return 0, nil }\n"},
    {"java",
     "package a.b;\nimport java.util.*;\n@Override\npublic final class C<T extends Comparable<T>> implements I {\n"
     "  private static final int X = 0b1010_1010;\n  public <U> List<U> f(String... s) throws Exception { return new ArrayList<>(); }\n"
     "  String t = \"\"\"\n    text block\n    \"\"\";\n}\n"},
    {"json", "{\n  \"a\": [1, 2.5e3, true, null, \"s\\u0041\\n\"],\n  // comment\n  \"b\": {\"c\": {}}\n}\n"},
    {"yaml",
     "key: value\nlist:\n  - a\n  - {b: 1, c: [2, 3]}\nblock: |\n  text\n  more\nanchor: &x\n  y: *x\n"
     "quoted: \"a\\tb\" # comment\n---\ndoc: 2\n"},
};

TEST(Tokenizer, ReusedSearchAnswersGiveThePlainSearchesTokens) {
  const SyntaxSet& set = SyntaxSet::embedded();
  if (!set.has_grammars()) {
    GTEST_SKIP() << "no highlighting grammars were embedded (the npm registry was unreachable at configure time)";
  }
  for (const auto& sample : kSamples) {
    SCOPED_TRACE(sample.language);
    const auto index = set.find(sample.language);
    ASSERT_TRUE(index);
    // The grammar belongs to the set; the tokenizers below refer to this one object, so they
    // differ in nothing but the search strategy.
    const CompiledGrammar* grammar = set.grammar(*index);
    ASSERT_NE(grammar, nullptr);
    // Varied identifiers and numbers on every round keep lines from being
    // copies of each other, so the rounds together make a sizeable text.
    std::string text;
    for (int round = 0; round < 40; ++round) {
      std::string part = sample.text;
      // Rounds 1, 4, 7 and so on up to 37 put their number behind an x, so round 4 turns x into
      // x4. The search goes on three characters after each x, which steps over the one or two
      // digits just inserted.
      for (std::size_t at = part.find('x'); at != std::string::npos; at = part.find('x', at + 3)) {
        if (round % 3 == 1) part.insert(at + 1, std::to_string(round));
      }
      // Rounds are joined into one text and not tokenised one by one, so whatever a sample leaves
      // open also reaches into the next round.
      text += part;
    }
    ScopePaths paths;
    // The hour keeps the time limit out of play. Otherwise a slow machine could make one tokenizer
    // give up on a line that the other finished, and the results would differ for a reason
    // unrelated to the search.
    const TokenizerLimits no_clock{20000, std::chrono::hours(1), 200000};
    Tokenizer reusing(*grammar, paths, no_clock, SearchStrategy::Reusing);
    Tokenizer plain(*grammar, paths, no_clock, SearchStrategy::Plain);
    // The plain search is the reference, as it takes no answers over from earlier searches.
    const auto want = tokenize_all(plain, text);
    const auto got = tokenize_all(reusing, text);
    ASSERT_EQ(got.size(), want.size());
    // Stops at the first line that differs: state is carried forward, so later differences may
    // merely follow from that one. The message counts lines from 1.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i + 1;
  }
}

// \G holds where a search starts and nowhere else: right after "{" and after
// each match inside, but not after text that nothing matched. A search that
// found nothing must not be reused at a later start, where \G holds anew.
constexpr std::string_view kAnchorGrammar = R"json({
  "scopeName": "source.g",
  "patterns": [
    {"begin": "\\{", "end": "\\}", "name": "group",
     "patterns": [{"match": "\\Gx", "name": "keyword"}, {"match": "a", "name": "variable"}]}
  ]
})json";

TEST(Tokenizer, StartAnchorHoldsOnlyWhereTheSearchStarts) {
  // The grammar list has a single entry, and the 0 below picks it.
  const EmbeddedGrammar grammars[] = {{"g", "source.g", "g", kAnchorGrammar}};
  const auto grammar = compile_grammar(grammars, 0);
  ASSERT_TRUE(grammar);
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> scopes;  // of each token
  };
  // Neighbouring tokens with equal scopes come out as one, so {xx} and its newline give four
  // tokens, with both x in the second. In {a x} the search after a starts at the space, where \Gx
  // fails; x is then no keyword, and the space, x and } form one group token.
  const Case cases[] = {
      {"at the start", "{x}\n", {"source.g group", "source.g group keyword", "source.g group", "source.g"}},
      {"after a match", "{xx}\n", {"source.g group", "source.g group keyword", "source.g group", "source.g"}},
      {"after another pattern's match", "{ax}\n",
       {"source.g group", "source.g group variable", "source.g group keyword", "source.g group", "source.g"}},
      {"not after unmatched text", "{a x}\n",
       {"source.g group", "source.g group variable", "source.g group", "source.g"}},
  };
  // Both strategies are held to the same handwritten scopes, so an error they shared would show
  // here, though the comparison in the test above would miss it.
  for (SearchStrategy strategy : {SearchStrategy::Reusing, SearchStrategy::Plain}) {
    SCOPED_TRACE(strategy == SearchStrategy::Reusing ? "reusing" : "plain");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Fresh paths and a fresh tokenizer for each case keep one case's state out of the next.
      ScopePaths paths;
      Tokenizer tokenizer(*grammar, paths, {}, strategy);
      std::vector<Token> tokens;
      ASSERT_TRUE(tokenizer.tokenize_line(c.line, tokens));
      std::vector<std::string> scopes;
      for (const Token& t : tokens) {
        std::string s;
        // Walks from the innermost scope out to the root, whose parent is negative, and puts each
        // name in front. A keyword token grows from "keyword" to "group keyword" and then
        // "source.g group keyword".
        for (int p = t.path; p >= 0; p = paths.parent(p)) {
          s = grammar->atoms[paths.atom(p)] + (s.empty() ? "" : " " + s);
        }
        scopes.push_back(s);
      }
      EXPECT_EQ(scopes, c.scopes);
    }
  }
}

}  // namespace
}  // namespace tarvik::render
