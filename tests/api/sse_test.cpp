/*
 * Feeds server-sent event streams to a parser and compares the typed events that come out, with
 * one recorded stream cut at every position and also delivered byte by byte. A push returns the
 * events completed so far and possibly an error, and finish reads what is left without a closing
 * separator. A second group passes the text of a single frame straight to the frame decoder, which
 * gives an event, nothing or a JSON error. The wire bytes and yield positions are computed from
 * the recorded frames, but the expected events are written out by hand, so the two must change
 * together.
 */
#include "api/sse.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processor_time.hpp"

namespace {

using namespace api;

// One frame of a recorded stream: its text and whether it yields an event.
struct Piece {
  // Lines are parted by "\n" and the closing blank line is left out; wire_of puts in the newline
  // under test and adds the separator.
  std::string frame;
  // The number of true values must equal the number of events in recorded_events, six at present.
  bool yields;
};

// A gateway stream with a ping, a keep-alive comment, a data split over two
// lines, multi-byte text, a data line without a space and the end marker.
const std::vector<Piece> kRecorded = {
    {"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\",\"type\":\"message\","
     "\"role\":\"assistant\",\"content\":[],\"model\":\"tarvik-beta\",\"usage\":{\"input_tokens\":9}}}",
     true},
    {"event: ping\ndata: {\"type\": \"ping\"}", false},
    {": keep-alive", false},
    {"event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
     "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}",
     true},
    {"event: content_block_delta\nid: 7\nretry: 10\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
     "\"delta\":{\"type\":\"text_delta\",\"text\":\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C\"}}",
     true},
    {"data: {\"type\":\"content_block_stop\",\ndata: \"index\":0}", true},
    {"event: message_delta\ndata:{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
     "\"usage\":{\"output_tokens\":5}}",
     true},
    {"event: message_stop\ndata: \t {\"type\":\"message_stop\"}", true},
    {"data: [DONE]", false},
};

std::vector<StreamEvent> recorded_events() {
  // The frame names only input_tokens, so 9 is followed by zeros for the other counts. In the
  // message delta below, 5 stands in the last place, for output_tokens.
  MessageResponse start{"m1",         "message",    "assistant",       {},          "tarvik-beta",
                        std::nullopt, std::nullopt, Usage{9, 0, 0, 0}, std::nullopt};
  return {
      MessageStartEvent{start},
      ContentBlockStartEvent{0, OutputText{""}},
      ContentBlockDeltaEvent{0, TextDelta{"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C"}},
      ContentBlockStopEvent{0},
      MessageDeltaEvent{{"end_turn", std::nullopt}, {0, 0, 0, 5}},
      MessageStopEvent{},
  };
}

std::string wire_of(const std::vector<Piece>& pieces, const std::string& newline) {
  std::string wire;
  for (const auto& piece : pieces) {
    // Newlines inside a frame are replaced too, so the CRLF run also covers the line ends between
    // fields and not just the separators.
    for (char c : piece.frame) {
      if (c == '\n') {
        wire += newline;
      } else {
        wire += c;
      }
    }
    // The first newline ends the frame's last line and the second forms the blank line that closes
    // the frame.
    wire += newline + newline;
  }
  return wire;
}

// Byte counts after which each event must come out, one per event.
std::vector<std::size_t> yield_points(const std::vector<Piece>& pieces, const std::string& newline) {
  std::vector<std::size_t> points;
  std::size_t end = 0;
  for (const auto& piece : pieces) {
    // Silent frames still move the end forward. The 12 bytes of ": keep-alive" become 14 with LF
    // and 16 with CRLF, which shifts all later points although the frame adds none.
    end += wire_of({piece}, newline).size();
    if (piece.yields) points.push_back(end);
  }
  return points;
}

// The failure text is evaluated only when the check fails, so the error is dereferenced only when
// there is one. EXPECT_ is used because ASSERT_ cannot leave a function that returns a value.
std::vector<StreamEvent> must_events(SseBatch batch) {
  EXPECT_FALSE(batch.error) << batch.error->debug();
  return batch.events;
}

std::vector<StreamEvent> decode_split(const std::string& wire, std::size_t cut) {
  SseParser parser;
  // A cut at 0 or at the full length makes one of the two pushes empty, which must do no harm. The
  // events of all three calls are joined in order, so it does not matter which call gave them.
  auto events = must_events(parser.push(wire.substr(0, cut)));
  for (auto& e : must_events(parser.push(wire.substr(cut)))) events.push_back(std::move(e));
  for (auto& e : must_events(parser.finish())) events.push_back(std::move(e));
  return events;
}

TEST(SseParser, RecordedStreamSplitAtEveryByte) {
  for (const std::string newline : {"\n", "\r\n"}) {
    SCOPED_TRACE(newline == "\n" ? "LF" : "CRLF");
    const std::string wire = wire_of(kRecorded, newline);
    // The cuts fall inside multi-byte characters, inside field names and between CR and LF, so the
    // parser has to carry each kind of partial state over to the next push.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
      SCOPED_TRACE(cut);
      // ASSERT_ stops at the first bad cut; otherwise one fault could be reported again for nearly
      // every byte of the stream.
      ASSERT_EQ(decode_split(wire, cut), recorded_events());
    }
  }
}

