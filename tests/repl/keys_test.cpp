/*
 * Feeds a KeyDecoder the bytes a terminal sends and compares the events it returns. The decoder
 * holds an incomplete sequence from one feed to the next, has_pending tells that it does, and
 * timeout turns what is held into keys once no more bytes are expected. The tests go from whole
 * sequences in one feed to sequences, characters and pastes cut between reads, and end with very
 * long input.
 */
#include "repl/keys.hpp"

#include <gtest/gtest.h>

namespace tarvik::input {
namespace {

// Keys that are not characters carry 0 as their character; ch below builds the ones that do.
KeyEvent press(KeyCode code, unsigned mods = 0) { return KeyEvent{code, 0, mods, KeyKind::Press}; }
KeyEvent ch(char32_t c, unsigned mods = 0) { return KeyEvent{KeyCode::Char, c, mods, KeyKind::Press}; }

TEST(KeyDecoder, DecodesWhatTerminalsSend) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<InputEvent> expected;
  };
  // A modifier parameter is one more than its bit mask, so 5 is Control (4) and 2 is Shift (1);
  // the 3 after the colon in "1:3" marks a release. In a paste, control bytes and arrow sequences
  // stay text, and "\r\n" becomes a single "\n".
  const Case cases[] = {
      {"printable text", "ab", {ch(U'a'), ch(U'b')}},
      {"multi-byte character", "\xc3\xa9", {ch(U'\u00e9')}},
      {"carriage return is Enter", "\r", {press(KeyCode::Enter)}},
      {"line feed is Control+J, not Enter", "\n", {ch(U'j', kControl)}},
      {"Control+C", "\x03", {ch(U'c', kControl)}},
      {"Control+A", "\x01", {ch(U'a', kControl)}},
      {"tab", "\t", {press(KeyCode::Tab)}},
      {"delete byte is Backspace", "\x7f", {press(KeyCode::Backspace)}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D",
       {press(KeyCode::Up), press(KeyCode::Down), press(KeyCode::Right), press(KeyCode::Left)}},
      {"application-mode arrows", "\x1bOA\x1bOD", {press(KeyCode::Up), press(KeyCode::Left)}},
      {"home and end, both forms", "\x1b[H\x1b[F\x1b[1~\x1b[4~",
       {press(KeyCode::Home), press(KeyCode::End), press(KeyCode::Home), press(KeyCode::End)}},
      {"delete key", "\x1b[3~", {press(KeyCode::Delete)}},
      {"page keys are keys of their own", "\x1b[5~\x1b[6~", {press(KeyCode::PageUp), press(KeyCode::PageDown)}},
      {"back-tab", "\x1b[Z", {press(KeyCode::BackTab)}},
      {"modified arrow", "\x1b[1;5C", {press(KeyCode::Right, kControl)}},
      {"Shift+Enter, keyboard protocol", "\x1b[13;2u", {press(KeyCode::Enter, kShift)}},
      {"Shift+Enter, modifyOtherKeys", "\x1b[27;2;13~", {press(KeyCode::Enter, kShift)}},
      {"Esc reported unambiguously", "\x1b[27u", {press(KeyCode::Esc)}},
      {"Control+C reported by code", "\x1b[99;5u", {ch(U'c', kControl)}},
      {"key release", "\x1b[97;1:3u", {KeyEvent{KeyCode::Char, U'a', 0, KeyKind::Release}}},
      {"Alt+x", "\x1bx", {ch(U'x', kAlt)}},
      {"escape twice", "\x1b\x1b[A", {press(KeyCode::Esc), press(KeyCode::Up)}},
      {"focus and mouse reports are not keys", "\x1b[I\x1b[<0;3;4Ma", {ch(U'a')}},
      {"bracketed paste is text", "\x1b[200~a\x03\x1b[Ab\r\nc\x1b[201~x",
       {PasteEvent{"a\x03\x1b[Ab\nc"}, ch(U'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each row keeps bytes held by a failing row from changing the next one.
    KeyDecoder decoder;
    EXPECT_EQ(decoder.feed(c.bytes), c.expected);
    // Every row must be decoded completely by the one feed, without help from timeout.
    EXPECT_FALSE(decoder.has_pending());
  }
}

TEST(KeyDecoder, LoneEscapeWaitsForTheTimeOut) {
  KeyDecoder decoder;
  // A lone escape byte may be the start of a longer sequence, so feed can't report Esc yet.
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_TRUE(decoder.has_pending());
  EXPECT_EQ(decoder.timeout(), std::vector<InputEvent>{press(KeyCode::Esc)});
  EXPECT_FALSE(decoder.has_pending());
}

TEST(KeyDecoder, SequenceSplitAcrossReadsIsOneKey) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b[").empty());
  EXPECT_TRUE(decoder.feed("1;2").empty());
  // The three reads join to "\x1b[1;2A", which is Up with Shift.
  EXPECT_EQ(decoder.feed("A"), std::vector<InputEvent>{press(KeyCode::Up, kShift)});

  // The first two of the three UTF-8 bytes of the euro sign; they must be held, not decoded as a
  // broken character.
  EXPECT_TRUE(decoder.feed("\xe2\x82").empty());
  EXPECT_EQ(decoder.feed("\xac"), std::vector<InputEvent>{ch(U'\u20ac')});
}

TEST(KeyDecoder, TimedOutPrefixIsEscThenOrdinaryKeys) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b[").empty());
  // The bracket comes out as a plain character, not as Alt+[, although an escape and a letter in
  // one read do mean Alt.
  EXPECT_EQ(decoder.timeout(), (std::vector<InputEvent>{press(KeyCode::Esc), ch(U'[')}));
}

TEST(KeyDecoder, PasteSplitAcrossReadsWaitsForItsEnd) {
  KeyDecoder decoder;
  // The carriage return ends this read, where a line feed could still follow; it must become one
  // newline in either case.
  EXPECT_TRUE(decoder.feed("\x1b[200~line one\r").empty());
  EXPECT_TRUE(decoder.in_paste());
  // The paste never times out into keys, however long the terminal takes.
  EXPECT_TRUE(decoder.timeout().empty());
  // The read ends inside the end marker "\x1b[201~". Its first bytes must be recognised later and
  // not end up in the pasted text.
  EXPECT_TRUE(decoder.feed("line two\x1b[20").empty());
  EXPECT_EQ(decoder.feed("1~"), std::vector<InputEvent>{PasteEvent{"line one\nline two"}});
  EXPECT_FALSE(decoder.has_pending());
}

TEST(KeyDecoder, LongBurstOfKeysDecodesInOneFeed) {
  // A paste the terminal does not bracket arrives as keys: a megabyte of
  // them must not cost quadratic time.
  std::string bytes(1 << 20, 'x');
  KeyDecoder decoder;
  // One event for each byte, 1,048,576 in all.
  EXPECT_EQ(decoder.feed(bytes).size(), bytes.size());
}

TEST(KeyDecoder, OverlongSequenceDecodesAlikeHoweverTheReadsCutIt) {
  // Parameters past the length limit, then a final byte: one read or one
  // byte per read must give the same keys.
  const std::string bytes = "\x1b[" + std::string(80, ';') + "Hx";
  KeyDecoder whole;
  auto expected = whole.feed(bytes);
  // Bytes may still be held after the last feed, so both decoders are flushed before their events
  // are compared.
  auto rest = whole.timeout();
  expected.insert(expected.end(), rest.begin(), rest.end());

  KeyDecoder split;
  std::vector<InputEvent> got;
  for (char c : bytes) {
    // The view covers a loop variable that changes with each byte, so whatever the decoder holds
    // must be its own copy.
    auto more = split.feed(std::string_view(&c, 1));
    got.insert(got.end(), more.begin(), more.end());
  }
  rest = split.timeout();
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, expected);
  ASSERT_FALSE(got.empty());
  // Equal results alone would also pass if both decoders lost the final x; this shows that
  // decoding recovers after the overlong sequence.
  EXPECT_EQ(got.back(), InputEvent(ch(U'x')));
}

}  // namespace
}  // namespace tarvik::input
