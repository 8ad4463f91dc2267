// The daily release check and `tarvik update`, against a stand-in release
// host on loopback. Updates work on a copy of the executable in a temporary
// directory, never on the build's own.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/build_info.hpp"
#include "cli/release.hpp"
#include "loopback_server.hpp"
#include "nested_json.hpp"
#include "support/files.hpp"
#include "piped_text.hpp"
#include "tarvik_exe.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::piped;

constexpr const char* kLatestPath = "/repos/tarvik-dev/tarvik-cli/releases/latest";


// How the stand-in answers the asset download.
enum class Asset { Binary, Empty, Truncated, Html, Missing };

struct ReleaseHostStandIn {
  testing_support::LoopbackServer server;
  std::string tag = "v2.1.0";
  Asset asset = Asset::Binary;
  std::string binary = "#!/bin/sh\necho new build\n";
  // Whether the latest-release query is held unanswered until the stand-in
  // goes (a host far slower than anything a loaded machine makes of it).
  std::atomic<bool> hold_latest{false};
  // The latest-release answer as sent, in place of the one built from `tag`.
  std::optional<std::string> latest_body;

  ReleaseHostStandIn() {
    server.server().Get(kLatestPath, [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lock(mu);
        asked = std::chrono::steady_clock::now();
        changed.notify_all();
        changed.wait(lock, [&] { return !hold_latest || going; });
      }
      res.set_content(latest_body ? *latest_body : R"({"tag_name":")" + tag + R"(","name":"release"})",
                      "application/json");
    });
    server.server().Get(R"(/tarvik-dev/tarvik-cli/releases/download/.*)",
                        [this](const httplib::Request&, httplib::Response& res) {
      switch (asset) {
        case Asset::Binary: res.set_content(binary, "application/octet-stream"); break;
        case Asset::Empty: res.set_content("", "application/octet-stream"); break;
        case Asset::Html:
          res.set_content("<!DOCTYPE html><html><body>Sign in to continue</body></html>", "text/html");
          break;
        case Asset::Missing: res.status = 404; break;
        case Asset::Truncated:
          // Announces 4096 bytes, sends 10 and hangs up.
          res.set_content_provider(4096, "application/octet-stream",
                                   [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write("0123456789", 10);
                                     return false;
                                   });
          break;
      }
    });
    server.start();
  }
  ~ReleaseHostStandIn() {
    std::lock_guard lock(mu);
    going = true;
    changed.notify_all();
  }
  ReleaseHost host() const { return {server.url(""), server.url("")}; }
  // When the latest release was first asked for, if it was.
  std::optional<std::chrono::steady_clock::time_point> asked_at() {
    std::lock_guard lock(mu);
    return asked;
  }

  std::mutex mu;
  std::condition_variable changed;
  std::optional<std::chrono::steady_clock::time_point> asked;
  bool going = false;
};

std::string read_stream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  return out;
}

// --- the daily check -------------------------------------------------------

class ReleaseCheckTest : public ::testing::Test {
 protected:
  fs::path stamp() const { return dir_.path() / "config" / ".update-check"; }
  void age_stamp(std::chrono::seconds age) {
    fs::last_write_time(stamp(), fs::file_time_type::clock::now() - age);
  }
  std::size_t queries() {
    std::size_t n = 0;
    for (const auto& r : host_.server.requests()) n += r.path == kLatestPath;
    return n;
  }
  support::TempDir dir_ = support::TempDir::create("release-check").value();
  ReleaseHostStandIn host_;
};

TEST_F(ReleaseCheckTest, AMissingStampIsWrittenWithTheDifferingVersion) {
  run_release_check(stamp(), host_.host(), {});
  EXPECT_EQ(support::read_file(stamp()).value(), "2.1.0\n");
  EXPECT_EQ(queries(), 1u);
  const auto request = host_.server.requests().front();
  EXPECT_EQ(request.get_header_value("User-Agent"), "tarvik-cli");
}

