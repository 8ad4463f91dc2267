// The workspace browser over real HTTP. Its root is where the process runs
// (or the jail's first root, which is the same place), so each test works in
// a directory of its own below it.

#include <sys/stat.h>

#include <cctype>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "server_fixture.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class WorkspaceBrowser : public server_test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    name_ = "ws-browser-" + home_.filename().string();
    dir_ = fs::current_path() / name_;
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ServerFixture::TearDown();
  }
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((dir_ / rel).parent_path());
    ASSERT_TRUE(support::write_file_atomic(dir_ / rel, content));
  }
  httplib::Result get(const std::string& route, const std::string& path, const httplib::Headers& headers = {}) {
    auto c = client();
    std::string query;
    for (unsigned char ch : path) {
      if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '-' || ch == '_') {
        query += static_cast<char>(ch);
      } else {
        query += fmt::format("%{:02X}", ch);
      }
    }
    return c.Get(route + "?path=" + query, headers);
  }

  std::string name_;
  fs::path dir_;
};

TEST_F(WorkspaceBrowser, ListsVisibleEntriesDirectoriesFirstInCaseBlindOrder) {
  start();
  put(".env", "SECRET=1");
  put("node_modules/x.js", "");
  put("src/main.cpp", "int main() {}");
  put("README.md", "read me");
  put("b.txt", "bee");
  auto listed = get("/workspace/files", name_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  const json body = json::parse(listed->body);
  EXPECT_EQ(body["current"], name_);
  std::vector<std::string> names;
  for (const auto& e : body["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"src", "b.txt", "README.md"}));
  EXPECT_EQ(body["entries"][0]["is_dir"], true);
  EXPECT_EQ(body["entries"][1]["path"], name_ + "/b.txt");
  EXPECT_EQ(body["entries"][1]["size"], 3);

  auto root = get("/workspace/files", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(json::parse(root->body)["current"], "");
}

TEST_F(WorkspaceBrowser, ReadsFilesUpToTheCap) {
  start();
  const struct {
    const char* name;
    std::string content;
    bool truncated;
    std::size_t returned;
  } cases[] = {
      {"exact.bin", std::string(524288, 'a'), false, 524288},
      {"over.bin", std::string(524289, 'a'), true, 524288},
      {"small.txt", "hello", false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, c.content);
    auto got = get("/workspace/file", name_ + "/" + c.name);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200) << got->body.substr(0, 200);
    const json body = json::parse(got->body);
    EXPECT_EQ(body["size"], c.content.size());
    EXPECT_EQ(body["truncated"], c.truncated);
    EXPECT_EQ(body["content"].get<std::string>().size(), c.returned);
  }
  put("bad.txt", std::string("ok\xff"));
  auto bad = get("/workspace/file", name_ + "/bad.txt");
  ASSERT_TRUE(bad);
  EXPECT_EQ(json::parse(bad->body)["content"], "ok\xEF\xBF\xBD");
}

TEST_F(WorkspaceBrowser, RefusesDirectoriesAndNonRegularFilesWithoutBlocking) {
  start();
  put("sub/x.txt", "x");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  for (const char* route : {"/workspace/file", "/workspace/download"}) {
    SCOPED_TRACE(route);
    auto dir = get(route, name_ + "/sub");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->status, 400);
    EXPECT_NE(dir->body.find("is a directory, not a file"), std::string::npos) << dir->body;
    const auto started = std::chrono::steady_clock::now();
    auto pipe = get(route, name_ + "/pipe");
    ASSERT_TRUE(pipe);  // a read of the FIFO would never come back
    EXPECT_EQ(pipe->status, 400) << pipe->body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    auto missing = get(route, name_ + "/nope.txt");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
  }
}

TEST_F(WorkspaceBrowser, DownloadsStreamTheBytesUnderASafeName) {
  start();
  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  put("a\"b.bin", big);
  auto got = get("/workspace/download", name_ + "/a\"b.bin");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got->get_header_value("Content-Disposition"), "attachment; filename=\"a_b.bin\"");
  EXPECT_TRUE(got->body == big);
}

TEST_F(WorkspaceBrowser, HostedModeAsksForAKey) {
  hosted();
  start();
  put("secret.txt", "s");
  for (const char* route : {"/workspace/info", "/workspace/files", "/workspace/file", "/workspace/download"}) {
    SCOPED_TRACE(route);
    auto got = get(route, name_ + "/secret.txt");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 401) << got->body;
  }
}

}  // namespace