TEST(SseParser, OneByteChunksYieldEachEventWithTheByteThatEndsItsSeparator) {
  for (const std::string newline : {"\n", "\r\n"}) {
    SCOPED_TRACE(newline == "\n" ? "LF" : "CRLF");
    const std::string wire = wire_of(kRecorded, newline);
    SseParser parser;
    std::vector<StreamEvent> events;
    std::vector<std::size_t> points;
    for (std::size_t i = 0; i < wire.size(); ++i) {
      // After this push the parser has seen i + 1 bytes, the same count that yield_points gives.
      // An event released at the CR of the closing CRLF would be one too low, and one held until
      // the next frame would be too high.
      for (auto& e : must_events(parser.push(wire.substr(i, 1)))) {
        events.push_back(std::move(e));
        points.push_back(i + 1);
      }
    }
    // The last frame ends with its separator, so nothing may be left for finish.
    EXPECT_TRUE(must_events(parser.finish()).empty());
    EXPECT_EQ(events, recorded_events());
    EXPECT_EQ(points, yield_points(kRecorded, newline));
  }
}

TEST(SseParser, OneChunkWithThreeFramesAndTheStartOfAFourth) {
  SseParser parser;
  auto events =
      must_events(parser.push("data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
                              "data: {\"type\":\"content_block_stop\",\"index\":2}\n\n"
                              "data: {\"type\":\"content_block_stop\",\"index\":3}\n\n"
                              "data: {\"type\":\"content_block_st"));
  EXPECT_EQ(events,
            (std::vector<StreamEvent>{ContentBlockStopEvent{1}, ContentBlockStopEvent{2}, ContentBlockStopEvent{3}}));
  // The parser kept "content_block_st" from the push before, and "op" completes the type name.
  EXPECT_EQ(must_events(parser.push("op\",\"index\":4}\n\n")), std::vector<StreamEvent>{ContentBlockStopEvent{4}});
}

TEST(SseParser, MixedSeparatorsAreCutAtTheFirst) {
  SseParser parser;
  // The cut must be made at whichever separator comes first. A search for LF LF alone would find
  // only the one at the very end and take both frames as one.
  const auto events =
      must_events(parser.push("data: {\"type\":\"content_block_stop\",\"index\":1}\r\n\r\n"
                              "data: {\"type\":\"content_block_stop\",\"index\":2}\n\n"));
  EXPECT_EQ(events, (std::vector<StreamEvent>{ContentBlockStopEvent{1}, ContentBlockStopEvent{2}}));
}