TEST_F(ReleaseCheckTest, TheSameVersionOrAFailedQueryWritesAnEmptyStamp) {
  host_.tag = "vv2.0.44";
  run_release_check(stamp(), host_.host(), {});
  EXPECT_EQ(support::read_file(stamp()).value(), "");
  fs::remove(stamp());
  run_release_check(stamp(), {"http://127.0.0.1:9", ""}, {});
  EXPECT_EQ(support::read_file(stamp()).value(), "");
}

// The release host's answer is outside input: one nested past the bound is
// no answer, whatever tag it carries.
TEST_F(ReleaseCheckTest, AnAnswerNestedPastTheBoundIsNoVersion) {
  host_.latest_body = R"({"tag_name":"v9.9.9","assets":)" + nested_json(100'000) + "}";
  EXPECT_EQ(fetch_latest_version(host_.host()), std::nullopt);
  host_.latest_body = R"({"tag_name":"v9.9.9","assets":)" + nested_json(100) + "}";
  EXPECT_EQ(fetch_latest_version(host_.host()), "9.9.9");
}

TEST_F(ReleaseCheckTest, StampAgeDecidesWhetherToAsk) {
  struct Case {
    const char* name;
    std::chrono::seconds age;  // negative: in the future
    bool asks;
  };
  const Case cases[] = {
      {"an hour old", 3600s, false},
      {"a second short of a day", 86'399s, false},
      {"a day old", 86'400s, true},
      {"in the future", -3600s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(support::write_file_atomic(stamp(), "x"));
    age_stamp(c.age);
    const auto before = queries();
    run_release_check(stamp(), host_.host(), {});
    EXPECT_EQ(queries() - before, c.asks ? 1u : 0u);
  }
}

TEST_F(ReleaseCheckTest, AStoppedQueryLeavesTheStampAlone) {
  // The host never answers while the check runs: only the stop ends it,
  // well before the query's own time limit.
  host_.hold_latest = true;
  const auto started = std::chrono::steady_clock::now();
  run_release_check(stamp(), host_.host(), [] { return true; });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_FALSE(fs::exists(stamp()));
}

using ReleaseExeTest = testing_support::TarvikExeTest;

// A slow release host holds up neither the command nor its output.
TEST_F(ReleaseExeTest, TheCheckNeverDelaysOrPrints) {
  ReleaseHostStandIn host;
  host.hold_latest = true;
  const auto result = tarvik({"--version"}, {{"TARVIK_RELEASE_API_BASE", host.server.url("")}});
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(result.exit_code, 0);
  // Timed from the query, not from the start, which a loaded machine may
  // slow: a command that waited for the check would wait out the query's
  // own time limit (5 s), since the host never answers.
  if (const auto asked = host.asked_at()) {
    EXPECT_LT(ended - *asked, 2500ms);
  }
  EXPECT_TRUE(result.out.starts_with("Tarvik CLI\n")) << result.out;
  EXPECT_EQ(result.out.find("2.1.0"), std::string::npos);
  EXPECT_EQ(result.err, "");
}

// The check runs beside a command that takes a moment (doctor runs node and
// git); a run that ends before the answer came leaves no stamp, so the next
// one asks again.
TEST_F(ReleaseExeTest, TheCheckStampsBesideACommand) {
  ReleaseHostStandIn host;
  const fs::path stamp = config_home() / ".update-check";
  for (int attempt = 0; attempt < 5 && !fs::exists(stamp); ++attempt) {
    const auto result = tarvik({"doctor"}, {{"TARVIK_RELEASE_API_BASE", host.server.url("")}});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  EXPECT_EQ(support::read_file(stamp).value(), "2.1.0\n");
}

// --- update ---------------------------------------------------------------

class UpdateExeTest : public testing_support::TarvikExeTest {
 protected:
  void SetUp() override {
    TarvikExeTest::SetUp();
    fs::create_directories(bin_dir());
    fs::copy_file(TARVIK_EXE, exe());
  }
  fs::path bin_dir() const { return dir_.path() / "bin"; }
  fs::path exe() const { return bin_dir() / "tarvik"; }
  support::ProcessResult update(const ReleaseHostStandIn& host) {
    return tarvik({"update"},
                  {{"TARVIK_RELEASE_API_BASE", host.server.url("")}, {"TARVIK_RELEASE_DOWNLOAD_BASE", host.server.url("")}},
                  exe().string());
  }
};

TEST_F(UpdateExeTest, ABadDownloadLeavesTheOldExecutable) {
  struct Case {
    Asset asset;
    const char* reason;  // start of the text after "failed: "
  };
  const Case cases[] = {
      {Asset::Empty, "the release asset is empty"},
      {Asset::Truncated, ""},
      {Asset::Html, "the release asset is an HTML page, not a program"},
      {Asset::Missing, "HTTP 404 Not Found"},
  };
  struct stat before {};
  ASSERT_EQ(::stat(exe().c_str(), &before), 0);
  ReleaseHostStandIn host;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.asset));
    host.asset = c.asset;
    const auto result = update(host);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string failed = piped("  \x1b[2mDownloading v2.1.0...\x1b[0m \x1b[38;5;208mfailed: ") + c.reason;
    EXPECT_NE(result.out.find(failed), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(piped("  \x1b[2mManual update:\x1b[0m\n  \x1b[38;5;45mcurl -fsSL https://tarvik.dev/install.sh "
                                    "| bash\x1b[0m\n\n")),
              std::string::npos);
    struct stat after {};
    ASSERT_EQ(::stat(exe().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(std::distance(fs::directory_iterator(bin_dir()), fs::directory_iterator()), 1);
  }
}

TEST_F(UpdateExeTest, ANewBuildReplacesTheExecutableReadyToRun) {
  ReleaseHostStandIn host;
  host.binary = "#!/bin/sh\necho new build\n" + std::string(5'767'168 - 25, '#');
  auto result = update(host);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            piped("\n  \x1b[38;5;45m\x1b[1mTarvik CLI \x1b[0m\x1b[2m— Update\x1b[0m\n\n"
            "  \x1b[2mCurrent version:\x1b[0m v2.0.44\n"
            "  \x1b[2mChecking for updates...\x1b[0m \x1b[38;5;46mv2.1.0 available\x1b[0m\n\n"
            "  \x1b[2mDownloading v2.1.0...\x1b[0m \x1b[38;5;46m✓ 5.5 MB\x1b[0m\n"
            "  \x1b[38;5;46m✓ Updated to v2.1.0\x1b[0m\n\n"));
  EXPECT_EQ(support::read_file(exe()).value(), host.binary);
  EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(bin_dir()), fs::directory_iterator()), 1);
  support::Command run_new;
  run_new.argv = {exe().string()};
  EXPECT_EQ(support::run_process(run_new).value().out, "new build\n");
}

TEST_F(UpdateExeTest, UpToDateAndUnreachable) {
  ReleaseHostStandIn host;
  host.tag = "v2.0.44";
  auto result = update(host);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.out.ends_with(piped(" \x1b[38;5;46m✓ already up to date (v2.0.44)\x1b[0m\n\n"))) << result.out;
  result = tarvik({"update"}, {{"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"}}, exe().string());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.out.ends_with(piped(" \x1b[38;5;208mcould not reach GitHub\x1b[0m\n\n"))) << result.out;
}

TEST(Update, AFailedReplacementIsReported) {
  ReleaseHostStandIn host;
  auto dir = support::TempDir::create("update-test").value();
  std::FILE* out = std::tmpfile();
  const auto result = run_update(host.host(), dir.path() / "gone" / "tarvik", out);
  const std::string text = read_stream(out);
  std::fclose(out);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find((dir.path() / "gone").string()), std::string::npos) << result.error().message;
  EXPECT_TRUE(text.ends_with("✓ 0.0 MB\x1b[0m\n")) << text;
}

}  // namespace
}  // namespace tarvik
