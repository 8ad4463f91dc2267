/*
 * Checks the artifact-emitting tool against a local HTTP server: what it posts, what it answers,
 * and what it keeps in a cache until that is drained. The fixture points the tool at one of the
 * server's canned routes through environment variables; a test then runs the tool and compares the
 * returned text, the requests the server recorded and the drained records. Tests run on one thread
 * and the cache belongs to the thread, so the fixture clears it before and after each test.
 */
#include "tools/emit_artifact.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/environment.hpp"
#include "poll.hpp"

namespace {

using namespace std::chrono_literals;

struct SeenRequest {
  std::string path;
  std::string body;
  std::string content_type;
  bool has_authorization = false;
  bool has_api_key = false;
};

// A stand-in render service on a loopback port: each path answers one canned
// reply, and every request is recorded.
class RenderServer {
 public:
  // Routes are registered before the server answers anything, and the port is bound before the
  // listening thread starts, so url() is right as soon as construction ends. The closing poll
  // keeps a test's first request, or an early stop, from coming ahead of the listener.
  RenderServer() {
    reply("/render", 200, R"({"mime_type":"application/pdf","encoding":"base64","data":"JVBERi0x","kind":"document","extra":1})");
    reply("/api/v1/render", 200, R"({"data":"hello"})");
    reply("/object-data", 200, R"({"data":{"pages":[1,2]}})");
    reply("/array", 200, R"([1,2])");
    reply("/down", 502, "upstream down");
    reply("/html", 200, "<html></html>");
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(testing_support::poll_until([this] { return server_.is_running(); })) << "the render server never ran";
  }
  // The listener blocks in listen_after_bind until stop() ends it, so joining first would wait
  // forever, and destroying a thread that is still joinable would end the process.
  ~RenderServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  // Handlers run later on the server's threads, so path, status and body are captured by value;
  // references to these parameters would dangle once reply() returns. The request is recorded
  // before the answer is set, so a client that has its reply finds the request in seen().
  void reply(const std::string& path, int status, std::string body) {
    server_.Post(path, [this, path, status, body](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({path, req.body, req.get_header_value("Content-Type"), req.has_header("Authorization"),
                         req.has_header("x-api-key")});
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

class EmitArtifactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::clear_emit_artifact_cache();
    env_.unset("TARVIK_RENDER_URL").unset("TARVIK_BASE_URL");
    // Both credentials are present so that a test can show they are not sent; without them,
    // missing headers would prove nothing.
    env_.set("TARVIK_API_KEY", "secret-key").set("TARVIK_AUTH_TOKEN", "secret-token");
  }
  void TearDown() override { tools::clear_emit_artifact_cache(); }

  void use(const std::string& path) { env_.set("TARVIK_RENDER_URL", server_.url(path)); }

  runtime::EnvOverride env_;
  RenderServer server_;
};

// The reply's extra member turns up neither in the answer nor in the record. The answer gives a
// size instead of the data: 8 is the length of the base64 text as received, not of the bytes it
// encodes. The filename joins id and target_format, "q3" and "pdf", to q3.pdf.
TEST_F(EmitArtifactTest, PostsInputUnchangedAndCapturesTheArtifact) {
  use("/render");
  const auto input = nlohmann::json::parse(
      R"({"title": "Q3 report", "id": "q3", "target_format": "pdf", "content": "# Q3", "options": {"z": 1, "a": 2}})");
  EXPECT_EQ(tools::run_emit_artifact(input).value(),
            "{\n"
            "  \"encoding\": \"base64\",\n"
            "  \"filename\": \"q3.pdf\",\n"
            "  \"id\": \"q3\",\n"
            "  \"kind\": \"document\",\n"
            "  \"mime_type\": \"application/pdf\",\n"
            "  \"note\": \"Artifact captured server-side. Do NOT copy this into the envelope — it is auto-merged "
            "into artifacts[].\",\n"
            "  \"size\": 8,\n"
            "  \"status\": \"emitted\",\n"
            "  \"title\": \"Q3 report\"\n"
            "}");

  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // nlohmann::json keeps object keys sorted, so the posted body has this order however the input
  // was written, nested options included.
  EXPECT_EQ(seen[0].body,
            R"({"content":"# Q3","id":"q3","options":{"a":2,"z":1},"target_format":"pdf","title":"Q3 report"})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_FALSE(seen[0].has_authorization);
  EXPECT_FALSE(seen[0].has_api_key);

  const auto records = tools::drain_emit_artifact_cache();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], nlohmann::json::parse(R"({"id": "q3", "kind": "document", "title": "Q3 report",
      "mime_type": "application/pdf", "filename": "q3.pdf", "encoding": "base64", "data": "JVBERi0x"})"));
}

TEST_F(EmitArtifactTest, DefaultsForMissingMembers) {
  use("/render");
  // Members that are not strings count as absent; the body still carries them.
  const auto input = nlohmann::json::parse(R"({"id": 5, "title": null, "data": "x"})");
  const auto out = nlohmann::json::parse(tools::run_emit_artifact(input).value());
  EXPECT_EQ(out["id"], "artifact");
  // With no usable id and no target_format, the name is "artifact", a dot and nothing after it;
  // the title then takes the filename.
  EXPECT_EQ(out["filename"], "artifact.");
  EXPECT_EQ(out["title"], "artifact.");
  EXPECT_EQ(server_.seen().at(0).body, R"({"data":"x","id":5,"title":null})");

  tools::run_emit_artifact(nlohmann::json::parse(R"({"filename": "deck.pptx"})")).value();
  const auto records = tools::drain_emit_artifact_cache();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["filename"], "deck.pptx");
  EXPECT_EQ(records[1]["title"], "deck.pptx");
}

TEST_F(EmitArtifactTest, AnswerShapesFallBackToDefaults) {
  use("/object-data");
  const auto object_data = nlohmann::json::parse(tools::run_emit_artifact(nlohmann::json::object()).value());
  // Data that is an object gives size 0 in the answer, yet the record checked below keeps it
  // whole.
  EXPECT_EQ(object_data["size"], 0);
  EXPECT_EQ(object_data["mime_type"], "application/octet-stream");

  use("/array");
  const auto array_answer = nlohmann::json::parse(tools::run_emit_artifact(nlohmann::json::object()).value());
  // An array has no members to take, so each field of the record falls back to its default.
  EXPECT_EQ(array_answer["size"], 0);

  const auto records = tools::drain_emit_artifact_cache();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["data"], nlohmann::json::parse(R"({"pages": [1, 2]})"));
  EXPECT_EQ(records[1], nlohmann::json::parse(R"({"id": "artifact", "kind": "artifact", "title": "artifact.",
      "mime_type": "application/octet-stream", "filename": "artifact.", "encoding": "utf8", "data": ""})"));
  EXPECT_TRUE(tools::drain_emit_artifact_cache().empty());
}

TEST_F(EmitArtifactTest, FailuresCaptureNothing) {
  use("/down");
  auto down = tools::run_emit_artifact(nlohmann::json::object());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "render endpoint returned 502 Bad Gateway: upstream down");

