// The workspace browser over real HTTP. Its root is where the process runs
// (or the jail's first root, which is the same place), so each test works in
// a directory of its own below it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "server/workspace_routes.hpp"
#include "server_fixture.hpp"
#include "support/files.hpp"
#include "tools/agent_store.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// These tests send HTTP requests to a running server and check the status, headers and body that
// come back from the workspace routes. The fixture gives each of its tests a directory below the
// process's current folder, which `put` fills and `get` queries with the path percent-encoded.
// Tests of hosted mode call `hosted()` before they build options and start the server, then send a
// user's key as a bearer token. Tests that need exact query bytes use the client directly, since
// `get` would encode them again. The last test starts no server and calls the descriptor check
// itself.
class WorkspaceBrowser : public server_test::ServerFixture {
 protected:
  // The base set-up runs first because the directory's name is built from `home_`.
  void SetUp() override {
    ServerFixture::SetUp();
    name_ = "ws-browser-" + home_.filename().string();
    dir_ = fs::current_path() / name_;
    fs::create_directories(dir_);
  }
  // The `error_code` overload keeps a failed removal from throwing. `remove_all` deletes symbolic
  // links themselves and not what they point to, so the links that tests leave here do not carry
  // the removal outside.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ServerFixture::TearDown();
  }
  // Creates missing parents, so `put("sub/x.txt", ...)` also makes `sub`. A failed assertion
  // returns from this helper only; the calling test carries on with the failure recorded.
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories((dir_ / rel).parent_path());
    ASSERT_TRUE(support::write_file_atomic(dir_ / rel, content));
  }
  // Keeps letters, digits and `/ . - _` and writes every other byte as `%` and two hex digits, so
  // `a"b.bin` is sent as `a%22b.bin`. A `%` becomes `%25`, which means a path that is already
  // encoded arrives as its literal text and is not decoded to what it spells.
  httplib::Result get(const std::string& route, const std::string& path, const httplib::Headers& headers = {}) {
    auto c = client();
    std::string query;
    // The loop variable is unsigned because `std::isalnum` is undefined for negative values, and
    // because a byte such as 0xFF must format as `FF` and not as a negative number.
    for (unsigned char ch : path) {
      if (std::isalnum(ch) || ch == '/' || ch == '.' || ch == '-' || ch == '_') {
        query += static_cast<char>(ch);
      } else {
        query += fmt::format("%{:02X}", ch);
      }
    }
    return c.Get(route + "?path=" + query, headers);
  }

  // The same directory in two forms: `name_` is relative to the folder a local server browses and
  // starts the request paths, while `dir_` is absolute and serves the test's own file calls.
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
  // `.env` and `node_modules` are left out. `src` leads as the only directory, and `b.txt`
  // precedes `README.md` because case is ignored; in byte order the capital R (0x52) would come
  // before b (0x62).
  EXPECT_EQ(names, (std::vector<std::string>{"src", "b.txt", "README.md"}));
  EXPECT_EQ(body["entries"][0]["is_dir"], true);
  EXPECT_EQ(body["entries"][1]["path"], name_ + "/b.txt");
  EXPECT_EQ(body["entries"][1]["size"], 3);

  // The root is reported as an empty `current`, not as `/`, in keeping with entry paths that carry
  // no leading slash.
  auto root = get("/workspace/files", "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(json::parse(root->body)["current"], "");
}

// The cap is 524288 bytes, or 512 * 1024. A file of exactly that size is whole, and one byte more
// sets `truncated` and returns the first 524288 bytes' worth, while `size` still reports the full
// 524289.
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
  // The byte 0xFF never occurs in valid UTF-8, and a JSON body must be valid UTF-8 to parse. It
  // comes back as U+FFFD, the replacement character, whose UTF-8 form is EF BF BD.
  put("bad.txt", std::string("ok\xff"));
  auto bad = get("/workspace/file", name_ + "/bad.txt");
  ASSERT_TRUE(bad);
  EXPECT_EQ(json::parse(bad->body)["content"], "ok\xEF\xBF\xBD");
}