TEST(SseParser, FailingFrameComesAfterTheEventsBeforeIt) {
  SseParser parser;
  SseBatch batch = parser.push(
      "data: {\"type\":\"message_stop\"}\n\n"
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":5}\n\n");
  // The failing frame ends the batch. Event 5 arrived in the same push, yet it is held back until
  // the next call, so a caller that stops at the error never sees it.
  EXPECT_EQ(batch.events, std::vector<StreamEvent>{MessageStopEvent{}});
  ASSERT_TRUE(batch.error);
  ASSERT_TRUE(std::holds_alternative<ApiError::Json>(batch.error->kind));
  EXPECT_EQ(batch.error->message(), "Received an unexpected response from the API.");
  // The parser stays usable and keeps what followed the failing frame.
  EXPECT_EQ(must_events(parser.push("")), std::vector<StreamEvent>{ContentBlockStopEvent{5}});
}

TEST(SseParser, FinishReadsTheUnterminatedLastFrame) {
  SseParser parser;
  // Without a blank line more data lines could still follow, so push holds the frame back. The
  // second finish below shows that the first one emptied the buffer.
  EXPECT_TRUE(must_events(parser.push("data: {\"type\":\"message_stop\"}")).empty());
  EXPECT_EQ(must_events(parser.finish()), std::vector<StreamEvent>{MessageStopEvent{}});
  EXPECT_TRUE(must_events(parser.finish()).empty());

  SseParser empty;
  EXPECT_TRUE(must_events(empty.finish()).empty());
}

TEST(SseParser, FinishAfterAFailureKeepsFramesApart) {
  SseParser parser;
  // The failure leaves one complete frame and one unterminated frame in the buffer. Finish still
  // has to split them at the separator, because read as one frame they would be two JSON values,
  // which is an error.
  SseBatch batch = parser.push(
      "data: nope\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":2}");
  EXPECT_TRUE(batch.error);
  EXPECT_EQ(must_events(parser.finish()),
            (std::vector<StreamEvent>{ContentBlockStopEvent{1}, ContentBlockStopEvent{2}}));
}

TEST(SseParser, InvalidUtf8BecomesReplacementCharacter) {
  SseParser parser;
  // The byte 0xFF cannot occur in UTF-8. It comes out as EF BF BD, the encoding of U+FFFD, and the
  // text around it is kept.
  const auto events =
      must_events(parser.push("data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
                              "\"text\":\"a\xFF\"}}\n\n"));
  EXPECT_EQ(events, (std::vector<StreamEvent>{ContentBlockDeltaEvent{0, TextDelta{"a\xEF\xBF\xBD"}}}));
  // Outside a string the replacement character is not JSON.
  EXPECT_TRUE(parser.push("data: {\"type\":\"message_stop\"}\xFF\n\n").error);
}

