/*
 * Feeds server-sent event streams to the decoder and reads the fields of single frames. Bytes go
 * in through push in chunks of any size, next_frame hands out the frames completed so far without
 * their separators, and take_rest gives the unfinished tail once the stream is over. The field
 * readers then turn one frame into an optional event name and optional data. Chunk borders must
 * not change the result, and neither may they make the decoder scan old bytes again.
 */
#include "support/sse.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processor_time.hpp"

namespace support {
namespace {

// Every frame `decoder` hands out, then the rest once the stream ends.
std::vector<std::string> drain(SseDecoder& decoder) {
  // Each frame is copied into a string of its own, so the list stays valid through later pushes.
  std::vector<std::string> frames;
  while (const auto frame = decoder.next_frame()) frames.emplace_back(*frame);
  return frames;
}

// The rest is asked for after the complete frames are out: for "a\n\nb\n\nc\n\nd" the drain gives
// a, b and c, and the rest is d. An empty stream has no rest, not an empty one.
std::vector<std::string> decode_all(SseDecoder& decoder) {
  auto frames = drain(decoder);
  if (const auto rest = decoder.take_rest()) frames.emplace_back(*rest);
  return frames;
}

TEST(SseDecoder, CutsFramesAtTheFirstSeparator) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> frames;
  };
  // The earliest separator wins: in "a\r\n\nb\n\n" the LF LF starts at index 2, so the first frame
  // keeps its CR. Bytes that are not UTF-8 come out as EF BF BD, the replacement character, and a
  // lone lead byte at the end of the stream counts as such.
  const Case cases[] = {
      {"LF LF", "data: a\n\ndata: b\n\n", {"data: a", "data: b"}},
      {"CR LF CR LF", "data: a\r\n\r\ndata: b\r\n\r\n", {"data: a", "data: b"}},
      {"mixed separators", "data: a\r\n\r\ndata: b\n\n", {"data: a", "data: b"}},
      {"lines inside a frame", "event: x\ndata: a\r\ndata: b\n\n", {"event: x\ndata: a\r\ndata: b"}},
      {"three frames and the start of a fourth", "a\n\nb\n\nc\n\nd", {"a", "b", "c", "d"}},
      {"CR LF then LF: cut at the LF LF", "a\r\n\nb\n\n", {"a\r", "b"}},
      {"no separator: the rest is one frame", "data: a", {"data: a"}},
      {"empty stream", "", {}},
      {"invalid UTF-8 replaced", "data: a\xFF\n\n", {"data: a\xEF\xBF\xBD"}},
      {"invalid UTF-8 in the rest replaced", "data: \xC3", {"data: \xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and split at every byte: the frames are the same.
    SseDecoder whole;
    whole.push(c.wire);
    EXPECT_EQ(decode_all(whole), c.frames);
    // The cut runs from 0 to the full size, so an empty first or last chunk is covered too. A cut
    // at 8 in "data: a\n\n" falls between the two line feeds; as the decoder is drained in
    // between, it has to remember the half-seen separator.
    for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
      SCOPED_TRACE(cut);
      SseDecoder split;
      split.push(c.wire.substr(0, cut));
      auto frames = drain(split);
      split.push(c.wire.substr(cut));
      for (auto& f : decode_all(split)) frames.push_back(std::move(f));
      ASSERT_EQ(frames, c.frames);
    }
  }
}

TEST(SseDecoder, AFrameComesOutWithTheByteThatEndsItsSeparator) {
  const std::string wire = "data: a\r\n\r\ndata: b\n\n";
  SseDecoder decoder;
  std::vector<std::size_t> points;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    decoder.push(wire.substr(i, 1));
    // One entry per frame, holding the number of bytes pushed when it came out; two frames
    // released by one byte would show as a repeated number.
    for (std::size_t n = drain(decoder).size(); n > 0; --n) points.push_back(i + 1);
  }
  // "data: a" is 7 bytes and CR LF CR LF 4 more, so the first frame is due at byte 11 and the
  // second at the last byte, 20.
  EXPECT_EQ(points, (std::vector<std::size_t>{11, wire.size()}));
  EXPECT_FALSE(decoder.take_rest());
}

TEST(SseDecoder, LargeFrameInOneByteChunksTakesLinearTime) {
  // 1,048,584 bytes, pushed one at a time. Scanning from the start after each would look at about
  // n * n / 2, or 5.5e11 bytes.
  const std::string frame = "data: " + std::string(1 << 20, 'x') + "\n\n";
  SseDecoder decoder;
  std::size_t frames = 0;
  const auto elapsed = testing_support::thread_time([&] {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      decoder.push(frame.substr(i, 1));
      frames += drain(decoder).size();
    }
  });
  EXPECT_EQ(frames, 1u);
  // Linear work takes a fraction of a second of processor time; a rescan
  // per byte takes minutes. The margin covers a sanitizer.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST(ReadSseFields, Table) {
  struct Case {
    const char* name;
    std::string frame;
    SseFields fields;
  };
  // Absent and empty differ: "data:" gives an empty text, "data" without a colon gives nothing.
  const Case cases[] = {
      {"data", "data: {}", {std::nullopt, "{}"}},
      {"no space after data", "data:{}", {std::nullopt, "{}"}},
      {"white space after data dropped, not after the value", "data: \t x ", {std::nullopt, "x"}},
      {"event trimmed", "event:   ping  \ndata: x", {"ping", "x"}},
      {"event trimmed of non-ASCII white space", "event:\u3000ping\u00A0", {"ping", std::nullopt}},
      {"later event replaces earlier", "event: a\nevent: b", {"b", std::nullopt}},
      {"data lines joined", "data: a\ndata: b\ndata: c", {std::nullopt, "a\nb\nc"}},
      {"empty data line", "data:", {std::nullopt, ""}},
      {"CR line ends", "event: x\r\ndata: y\r", {"x", "y"}},
      {"id, retry and comments skipped", ": hi\nid: 4\nretry: 9\ndata: y", {std::nullopt, "y"}},
      {"surrounding white space", " \n\u3000data: y\n\t", {std::nullopt, "y"}},
      {"field names are case-sensitive", "Data: y", {}},
      {"space before the colon", "data : y", {}},
      {"field without colon", "data", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_sse_fields(c.frame), c.fields);
    // Read where they lie: one data line (an event can carry megabytes) is
    // a view of the frame, lines joined are held apart.
    std::string joined;
    // Views of joined lines point into `joined`, so it has to outlive them and stay unchanged
    // while they are read.
    const SseFieldViews views = read_sse_field_views(c.frame, joined);
    EXPECT_EQ(views.event.has_value(), c.fields.event.has_value());
    if (views.event && c.fields.event) {
      EXPECT_EQ(*views.event, *c.fields.event);
    }
    // Stops the test on a mismatch, because the data of both sides is dereferenced below.
    ASSERT_EQ(views.data.has_value(), c.fields.data.has_value());
    if (!views.data) continue;
    EXPECT_EQ(*views.data, *c.fields.data);
    // The end may equal the frame's end: for "data:" the empty view starts at offset 5 of 5 and
    // still counts as inside.
    const bool in_frame = views.data->data() >= c.frame.data() &&
                          views.data->data() + views.data->size() <= c.frame.data() + c.frame.size();
    // A line feed in the expected data means that several data lines were joined, and such a text
    // lies nowhere in the frame as one piece.
    EXPECT_EQ(in_frame, c.fields.data->find('\n') == std::string::npos);
  }
}

}  // namespace
}  // namespace support