// Every control character, quote and backslash comes back as written, each
// escaped as JSON writes it shortest.
TEST_F(WorkspaceBrowser, ReadsControlCharactersBackAsWritten) {
  start();
  std::string every;
  for (int c = 0; c < 0x20; ++c) every += static_cast<char>(c);
  // Adds the quote, the backslash, DEL (0x7F) and the slash after the 32 control characters. The
  // last two need no escape in JSON and are expected raw in the body.
  every += "\"\\\x7f/";
  put("controls.bin", every);
  auto got = get("/workspace/file", name_ + "/controls.bin");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(json::parse(got->body)["content"], every);
  EXPECT_NE(got->body.find(R"(\u0000\u0001)"), std::string::npos) << got->body;
  EXPECT_NE(got->body.find(R"(\b\t\n\u000b\f\r)"), std::string::npos) << got->body;
  EXPECT_NE(got->body.find(R"(\u001f\"\\)" "\x7f/"), std::string::npos) << got->body;
}

// Both routes must answer alike: 400 for something that exists but is not a regular file, and 404
// for a name that does not exist.
TEST_F(WorkspaceBrowser, RefusesDirectoriesAndNonRegularFilesWithoutBlocking) {
  start();
  put("sub/x.txt", "x");
  // Opening a FIFO for reading normally waits until a writer opens it, and this test has no
  // writer. A handler that opened it in the ordinary way would hang, which is what the two-second
  // bound below detects.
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
  // Since 7 is odd, `i * 7` runs through all 256 byte values before repeating, so the file holds
  // NULs and bytes that are not valid UTF-8. A download that treated the content as text would
  // alter it.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  put("a\"b.bin", big);
  auto got = get("/workspace/download", name_ + "/a\"b.bin");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Type"), "application/octet-stream");
  // A raw quote would end the quoted `filename` parameter early, so it is replaced with an
  // underscore in the header while the request still names the real file.
  EXPECT_EQ(got->get_header_value("Content-Disposition"), "attachment; filename=\"a_b.bin\"");
  // The comparison sits inside `EXPECT_TRUE` so that a mismatch does not print 300 KB of binary
  // data.
  EXPECT_TRUE(got->body == big);
}

// The requests carry no Authorization header, and the path names a file that exists, so the
// expected 401 comes from the absent key and not from a failed lookup.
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