  use("/html");
  auto html = tools::run_emit_artifact(nlohmann::json::object());
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message.rfind("render response not JSON: ", 0), 0u) << html.error().message;

  env_.set("TARVIK_RENDER_URL", "");
  env_.set("TARVIK_BASE_URL", server_.url("/api"));
  auto empty = tools::run_emit_artifact(nlohmann::json::object());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message.rfind("render request failed: ", 0), 0u) << empty.error().message;

  // The two requests are /down and /html. The base URL set above leads to /api/v1/render, a route
  // that answers, so a fallback would have succeeded and made a third.
  EXPECT_EQ(server_.seen().size(), 2u);  // the empty URL never fell back to the base URL
  EXPECT_TRUE(tools::drain_emit_artifact_cache().empty());
}

TEST_F(EmitArtifactTest, EndpointFromBaseUrl) {
  EXPECT_EQ(tools::render_endpoint(), "http://127.0.0.1:4000/v1/render");
  // Trailing slashes are cut before the path is added, so "api///" gives "api/v1/render".
  env_.set("TARVIK_BASE_URL", "https://gw.example/api///");
  EXPECT_EQ(tools::render_endpoint(), "https://gw.example/api/v1/render");
  env_.set("TARVIK_RENDER_URL", "http://render.local/x/");
  // The render URL wins over the base URL and is taken as written, trailing slash included.
  EXPECT_EQ(tools::render_endpoint(), "http://render.local/x/");

  env_.unset("TARVIK_RENDER_URL").set("TARVIK_BASE_URL", server_.url("/api/"));
  EXPECT_EQ(nlohmann::json::parse(tools::run_emit_artifact(nlohmann::json::object()).value())["size"], 5);
  EXPECT_EQ(server_.seen().at(0).path, "/api/v1/render");
}

TEST_F(EmitArtifactTest, CacheBelongsToTheCallingThread) {
  use("/render");
  ASSERT_TRUE(tools::run_emit_artifact(nlohmann::json{{"id", "main-1"}}));
  std::vector<nlohmann::json> other_thread_records;
  // The lambda fills other_thread_records by reference, and reading it only after join() is what
  // avoids a race. "main-1" stays cached meanwhile: the other thread's drain returns its own
  // record alone, and the later drain here gives main-1 and main-2 in call order.
  std::thread other([&] {
    EXPECT_TRUE(tools::run_emit_artifact(nlohmann::json{{"id", "other"}}));
    other_thread_records = tools::drain_emit_artifact_cache();
  });
  other.join();
  ASSERT_TRUE(tools::run_emit_artifact(nlohmann::json{{"id", "main-2"}}));

  ASSERT_EQ(other_thread_records.size(), 1u);
  EXPECT_EQ(other_thread_records[0]["id"], "other");
  const auto mine = tools::drain_emit_artifact_cache();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["id"], "main-1");
  EXPECT_EQ(mine[1]["id"], "main-2");

  ASSERT_TRUE(tools::run_emit_artifact(nlohmann::json{{"id", "dropped"}}));
  tools::clear_emit_artifact_cache();
  EXPECT_TRUE(tools::drain_emit_artifact_cache().empty());
}

}  // namespace