TEST(SseParser, LargeFrameInOneByteChunksTakesLinearTime) {
  // The text is 1 << 20 = 1,048,576 bytes long. Searching the whole buffer again after each byte
  // would mean looking at about 2^39 bytes, over 500 billion.
  const std::string frame =
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"" +
      std::string(1 << 20, 'x') + "\"}}\n\n";
  SseParser parser;
  std::size_t events = 0;
  // Each byte is its own push, and the events are counted rather than stored. Processor time is
  // measured so that other load on the machine does not count against the limit.
  const auto elapsed = testing_support::thread_time(
      [&] { for (std::size_t i = 0; i < frame.size(); ++i) events += must_events(parser.push(frame.substr(i, 1))).size(); });
  EXPECT_EQ(events, 1u);
  // Linear work takes a fraction of a second of processor time; a rescan
  // per byte of the megabyte takes minutes. The margin covers a sanitizer.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

// One frame's text (without its separator) and what parse_frame makes of it.
TEST(ParseFrame, Table) {
  const StreamEvent stop = MessageStopEvent{};
  struct Case {
    const char* name;
    std::string frame;
    std::optional<StreamEvent> event;  // expected when `fails` is false
    // Needed beside `event` because nullopt there already means a frame that gives no event and no
    // error.
    bool fails = false;
  };
  // Several rows differ in one detail. "[DONE]" alone is silent, but with another data line the
  // joined text is no longer the marker and fails as JSON. A ping is known by its event line, and
  // then even the data "x" is not read, while a ping named only in the data fails. An empty
  // "data:" line counts as data and fails, whereas a frame without any data line is silent.
  const Case cases[] = {
      {"plain", "data: {\"type\":\"message_stop\"}", stop},
      {"no space after data", "data:{\"type\":\"message_stop\"}", stop},
      {"spaces and tabs after data", "data: \t  {\"type\":\"message_stop\"}", stop},
      {"event name has no effect", "event: content_block_stop\ndata: {\"type\":\"message_stop\"}", stop},
      {"id and retry ignored", "id: 4\nretry: 100\ndata: {\"type\":\"message_stop\"}", stop},
      {"comment lines skipped", ": hello\ndata: {\"type\":\"message_stop\"}\n: bye", stop},
      {"CR line ends", "event: x\r\ndata: {\"type\":\"message_stop\"}\r", stop},
      {"surrounding white space", " \n\u3000data: {\"type\":\"message_stop\"}\n\t", stop},
      {"non-ASCII white space around and after data:",
       "\u00A0data:\u2003 {\"type\":\"message_stop\"}\u3000 \u00A0", stop},
      {"three data lines", "data: {\"type\":\ndata: \"message_stop\"\ndata: }", stop},
      {"comment only", ": keep-alive", std::nullopt},
      {"ping with data", "event: ping\ndata: {\"type\":\"message_stop\"}", std::nullopt},
      {"ping name trimmed", "event:   ping  \ndata: x", std::nullopt},
      {"ping name trimmed of non-ASCII white space", "event:\u3000ping\u00A0\ndata: x", std::nullopt},
      {"later event line replaces earlier", "event: ping\nevent: other\ndata: {\"type\":\"message_stop\"}", stop},
      {"done marker", "data: [DONE]", std::nullopt},
      {"event without data", "event: message_stop", std::nullopt},
      {"white space only", " \r\n\t ", std::nullopt},
      {"empty", "", std::nullopt},
      {"field names are case-sensitive", "Data: {\"type\":\"message_stop\"}", std::nullopt},
      {"space before the colon", "data : {\"type\":\"message_stop\"}", std::nullopt},
      {"field without colon", "data", std::nullopt},
      {"done followed by more data", "data: [DONE]\ndata: x", std::nullopt, true},
      {"empty data line", "data:", std::nullopt, true},
      {"ping sent as data", "data: {\"type\":\"ping\"}", std::nullopt, true},
      {"two JSON values", "data: {\"type\":\"message_stop\"}\ndata: {\"type\":\"message_stop\"}", std::nullopt, true},
      {"not JSON", "data: hello", std::nullopt, true},
      {"non-ASCII after the JSON", "data: {\"type\":\"message_stop\"}\u00E9", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_frame(c.frame);
    if (c.fails) {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(std::holds_alternative<ApiError::Json>(parsed.error().kind));
    } else {
      ASSERT_TRUE(parsed) << parsed.error().debug();
      EXPECT_EQ(*parsed, c.event);
    }
  }
}

TEST(ParseFrame, DataLinesAreJoinedWithLineFeed) {
  // The line break falls between two JSON tokens, where a line feed is mere white space; inside a
  // string it would be invalid.
  auto parsed = parse_frame(
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\n"
      "data: \"two\"}}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, StreamEvent(ContentBlockDeltaEvent{0, TextDelta{"two"}}));
  // The reader's message stays inside the error for diagnostics.
  auto failed = parse_frame("data: {\"type\":\"message_delta\",\"delta\":{}}");
  ASSERT_FALSE(failed);
  // With position 0, rfind can match only at the start, so this is a prefix test and the rest of
  // the message may vary.
  EXPECT_EQ(std::get<ApiError::Json>(failed.error().kind).message.rfind("missing field `usage`", 0), 0u);
}

}  // namespace