// Hosted mode, the server started in a folder that holds its configuration
// home: two tenants, and B tries every way out of its own workspace.
TEST_F(WorkspaceBrowser, AHostedTenantReachesItsOwnWorkspaceOnly) {
  hosted();
  auto o = options();
  // The configuration home is placed below the folder the process runs in. A path resolved against
  // that folder instead of the tenant's workspace would therefore reach the key files and the
  // other tenant's notes.
  o.config_home = dir_ / ".tarvik";
  start(o);
  auto& store = server_->state().store();
  // Of the pair returned for a user, `first` names the user's folder under `workspaces` and
  // `second` is the key sent as the bearer token.
  auto a = store.create_user("alice");
  auto b = store.create_user("bob");
  ASSERT_TRUE(a && b);
  const fs::path home = o.config_home;
  const fs::path a_space = home / "workspaces" / a->first;
  const fs::path b_space = home / "workspaces" / b->first;
  fs::create_directories(a_space);
  fs::create_directories(b_space / "docs");
  ASSERT_TRUE(support::write_file_atomic(home / "secret.key", "SERVER-KEY-MATERIAL"));
  ASSERT_TRUE(support::write_file_atomic(home / ".env", "TARVIK_API_KEY=SERVER-ENV-KEY"));
  ASSERT_TRUE(support::write_file_atomic(a_space / "notes.txt", "ALICE-PRIVATE"));
  ASSERT_TRUE(support::write_file_atomic(b_space / "docs" / "mine.txt", "bob's own"));
  put("loose.txt", "SERVER-FOLDER-FILE");
  // These two links sit inside B's own workspace, so their names pass a check of the path text
  // alone. Only a check of where they lead can refuse them.
  fs::create_directory_symlink(a_space, b_space / "to-alice");
  fs::create_symlink(home / "secret.key", b_space / "key-link");
  const httplib::Headers as_b = {{"Authorization", "Bearer " + b->second}};

  // Raw query texts, so encoded forms reach the server as written.
  const std::string cases[] = {
      ".tarvik/secret.key",
      name_ + "/.tarvik/secret.key",
      name_ + "/loose.txt",
      "../../secret.key",
      "../../.env",
      "../" + a->first + "/notes.txt",
      "%2e%2e/%2e%2e/secret.key",
      "..%2F..%2Fsecret.key",
      "docs/../../" + a->first + "/notes.txt",
      (home / "secret.key").string(),
      (a_space / "notes.txt").string(),
      (dir_ / "loose.txt").string(),
      "to-alice/notes.txt",
      "key-link",
      "/etc/passwd",
  };
  // The client is used directly because `get` would turn `%2e` into `%252e`, and the server would
  // then look for a file with that literal name.
  auto c = client();
  for (const auto& path : cases) {
    for (const char* route : {"/workspace/file", "/workspace/download"}) {
      SCOPED_TRACE(std::string(route) + "?path=" + path);
      auto got = c.Get(std::string(route) + "?path=" + path, as_b);
      ASSERT_TRUE(got);
      // Either status counts as a refusal. The body is searched as well, because an error text
      // could itself carry content from the file.
      EXPECT_TRUE(got->status == 403 || got->status == 404) << got->status << " " << got->body;
      for (const char* secret : {"SERVER-KEY-MATERIAL", "SERVER-ENV-KEY", "ALICE-PRIVATE", "SERVER-FOLDER-FILE"}) {
        EXPECT_EQ(got->body.find(secret), std::string::npos);
      }
    }
  }
  for (const std::string& path : std::vector<std::string>{"..", "../" + a->first, "to-alice", home.string(), "%2e%2e"}) {
    SCOPED_TRACE("/workspace/files?path=" + path);
    auto got = c.Get("/workspace/files?path=" + path, as_b);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->status == 403 || got->status == 404) << got->status << " " << got->body;
  }

  // B's own workspace is B's to browse, and nothing B is told names where
  // the server keeps it.
  auto listed = c.Get("/workspace/files", as_b);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  const json body = json::parse(listed->body);
  std::vector<std::string> names;
  for (const auto& e : body["entries"]) names.push_back(e["name"]);
  // The links are still listed by name even though following them is refused. `to-alice` comes
  // after `key-link`, so a link to a folder is sorted among the non-directories and not beside
  // `docs`.
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "key-link", "to-alice"}));
  EXPECT_EQ(listed->body.find(home.string()), std::string::npos) << listed->body;
  auto own = c.Get("/workspace/file?path=docs/mine.txt", as_b);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->status, 200) << own->body;
  EXPECT_EQ(json::parse(own->body)["content"], "bob's own");
  auto info = c.Get("/workspace/info", as_b);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->body.find(home.string()), std::string::npos) << info->body;
  EXPECT_EQ(info->body.find(dir_.string()), std::string::npos) << info->body;
  // An error reply is checked too, since a message about a directory could easily include its full
  // path on the server.
  auto directory = c.Get("/workspace/file?path=docs", as_b);
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->status, 400);
  EXPECT_EQ(directory->body.find(home.string()), std::string::npos) << directory->body;

  // Alice sees her file where Bob could not.
  auto hers = c.Get("/workspace/download?path=notes.txt", httplib::Headers{{"Authorization", "Bearer " + a->second}});
  ASSERT_TRUE(hers);
  EXPECT_EQ(hers->status, 200);
  EXPECT_EQ(hers->body, "ALICE-PRIVATE");
}

