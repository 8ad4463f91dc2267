/*
 * Pins the exact text produced by the helpers that lay out JSON, give the time as epoch seconds
 * and word I/O errors.
 */
#include "tools/dispatch_util.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

TEST(ToPrettyJson, SortedValueAndDeclaredRecordLayouts) {
  EXPECT_EQ(tools::to_pretty_json(nlohmann::json::parse(R"({"b":[1,{}],"a":{"c":[]}})")),
            "{\n  \"a\": {\n    \"c\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");
  // An ordered object keeps insertion order, so z stays ahead of a, while the plain object above
  // is sorted.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["z"] = nullptr;
  record["a"] = "x";
  EXPECT_EQ(tools::to_pretty_json(record), "{\n  \"z\": null,\n  \"a\": \"x\"\n}");
}

TEST(Iso8601Now, SecondsSinceEpochNotADate) {
  using Clock = std::chrono::system_clock;
  EXPECT_EQ(tools::epoch_seconds_text(Clock::time_point{}), "0");
  EXPECT_EQ(tools::epoch_seconds_text(Clock::time_point{} - 3600s), "0");
  // Times before the epoch are held at zero, even by half a second.
  EXPECT_EQ(tools::epoch_seconds_text(Clock::time_point{} - 500ms), "0");
  // The 999 milliseconds are cut off, not rounded up.
  EXPECT_EQ(tools::epoch_seconds_text(Clock::time_point{} + 1767225600s + 999ms), "1767225600");

  const std::string now = tools::iso8601_now();
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos) << now;
  EXPECT_NE(now.front(), '0');
}

TEST(IoToString, SystemErrorCarriesItsNumber) {
  EXPECT_EQ(tools::io_to_string(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
  // An IoError already has its wording, so the number is not added.
  EXPECT_EQ(tools::io_to_string(support::IoError{"write /x: Disk full", ENOSPC}), "write /x: Disk full");
}

}  // namespace