// A tenant's workspace is reached as its turns reach it: beneath the
// tenants' folder held since the start, never through a link at its name.
// `workspaces` put aside for a link to a look-alike, or a tenant's folder
// swapped for a link to another's, leads the browser nowhere else.
TEST_F(WorkspaceBrowser, AHostedTenantIsBrowsedThroughTheHeldFolders) {
  hosted();
  auto o = options();
  o.config_home = dir_ / ".tarvik";
  // The server must start before the folders are swapped, because the test depends on it already
  // holding the real `workspaces` folder.
  start(o);
  auto& store = server_->state().store();
  auto a = store.create_user("alice");
  auto b = store.create_user("bob");
  ASSERT_TRUE(a && b);
  const fs::path home = o.config_home;
  const fs::path workspaces = home / "workspaces";
  ASSERT_TRUE(support::write_file_atomic(workspaces / a->first / "alice.txt", "ALICE-PRIVATE",
                                         {.mode = std::nullopt, .create_parents = true}));
  ASSERT_TRUE(support::write_file_atomic(workspaces / b->first / "bob.txt", "bob's own",
                                         {.mode = std::nullopt, .create_parents = true}));
  // The look-alike has a folder with B's own name, so a server that looked up `workspaces` by path
  // again would find a plausible workspace and list `planted.txt`.
  ASSERT_TRUE(support::write_file_atomic(home / "elsewhere" / b->first / "planted.txt", "PLANTED",
                                         {.mode = std::nullopt, .create_parents = true}));
  const httplib::Headers as_b = {{"Authorization", "Bearer " + b->second}};
  // The cases build on each other and must keep their order: the second works inside
  // `workspaces-held`, which exists only after the first has renamed `workspaces`. The first still
  // serves `bob.txt` from the held folder; the second finds a link at the tenant's name and
  // answers 500.
  const struct {
    const char* name;
    std::function<void()> swap;
    int status;          // of the listing and of the read of bob.txt
    const char* listed;  // the one name listed, when served
  } cases[] = {
      {"the tenants' folder is a link to a look-alike",
       [&] {
         fs::rename(workspaces, home / "workspaces-held");
         fs::create_directory_symlink(home / "elsewhere", workspaces);
       },
       200, "bob.txt"},
      {"the tenant's folder is a link to another tenant's",
       [&] {
         fs::rename(home / "workspaces-held" / b->first, home / "bob-aside");
         fs::create_directory_symlink(home / "workspaces-held" / a->first, home / "workspaces-held" / b->first);
       },
       500, nullptr},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.swap();
    auto listed = c.Get("/workspace/files", as_b);
    auto read = c.Get("/workspace/file?path=bob.txt", as_b);
    auto planted = c.Get("/workspace/file?path=planted.txt", as_b);
    auto hers = c.Get("/workspace/download?path=alice.txt", as_b);
    ASSERT_TRUE(listed && read && planted && hers);
    EXPECT_EQ(listed->status, k.status) << listed->body;
    EXPECT_EQ(read->status, k.status) << read->body;
    if (k.listed) {
      ASSERT_EQ(json::parse(listed->body)["entries"].size(), 1u) << listed->body;
      EXPECT_EQ(json::parse(listed->body)["entries"][0]["name"], k.listed);
    }
    for (const auto* got : {&listed, &read, &planted, &hers}) {
      // The closing quote in two of these strings matches a file name that ends a JSON string, as
      // a listing's entry does. A name followed by other text in a message does not match.
      for (const char* seen : {"PLANTED", "planted.txt\"", "ALICE-PRIVATE", "alice.txt\""}) {
        EXPECT_EQ((*got)->body.find(seen), std::string::npos) << (*got)->body;
      }
      EXPECT_EQ((*got)->body.find(home.string()), std::string::npos) << (*got)->body;
    }
  }
}

// A folder a listing names can be swapped for a link out at any moment, also
// between the check of its path and the listing: whichever way the swaps
// fall, a listing never names what lies outside. Locally "outside" is the
// configuration home; hosted, anything but the tenant's own workspace.
TEST_F(WorkspaceBrowser, AFolderSwappedForALinkOutWhileListedListsNothingOutside) {
  const std::string canary = "outside-canary-7d2b";
  for (const bool is_hosted : {false, true}) {
    SCOPED_TRACE(is_hosted ? "hosted" : "local");
    if (is_hosted) hosted();
    auto o = options();
    // Each pass has its own configuration home, so the hosted server does not start on the files
    // that the local pass left behind.
    o.config_home = dir_ / (is_hosted ? "hosted-home" : "local-home");
    start(o);
    httplib::Headers headers;
    fs::path base = dir_;
    // A local path starts at the folder the process runs in and needs `name_` in front; a hosted
    // path starts at the tenant's workspace, so `docs` alone names the folder.
    std::string query = name_ + "/docs";
    if (is_hosted) {
      auto made = server_->state().store().create_user("bob");
      ASSERT_TRUE(made);
      headers = {{"Authorization", "Bearer " + made->second}};
      base = o.config_home / "workspaces" / made->first;
      query = "docs";
    }
    const fs::path outside = is_hosted ? dir_ / "outside" : o.config_home;
    ASSERT_TRUE(support::write_file_atomic(outside / (canary + ".key"), canary,
                                           {.mode = std::nullopt, .create_parents = true}));
    ASSERT_TRUE(support::write_file_atomic(base / "docs" / "own.txt", "own",
                                           {.mode = std::nullopt, .create_parents = true}));
    fs::create_directory_symlink(outside, base / "other");
    std::atomic<bool> stop{false};
    std::atomic<int> swapped{0};
    std::thread swapper([&] {
      while (!stop.load()) {
        // `RENAME_EXCHANGE` swaps the two names in one atomic step, so `docs` exists at every
        // moment, either as the real folder or as the link out. Two plain renames would leave gaps
        // in which the name is missing and the listing merely fails.
        if (::renameat2(AT_FDCWD, (base / "docs").c_str(), AT_FDCWD, (base / "other").c_str(), RENAME_EXCHANGE) == 0) {
          swapped.fetch_add(1);
        }
      }
    });
    auto c = client();
    for (int i = 0; i < 300; ++i) {
      auto got = c.Get("/workspace/files?path=" + query, headers);
      ASSERT_TRUE(got);
      // The status is left unchecked here because it depends on which side of a swap the request
      // falls. What must hold in either case is that the canary is absent.
      EXPECT_EQ(got->body.find(canary), std::string::npos) << got->body;
      // One leak is enough to fail the test. The loop ends, and the stop and join below still run.
      if (got->body.find(canary) != std::string::npos) break;
    }
    stop = true;
    swapper.join();
    // Without a single successful swap the requests would have met an unchanging folder and shown
    // nothing about the race.
    EXPECT_GT(swapped.load(), 0);
    // With the folder back at its name, it is listed as before.
    if (fs::is_symlink(base / "docs")) {
      // An odd number of swaps leaves the link at `docs`, and one more exchange puts the folder
      // back. The thread has been joined by now, so nothing can move the names again before the
      // final listing.
      ASSERT_EQ(::renameat2(AT_FDCWD, (base / "docs").c_str(), AT_FDCWD, (base / "other").c_str(), RENAME_EXCHANGE), 0);
    }
    auto settled = c.Get("/workspace/files?path=" + query, headers);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->status, 200) << settled->body;
    EXPECT_NE(settled->body.find("own.txt"), std::string::npos) << settled->body;
    // Ends this pass's server before the next pass starts another on the same fixture.
    server_.reset();
  }
}

// A local server browses where it runs, but its configuration home is never
// served, even when it lies inside that folder.
TEST_F(WorkspaceBrowser, TheConfigurationHomeIsNeverServedLocally) {
  auto o = options();
  o.config_home = dir_ / "conf";
  start(o);
  ASSERT_TRUE(support::write_file_atomic(o.config_home / "secret.key", "SERVER-KEY-MATERIAL"));
  put("visible.txt", "fine");
  // The alias is an ordinary name in the served folder that leads into the configuration home, so
  // comparing path text with `conf` would not catch it.
  fs::create_directory_symlink(o.config_home, dir_ / "alias");
  const std::string cases[] = {
      name_ + "/conf/secret.key",
      name_ + "/conf/knowledge.db",
      name_ + "/visible.txt/../conf/secret.key",
      name_ + "/alias/secret.key",
      (o.config_home / "secret.key").string(),
  };
  auto c = client();
  for (const auto& path : cases) {
    for (const char* route : {"/workspace/file", "/workspace/download"}) {
      SCOPED_TRACE(std::string(route) + "?path=" + path);
      auto got = c.Get(std::string(route) + "?path=" + path);
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->status == 403 || got->status == 404) << got->status << " " << got->body;
      EXPECT_EQ(got->body.find("SERVER-KEY-MATERIAL"), std::string::npos);
    }
  }
  // Listing the configuration home must give exactly 403, whether it is named directly, through
  // the link or by absolute path; the file routes above may also answer 404.
  for (const std::string& path : {name_ + "/conf", name_ + "/alias", o.config_home.string()}) {
    SCOPED_TRACE("/workspace/files?path=" + path);
    auto got = c.Get("/workspace/files?path=" + path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 403) << got->body;
  }
  auto listed = get("/workspace/files", name_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  const json listing = json::parse(listed->body);
  std::vector<std::string> names;
  for (const auto& e : listing["entries"]) names.push_back(e["name"]);
  // `conf` is missing from the listing altogether, while `alias` is named but refused when opened.
  EXPECT_EQ(names, (std::vector<std::string>{"alias", "visible.txt"}));
  auto fine = get("/workspace/file", name_ + "/visible.txt");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
}

// The engine's agent store lies two folders above where the server runs;
// the browser serves the folder it was started in, not that one.
TEST_F(WorkspaceBrowser, TheAgentStoreAboveTheFolderIsNotServed) {
  start();
  const fs::path store = tools::agent_store_dir_for(std::nullopt, fs::current_path());
  // Recorded before the write below, which creates the store if it is absent. The clean-up then
  // removes the folder only when this test made it.
  const bool made = !fs::exists(store);
  const fs::path file = store / (name_ + "-agent.json");
  ASSERT_TRUE(support::write_file_atomic(file, "AGENT-STORE-CONTENT", {.mode = std::nullopt, .create_parents = true}));
  const std::string relative = fs::relative(file, fs::current_path()).string();
  // The same file is asked for by absolute path and by a path relative to the server's folder, so
  // both ways of leaving that folder are covered.
  for (const std::string& path : {file.string(), relative}) {
    for (const char* route : {"/workspace/file", "/workspace/download"}) {
      SCOPED_TRACE(std::string(route) + "?path=" + path);
      auto got = get(route, path);
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->status == 403 || got->status == 404) << got->status << " " << got->body;
      EXPECT_EQ(got->body.find("AGENT-STORE-CONTENT"), std::string::npos);
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
  // `fs::remove` deletes a directory only when it is empty, so anything else placed in the store
  // meanwhile is kept.
  if (made) fs::remove(store, ec);
}

// A NUL in the path gives a JSON error, while a repeated `path` gives a plain-text one. The repeat
// is refused even when both values are the same, so neither the first nor the last is picked.
TEST_F(WorkspaceBrowser, QueriesThatCannotNameOneFileAreRefused) {
  start();
  put("x.txt", "the file");
  put("sub/y.txt", "y");
  constexpr const char* kJson = "application/json";
  constexpr const char* kText = "text/plain; charset=utf-8";
  const std::string nul = R"({"error":"invalid path: it holds a NUL byte"})";
  const std::string twice = "Failed to deserialize query string: duplicate field `path`";
  const struct {
    std::string target;
    const char* type;
    std::string body;
  } cases[] = {
      // Cut at the NUL, the name would be x.txt (or the folder sub).
      {"/workspace/file?path=" + name_ + "/x.txt%00.png", kJson, nul},
      {"/workspace/download?path=" + name_ + "/x.txt%00.png", kJson, nul},
      {"/workspace/files?path=" + name_ + "/sub%00/other", kJson, nul},
      {"/workspace/files?path=a&path=b", kText, twice},
      {"/workspace/file?path=" + name_ + "/x.txt&path=" + name_ + "/x.txt", kText, twice},
      {"/workspace/download?path=a&path=b", kText, twice},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto got = c.Get(k.target);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 400);
    EXPECT_EQ(got->get_header_value("Content-Type"), k.type);
    EXPECT_EQ(got->body, k.body);
  }
}

// The check after opening: where an open descriptor leads, read from its
// link; no link to read is no proof, so the file is refused.
TEST(OpenedFileCheck, FollowsTheDescriptorAndFailsClosedWithoutIt) {
  auto made = support::make_private_temp_dir("opened-check");
  ASSERT_TRUE(made);
  // The descriptor's link gives a path with symbolic links resolved. If the temporary directory
  // were reached through a link, the unresolved form would not be a prefix of that path and the
  // comparison would fail.
  const fs::path dir = fs::canonical(*made);
  fs::create_directories(dir / "tenant");
  ASSERT_TRUE(support::write_file_atomic(dir / "tenant" / "f.txt", "f"));
  const int fd = ::open((dir / "tenant" / "f.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const fs::path links = "/proc/self/fd";
  const fs::path missing = dir / "no-proc";
  // A set `tenant` means the file must lie inside that folder; without one it must lie outside
  // `config_home`. In the fifth case `config_home` is `dir` itself, which contains `tenant/f.txt`,
  // so the result is false. `missing` is never created, so no link can be read there, and both
  // modes must then answer false.
  const struct {
    const char* name;
    std::optional<fs::path> tenant;
    fs::path config_home;
    fs::path links;
    bool within;
  } cases[] = {
      {"inside the tenant's workspace", dir / "tenant", "", links, true},
      {"outside the tenant's workspace", dir / "other", "", links, false},
      {"tenant, links unreadable", dir / "tenant", "", missing, false},
      {"local, outside the configuration home", std::nullopt, dir / "home", links, true},
      {"local, inside the configuration home", std::nullopt, dir, links, false},
      {"local, links unreadable", std::nullopt, dir / "home", missing, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(server::opened_file_within(fd, k.tenant, k.config_home, k.links), k.within);
  }
  ::close(fd);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
