// The hosted skill catalogue, matching and uploads over real HTTP, and the
// rules under them (names, archive paths, front matter, scores).

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "discovery/definition_folder.hpp"
#include "gateway/gateway.hpp"
#include "server/skill_catalog.hpp"
#include "server/skill_ranking.hpp"
#include "server/skill_upload.hpp"
#include "server_fixture.hpp"
#include "store/server_store.hpp"
#include "support/files.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// ---- archives made for the tests ----

struct ZipEntry {
  // Lets a test write `{name, content}` and add the folder flag or the mode just where it matters.
  ZipEntry(std::string name, std::string content, bool dir = false, std::optional<std::uint32_t> unix_mode = {})
      : name(std::move(name)), content(std::move(content)), dir(dir), unix_mode(unix_mode) {}
  std::string name;
  std::string content;
  bool dir = false;
  // The full Unix mode with its file type bits, e.g. 0120777 for a symlink. When empty, the
  // attributes libzip sets by itself are left alone.
  std::optional<std::uint32_t> unix_mode;
};

// Builds a real archive at `file` with libzip and returns its bytes. Entry names go in exactly as
// given, `../x` and `/etc/x` included, so tests can make archives the server has to refuse. When
// the archive cannot be opened the test is marked failed and an empty string comes back.
std::string make_zip(const fs::path& file, const std::vector<ZipEntry>& entries) {
  int error = 0;
  // ZIP_TRUNCATE drops whatever archive was at this path, so one test can call this repeatedly
  // with the same file.
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr) << error;
  if (!archive) return {};
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (entry.dir) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 tells libzip not to free the buffer. libzip reads it when the archive is
      // closed, so `entries` must stay alive and unchanged until zip_close() returns.
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    if (entry.unix_mode) {
      // ZIP keeps the Unix mode in the upper 16 bits of the external attributes: 0120777 is 0xA1FF
      // and is stored as 0xA1FF0000.
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       *entry.unix_mode << 16);
    }
  }
  // The archive is written out here, not when entries are added, so reading the file has to come
  // after this.
  EXPECT_EQ(zip_close(archive), 0);
  auto bytes = support::read_file(file);
  EXPECT_TRUE(bytes && *bytes);
  return bytes && *bytes ? **bytes : std::string();
}

// Rewrites every declared uncompressed size equal to `from` (local headers
// and central directory) to `to`: an archive that lies about what it holds.
std::string lie_about_sizes(std::string zip, std::uint32_t from, std::uint32_t to) {
  // Visits each header that starts with `signature` and looks at the four bytes `offset` past its
  // start. memcpy is used because the field may be unaligned. Sizes other than `from` stay true,
  // so an entry such as SKILL.md still declares what it holds. The value is compared in host byte
  // order, which fits ZIP's fields on a little-endian machine.
  const auto patch = [&](std::string_view signature, std::size_t offset) {
    for (auto at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
      std::uint32_t value = 0;
      std::memcpy(&value, zip.data() + at + offset, 4);
      if (value == from) std::memcpy(zip.data() + at + offset, &to, 4);
    }
  };
  // In a local header the uncompressed size lies 22 bytes after the signature, in a central
  // directory record 24. Both are changed so that the two places agree on the false size.
  patch(std::string_view("PK\x03\x04", 4), 22);
  patch(std::string_view("PK\x01\x02", 4), 24);
  return zip;
}

// The values are put in unquoted, so a test about quoting or odd front matter spells out its own
// text instead.
std::string skill_md(const std::string& name, const std::string& description = "", const std::string& body = "Do it.") {
  return fmt::format("---\nname: {}\ndescription: {}\n---\n{}\n", name, description, body);
}

// The extra pair of braces makes `content` an array with one text object in it. The result is one
// entry for the `replies` list that with_gateway() scripts.
json text_reply(const std::string& text) { return json{{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", text}}}}}; }

// Gives each test a managed folder and a workspace under the fixture's home. Tests lay out skill
// files with write(), call start(), and then talk to the server over HTTP. Whether files are
// written before or after start() matters in hosted mode, where the managed folder is read at
// startup.
class HostedSkills : public server_test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    managed_ = home_ / "managed";
    workspace_ = home_ / "ws";
    fs::create_directories(managed_);
    fs::create_directories(workspace_);
    // With TARVIK_OWNER_TENANT unset uploads become private versions under the user's folder. With
    // it set they go to the shared folder and other users are refused, which
    // RefusedSharedUploadKeepsTheEarlierCopy turns on for itself.
    env_.set("TARVIK_MANAGED_CONFIG", managed_.string()).unset("TARVIK_OWNER_TENANT");
  }

  // A failed ASSERT in here returns from this helper and not from the test, which goes on with the
  // failure recorded.
  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(support::write_file_atomic(file, text));
  }

  // The path is not escaped, so it must hold nothing that a query string reads specially, such as
  // `&` or `#`.
  std::string cwd_query() const { return "cwd=" + workspace_.string(); }

  // A wrong status is recorded as a failure but the body is still returned. With no answer the
  // result is null, and a body that is not JSON gives a discarded value instead of an exception,
  // so later lookups are what fail.
  json get_json(const std::string& path, int expected_status = 200, const httplib::Headers& headers = {}) {
    auto c = client();
    auto res = c.Get(path, headers);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, expected_status) << res->body;
    return json::parse(res->body, nullptr, false);
  }

  // The name goes into the URL as it stands. Callers therefore pass percent escapes for odd
  // characters, and may append a query, as in `tool?cwd=...`.
  httplib::Result upload(const std::string& name, httplib::MultipartFormDataItems items,
                         const httplib::Headers& headers = {}) {
    auto c = client();
    return c.Put("/v1/skills/" + name, headers, items);
  }
  httplib::Result upload_md(const std::string& name, const std::string& text, const httplib::Headers& headers = {}) {
    return upload(name, {{"skill_md", text, "SKILL.md", "text/markdown"}}, headers);
  }
  httplib::Result upload_zip(const std::string& name, const std::string& zip) {
    return upload(name, {{"bundle", zip, "bundle.zip", "application/zip"}});
  }
  httplib::Result upload_zip_as(const std::string& name, const std::string& zip, const httplib::Headers& headers) {
    return upload(name, {{"bundle", zip, "bundle.zip", "application/zip"}}, headers);
  }

  // Posts the query and also keeps the raw answer in `last_body_`, since some tests check how a
  // score is spelled on the wire and not just its value.
  json match(const json& body) {
    auto c = client();
    auto res = c.Post("/v1/skills/match", body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    last_body_ = res ? res->body : "";
    return res ? json::parse(res->body) : json();
  }

  // Every regular file under the skill storage, staging folders included.
  std::vector<std::string> stored_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path root = home_ / "server-skills";
    // The folder does not exist until something has been stored, so a missing root means no files
    // and not a failure.
    if (!fs::exists(root)) return out;
    // `increment(ec)` ends the walk on an error where `++` would throw, which matters if a folder
    // disappears during the walk.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
    }
    // Directory order is unspecified. Sorting lets tests compare the result with a fixed list or
    // with an earlier snapshot.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Lies outside `server-skills`, so the archive itself does not show up in stored_files().
  fs::path zip_path() const { return home_ / "test-bundle.zip"; }

  fs::path managed_;
  fs::path workspace_;
  // The raw text of the latest match() answer, overwritten by each call.
  std::string last_body_;
};

// ---- the catalogue ----

TEST_F(HostedSkills, EarlierRootsShadowLaterOnesAndViewAllShowsThem) {
  // Three names are each given in two roots. The winners show the order: the managed folder before
  // the workspace, `.ardent/skills` before `.tarvik/skills`, and `.tarvik/user-skills` before
  // `.tarvik/skills`.
  write(managed_ / "skills" / "deploy" / "SKILL.md", skill_md("deploy", "managed deploy"));
  // Spelled `Deploy` on purpose: shadowing compares normalised names, so a difference in case does
  // not make it another skill.
  write(workspace_ / ".tarvik" / "skills" / "deploy" / "SKILL.md", skill_md("Deploy", "workspace deploy"));
  write(workspace_ / ".ardent" / "skills" / "lint" / "SKILL.md", skill_md("lint", "ardent lint"));
  write(workspace_ / ".tarvik" / "skills" / "lint" / "SKILL.md", skill_md("lint", "tarvik lint"));
  write(workspace_ / ".tarvik" / "user-skills" / "fmt" / "SKILL.md", skill_md("fmt", "user-skills fmt"));
  write(workspace_ / ".tarvik" / "skills" / "fmt" / "SKILL.md", skill_md("fmt", "skills fmt"));
  start();

  // Lists descriptions instead of names, because the two copies of a skill share a name and could
  // not be told apart.
  const auto names_of = [](const json& listing) {
    std::vector<std::string> out;
    for (const auto& s : listing["skills"]) {
      out.push_back(s["description"].get<std::string>() + (s["is_shadowed"].get<bool>() ? " (shadowed)" : ""));
    }
    return out;
  };
  const std::vector<std::string> effective{"managed deploy", "ardent lint", "user-skills fmt"};
  EXPECT_EQ(names_of(get_json("/v1/skills?" + cwd_query())), effective);
  // `alll` and `al` are near misses. A view that is not exactly `all`, case aside, falls back to
  // the effective list without an error.
  EXPECT_EQ(names_of(get_json("/v1/skills?view=alll&" + cwd_query())), effective);
  EXPECT_EQ(names_of(get_json("/v1/skills?view=al&" + cwd_query())), effective);
  // Listing order within one root follows the directory, so compare sets
  // of the workspace's later roots but the exact shadow flags.
  for (const std::string view : {"ALL", "all", "All"}) {
    auto listed = names_of(get_json("/v1/skills?view=" + view + "&" + cwd_query()));
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected{"ardent lint", "managed deploy", "skills fmt (shadowed)",
                                      "tarvik lint (shadowed)", "user-skills fmt", "workspace deploy (shadowed)"};
    EXPECT_EQ(listed, expected) << view;
  }
}

// A local server's caller may name the folder relative to the server's own.
TEST_F(HostedSkills, ALocalCatalogueTakesARelativeFolderFromTheServersOwn) {
  write(workspace_ / ".tarvik" / "skills" / "rel" / "SKILL.md", skill_md("rel", "found through a relative folder"));
  start();
  // The server runs inside the test process, so both share one current folder and a path relative
  // to it means the same to each.
  const fs::path relative = fs::relative(workspace_, fs::current_path());
  ASSERT_TRUE(!relative.empty() && relative.is_relative());
  const json listing = get_json("/v1/skills?cwd=" + relative.string());
  ASSERT_EQ(listing["skills"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["skills"][0]["description"], "found through a relative folder");
}

TEST_F(HostedSkills, ListingCarriesScopeVersionKindAndEveryKey) {
  // A command is a single Markdown file with no name in its front matter, so the `hello` expected
  // below comes from the file name.
  write(managed_ / "commands" / "hello.md", "---\ndescription: say hello\n---\nHello!\n");
  write(workspace_ / ".tarvik" / "skills" / "pdf" / "SKILL.md",
        "---\nname: pdf\ndescription: PDF things\nallowed-tools: Read\npaths:\n  - \"*.pdf\"\n---\nRead it.\n");
  // Placed on disk by hand with no manifest beside it, which is why its version is reported as
  // `filesystem` and not as an upload's `v...` number.
  write(home_ / "server-skills" / "shared" / "report" / "SKILL.md", skill_md("report", "shared report"));
  start();

  auto listing = get_json("/v1/skills?" + cwd_query());
  ASSERT_EQ(listing["skills"].size(), 3u) << listing.dump();
  // Entries can be picked by position because the roots are listed in order: managed first, then
  // the workspace, then the shared folder.
  const auto& command = listing["skills"][0];
  EXPECT_EQ(command["name"], "hello");
  EXPECT_EQ(command["kind"], "command");
  EXPECT_EQ(command["scope"], "managed");
  EXPECT_EQ(command["version"], "filesystem");
  const auto& pdf = listing["skills"][1];
  // The key order on the wire is checked on the raw text below.
  EXPECT_EQ(pdf["scope"], "project");
  EXPECT_EQ(pdf["version"], "workspace");
  EXPECT_EQ(pdf["allowed_tools"], "Read");
  EXPECT_EQ(pdf["paths"], json::array({"*.pdf"}));
  EXPECT_TRUE(pdf["model"].is_null());
  EXPECT_EQ(listing["skills"][2]["scope"], "server_shared");
  EXPECT_EQ(listing["skills"][2]["version"], "filesystem");

  auto c = client();
  // Parsing into nlohmann::json sorts the keys, so the order of keys can be checked on the raw
  // text alone. The first search stops at `"source":` because the value after it depends on the
  // test's temporary folder.
  auto raw = c.Get("/v1/skills?" + cwd_query());
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->body.find(R"({"name":"pdf","description":"PDF things","scope":"project","kind":"skill","source":)"),
            std::string::npos)
      << raw->body;
  EXPECT_NE(raw->body.find(R"("paths":["*.pdf"],"version":"workspace","is_shadowed":false})"), std::string::npos);

  auto detail = get_json("/v1/skills/hello?" + cwd_query());
  // A command has no folder of its own to report, unlike a skill such as `pdf`.
  EXPECT_TRUE(detail["skill_dir"].is_null());
  EXPECT_EQ(detail["prompt_template"], "Hello!");
}

TEST_F(HostedSkills, DetailFindsNormalisedNamesAndRepeatsUnknownNamesAsSent) {
  write(workspace_ / ".tarvik" / "skills" / "deploy" / "SKILL.md", skill_md("deploy", "ship it"));
  start();
  // `%24Deploy` decodes to `$Deploy`, which normalises to `deploy`. The lookup therefore accepts
  // the forms a user types, while the answer carries the skill's own name.
  auto found = get_json("/v1/skills/%24Deploy?" + cwd_query());
  EXPECT_EQ(found["name"], "deploy");
  EXPECT_EQ(found["description"], "ship it");
  EXPECT_EQ(found["skill_dir"], (workspace_ / ".tarvik" / "skills" / "deploy").string());
  // The error repeats the name with its space and capitals, not the normalised form the lookup
  // used.
  auto missing = get_json("/v1/skills/No%20Such?" + cwd_query(), 404);
  EXPECT_EQ(missing["error"], "skill `No Such` not found");
  // A cwd that is a file or blank leaves the workspace out, silently.
  write(home_ / "plain.txt", "x");
  get_json("/v1/skills/deploy?cwd=" + (home_ / "plain.txt").string(), 404);
  get_json("/v1/skills/deploy?cwd=%20%20", 404);
}

TEST_F(HostedSkills, PrivateUploadWinsForItsOwnerAndOthersSeeTheSharedCopy) {
  start();
  // Written after start() and still found, so a local server looks at the shared folder when a
  // request comes and not once at startup.
  write(home_ / "server-skills" / "shared" / "tool" / "SKILL.md", skill_md("tool", "shared tool"));
  // This asserts just that an answer arrived. The status is covered by the lookup that follows,
  // which could not show alice's copy if the upload had been refused.
  ASSERT_TRUE(upload_md("tool", skill_md("tool", "alice's tool"), {{"x-tenant-id", "alice"}}));
  auto alice = get_json("/v1/skills/tool", 200, {{"x-tenant-id", "alice"}});
  EXPECT_EQ(alice["description"], "alice's tool");
  EXPECT_EQ(alice["scope"], "user_private");
  auto bob = get_json("/v1/skills/tool", 200, {{"x-tenant-id", "bob"}});
  EXPECT_EQ(bob["description"], "shared tool");
  EXPECT_EQ(bob["scope"], "server_shared");

  // A user's uploads are listed by folder name, whatever order the disk
  // keeps them in.
  for (const std::string name : {"zeta", "mid", "alpha"}) {
    ASSERT_TRUE(upload_md(name, skill_md(name), {{"x-tenant-id", "alice"}}));
  }
  // The full view has `tool` twice, the private copy ahead of the shared one. That order is what
  // makes the private copy win for its owner.
  std::vector<std::string> listed;
  const json listing = get_json("/v1/skills?view=all", 200, {{"x-tenant-id", "alice"}});
  for (const auto& skill : listing["skills"]) {
    listed.push_back(skill["name"].get<std::string>() + "/" + skill["scope"].get<std::string>());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"alpha/user_private", "mid/user_private", "tool/user_private",
                                              "zeta/user_private", "tool/server_shared"}));
}

TEST_F(HostedSkills, BrokenManifestFailsEveryCatalogueCallWithTheReadersText) {
  // `updated_at` is left out. The folder is `owner` because that is the user a local request
  // without an `x-tenant-id` header acts for.
  write(home_ / "server-skills" / "users" / "owner" / "x" / "manifest.json",
        R"({"name":"x","active_version":"v1"})");
  start();
  auto listing = get_json("/v1/skills", 500);
  EXPECT_NE(listing["error"].get<std::string>().find("missing field `updated_at`"), std::string::npos)
      << listing.dump();
  // The lookup by name fails as the listing does. A broken manifest is reported as a 500 and not
  // treated as a skill that is missing.
  get_json("/v1/skills/x", 500);
}

TEST(HostedSkillCatalog, NormalizesNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Deploy ", "deploy"}, {"/deploy", "deploy"}, {"$deploy", "deploy"}, {"$/x", "/x"},
      {"//$$My-Skill", "my-skill"}, {"\u00a0\u00c9t\u00e9", "\u00c9t\u00e9"},
  };
  for (const auto& [raw, normal] : cases) EXPECT_EQ(server::normalize_skill_name(raw), normal) << raw;
}

TEST(HostedSkillCatalog, UserFoldersNeverLeaveTheUsersFolder) {
  // The explicit length keeps the NUL byte inside the last id. Built from the plain literal it
  // would be just `a`, which is a valid id.
  const std::vector<std::string> ids{"", ".", "..", "a/b", "..\\x", std::string("a\0b", 3)};
  for (const auto& id : ids) {
    EXPECT_FALSE(server::user_skills_dir("/home/srv", id)) << id;
  }
  auto ok = server::user_skills_dir("/home/srv", "alice");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, fs::path("/home/srv/server-skills/users/alice"));
}

TEST(HostedSkillCatalog, ManifestIsWrittenPrettyWithoutFinalNewline) {
  const std::string text = server::hosted_skill_manifest_json({"my-skill", "v12", 34});
  // The text is compared whole, so a change in indentation, key order or a final newline shows
  // here.
  EXPECT_EQ(text, "{\n  \"name\": \"my-skill\",\n  \"active_version\": \"v12\",\n  \"updated_at\": 34\n}");
  auto back = server::parse_hosted_skill_manifest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->active_version, "v12");
}

// ---- ranking ----

TEST(HostedSkillRanking, TokensAndOverlap) {
  EXPECT_EQ(server::match_tokens("PDF-tools/v2 \u00e9x_y"), (std::vector<std::string>{"pdf", "tools", "v2", "x", "y"}));
  // One shared token, `b`, against a larger side of three gives 1/3. Repeating `a` brings no
  // credit.
  EXPECT_DOUBLE_EQ(server::overlap_score({"a", "a", "b"}, {"b", "c", "d"}), 1.0 / 3.0);
  EXPECT_EQ(server::overlap_score({}, {"a"}), 0.0);
}

TEST(HostedSkillRanking, RerankRepliesAreReadAsAWholeArrayOrOneLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(server::parse_reranked_names(R"(["b","a"])"), (V{"b", "a"}));
  // Each line is tried by itself after its indentation and carriage return are trimmed, so an
  // array on one line is found amid prose.
  EXPECT_EQ(server::parse_reranked_names("Sure, here you go:\r\n  [\"b\", \"a\"]\r\nHope it helps."), (V{"b", "a"}));
  // Neither the whole text nor one of its lines is an array of names here, so nothing is read. An
  // empty result is the signal to keep the heuristic order.
  EXPECT_EQ(server::parse_reranked_names("Here:\n[\n\"b\",\n\"a\"\n]\n"), V{});
  EXPECT_EQ(server::parse_reranked_names("no array"), V{});
  EXPECT_EQ(server::parse_reranked_names("[1, 2]"), V{});
}

TEST(HostedSkillRanking, RerankPromptLayout) {
  // The first score lies just above 0.425, so with two decimals the prompt shows 0.43.
  const std::vector<server::HostedSkillMatch> shortlist{{"a", 0.42500000000000004, "why a", "project", false},
                                                        {"b", 1.0, "why b", "managed", false}};
  EXPECT_EQ(server::build_rerank_prompt("find it", shortlist),
            "User query:\nfind it\n\nShortlisted skills:\n- a | heuristic_score=0.43 | reason=why a\n"
            "- b | heuristic_score=1.00 | reason=why b\n\nReturn a JSON array of the shortlisted skill names in "
            "descending relevance.");
}

TEST(HostedSkillRanking, MarkingSelectionFlagsMatchesOrBuildsThem) {
  server::HostedSkillCatalogEntry a;
  a.definition.name = "Alpha";
  a.scope = server::HostedSkillScope::Project;
  server::HostedSkillCatalogEntry b;
  b.definition.name = "beta";
  // With no matches to flag, one is built for each selected skill, in the order given and with the
  // full score of 1.0.
  auto built = server::mark_selected_matches({}, {a, b});
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0].name, "Alpha");
  EXPECT_EQ(built[0].score, 1.0);
  EXPECT_EQ(built[0].reason, "direct skill selection");
  EXPECT_EQ(built[0].scope, "project");
  EXPECT_TRUE(built[1].selected);
  // Existing matches keep their score and reason, and just the flag is set again. `alpha` meets
  // the entry `Alpha` regardless of case, and `gamma`, which came in as selected, loses the flag
  // because it is not in the selection.
  auto flagged = server::mark_selected_matches({{"alpha", 0.5, "r", "project", false}, {"gamma", 0.4, "r", "project", true}}, {a});
  ASSERT_EQ(flagged.size(), 2u);
  EXPECT_TRUE(flagged[0].selected);
  EXPECT_FALSE(flagged[1].selected);
}

TEST_F(HostedSkills, MatchScoresFollowTheFixedFormula) {
  write(workspace_ / ".tarvik" / "skills" / "pdf-tools" / "SKILL.md", skill_md("pdf-tools", "Work with documents"));
  write(workspace_ / ".tarvik" / "skills" / "deploy" / "SKILL.md", skill_md("deploy", "Ship the app"));
  start();

  auto pdf = match({{"query", "pdf"}, {"cwd", workspace_.string()}});
  ASSERT_EQ(pdf["matches"].size(), 1u) << pdf.dump();
  // One of the two name tokens matches: 0.55 * 1/2 = 0.275. The query also stands whole inside the
  // name, which adds 0.15 and makes 0.425. The test reads the raw text to pin the double exactly
  // as it is printed.
  EXPECT_NE(last_body_.find(R"("score":0.42500000000000004)"), std::string::npos) << last_body_;
  EXPECT_EQ(pdf["matches"][0]["reason"], "matched skill name tokens (50%)");
  EXPECT_EQ(pdf["matches"][0]["scope"], "project");
  EXPECT_EQ(pdf["matches"][0]["selected"], false);

  // The three spellings normalise to the same name, so each is an exact match.
  for (const std::string query : {"Deploy", "/deploy", "$deploy"}) {
    auto exact = match({{"query", query}, {"cwd", workspace_.string()}});
    ASSERT_FALSE(exact["matches"].empty()) << query;
    EXPECT_EQ(exact["matches"][0]["name"], "deploy");
    EXPECT_EQ(exact["matches"][0]["reason"], "exact skill name match");
    // The score is sent as `1.0`, with its fraction, and not as the integer `1`.
    EXPECT_NE(last_body_.find(R"("score":1.0,)"), std::string::npos) << last_body_;
  }

  // The whole query is not inside the name: no bonus.
  auto longer = match({{"query", "pdf tools report"}, {"cwd", workspace_.string()}});
  ASSERT_EQ(longer["matches"].size(), 1u);
  // Two shared tokens over the query's three, the larger side, weighted by 0.55. In the first
  // query the name was the larger side, with two tokens against one.
  EXPECT_DOUBLE_EQ(longer["matches"][0]["score"].get<double>(), 0.55 * (2.0 / 3.0));
  EXPECT_EQ(longer["matches"][0]["reason"], "matched skill name tokens (67%)");

  // With no token in common a skill is left out altogether, instead of being listed with a score
  // of 0.
  EXPECT_TRUE(match({{"query", "nothing alike"}, {"cwd", workspace_.string()}})["matches"].empty());
}

TEST_F(HostedSkills, MatchTiesGoByNameAndLimitIsAtLeastOne) {
  // The six names score the same for `report`, and they are created out of order so that sorted
  // output cannot come from the disk.
  for (const std::string name : {"gamma-report", "alpha-report", "beta-report", "delta-report", "eps-report",
                                 "zeta-report"}) {
    write(workspace_ / ".tarvik" / "skills" / name / "SKILL.md", skill_md(name));
  }
  start();
  auto all = match({{"query", "report"}, {"cwd", workspace_.string()}});
  std::vector<std::string> names;
  for (const auto& m : all["matches"]) names.push_back(m["name"]);
  // With no limit given five matches come back. Ties are sorted before the cut, so it is
  // `zeta-report` that falls off.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha-report", "beta-report", "delta-report", "eps-report",
                                             "gamma-report"}));
  // A limit of 0 is raised to 1 and does not mean an empty answer or no limit.
  auto one = match({{"query", "report"}, {"cwd", workspace_.string()}, {"limit", 0}});
  EXPECT_EQ(one["matches"].size(), 1u);
  // Without a query the framework refuses the body.
  auto c = client();
  auto refused = c.Post("/v1/skills/match", R"({"limit":2})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
}

// Sets up three skills that score the same for `report`. The heuristic order is then plain
// alphabetical, so another order in the answer must have come from the model.
class HostedSkillRerank : public HostedSkills {
 protected:
  void SetUp() override {
    HostedSkills::SetUp();
    for (const std::string name : {"gamma-report", "alpha-report", "beta-report"}) {
      write(workspace_ / ".tarvik" / "skills" / name / "SKILL.md", skill_md(name));
    }
  }
  // Starts a scripted gateway and stores a credential that points at it. start() must have run
  // before, since the credential goes into the running server's store. The replies are given out
  // in the order listed, one for each model call.
  void with_gateway(const json& replies) {
    auto script = gateway::parse_script(json{{"replies", replies}}.dump());
    ASSERT_TRUE(script) << script.error().message;
    gateway_ = std::make_unique<gateway::Gateway>();
    ASSERT_TRUE(gateway_->start(std::move(*script)));
    server_store::ProviderCredentialWrite write;
    write.api_key = "test-key";
    // The base URL sends the server's model calls to the local gateway, so no test reaches a real
    // provider.
    write.base_url = gateway_->base_url();
    ASSERT_TRUE(server_->state().store().upsert_provider_credential("owner", "tarvik", write));
  }
  std::vector<std::pair<std::string, std::string>> ranked(const json& body) {
    std::vector<std::pair<std::string, std::string>> out;
    // Kept in a named value because the loop walks a part of it. Looping over
    // `match(body)["matches"]` would leave a reference into a temporary that is already gone.
    const json answer = match(body);
    for (const auto& m : answer["matches"]) {
      // dump() keeps the score as JSON spells it, so `1.0` and `0.8` can be compared as text.
      out.emplace_back(m["name"], fmt::format("{} {}", m["score"].dump(), m["reason"].get<std::string>()));
    }
    return out;
  }
  // Null until with_gateway() runs. Tests read from it which requests the model was sent.
  std::unique_ptr<gateway::Gateway> gateway_;
};

TEST_F(HostedSkillRerank, ModelOrderIsMergedOverTheShortlist) {
  start();
  // The reply has prose around the array and a name, `zzz`, that was not shortlisted. It is passed
  // over, and `gamma-report`, which the model left out, follows the ranked names with its own
  // score and reason.
  with_gateway(json::array({text_reply("Ranked:\n[\"beta-report\", \"zzz\", \"alpha-report\"]")}));
  // The odd capitals in `ReRank` check that the strategy name is compared without regard to case.
  auto got = ranked({{"query", "report"}, {"cwd", workspace_.string()}, {"strategy", "ReRank"}});
  const std::vector<std::pair<std::string, std::string>> expected{
      {"beta-report", "1.0 reranked by model after heuristic shortlist"},
      {"alpha-report", "0.8 reranked by model after heuristic shortlist"},
      {"gamma-report", "0.42500000000000004 matched skill name tokens (50%)"},
  };
  EXPECT_EQ(got, expected);

  const auto requests = gateway_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto sent = json::parse(requests[0].body);
  EXPECT_EQ(sent["max_tokens"], 1024);
  EXPECT_EQ(sent["system"], "Return only a JSON array of skill names ordered from best to worst.");
  // Passes both when `stream` is absent and when it is false.
  EXPECT_FALSE(sent.value("stream", false));
  EXPECT_FALSE(sent.contains("tools"));
  const std::string prompt = sent["messages"][0]["content"][0]["text"];
  // The shortlist is sent in heuristic order, with scores rounded to two decimals.
  EXPECT_NE(prompt.find("- alpha-report | heuristic_score=0.43 | reason=matched skill name tokens (50%)\n"
                        "- beta-report | heuristic_score=0.43"),
            std::string::npos)
      << prompt;
}

TEST_F(HostedSkillRerank, UnusableRepliesKeepTheHeuristicOrder) {
  start();
  // The first reply holds no array, the second an array without one shortlisted name. Each loop
  // pass below uses up one of them.
  with_gateway(json::array({text_reply("I think beta is best."), text_reply(R"(["nothing-shortlisted"])")}));
  const std::vector<std::string> heuristic{"alpha-report", "beta-report", "gamma-report"};
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> names;
    for (const auto& [name, rest] : ranked({{"query", "report"}, {"cwd", workspace_.string()}, {"strategy", "rerank"}})) {
      names.push_back(name);
    }
    EXPECT_EQ(names, heuristic) << i;
  }
  // Shows that the model was asked both times. Without this check the test would also pass if
  // reranking had been skipped.
  EXPECT_EQ(gateway_->requests().size(), 2u);
}

TEST_F(HostedSkillRerank, NoCredentialOrOneMatchOrOtherStrategyNeverAsksTheModel) {
  start();
  // No credential stored yet: the heuristic order stands.
  EXPECT_EQ(ranked({{"query", "report"}, {"cwd", workspace_.string()}, {"strategy", "rerank"}}).size(), 3u);
  with_gateway(json::array({text_reply(R"(["beta-report"])")}));
  // `alpha` matches a single skill, and one match leaves nothing to reorder, so no call is made.
  EXPECT_EQ(ranked({{"query", "alpha"}, {"cwd", workspace_.string()}, {"strategy", "rerank"}}).size(), 1u);
  // `reranked` is close to the real strategy name but not equal to it, so it gets the plain
  // heuristic order and no error.
  EXPECT_EQ(ranked({{"query", "report"}, {"cwd", workspace_.string()}, {"strategy", "reranked"}}).front().first,
            "alpha-report");
  // An untouched gateway is the real check here, because the orders above could also come from a
  // reply that was asked for and then ignored.
  EXPECT_TRUE(gateway_->requests().empty());
}

// ---- uploads ----

TEST_F(HostedSkills, MarkdownUploadBecomesAPrivateVersionWithItsManifest) {
  start();
  auto res = upload_md("My-Skill", "---\nname: \"My-Skill\"\ndescription: mine\n---\nDo it.\n");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto detail = json::parse(res->body);
  EXPECT_EQ(detail["scope"], "user_private");
  // The answer keeps the spelling of the front matter, while the folders below use the normalised
  // `my-skill`.
  EXPECT_EQ(detail["name"], "My-Skill");
  const std::string version = detail["version"];
  EXPECT_TRUE(std::regex_match(version, std::regex("v[0-9]{13}"))) << version;

  const fs::path root = home_ / "server-skills" / "users" / "owner" / "my-skill";
  // The skill's name appears again below the version, so each version holds a complete skill
  // folder that the catalogue can read like any other.
  EXPECT_TRUE(fs::is_regular_file(root / "versions" / version / "my-skill" / "SKILL.md"));
  auto manifest = support::read_file(root / "manifest.json");
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_TRUE(std::regex_match(**manifest, std::regex("\\{\n  \"name\": \"my-skill\",\n  \"active_version\": \"" +
                                                      version + "\",\n  \"updated_at\": [0-9]+\n\\}")))
      << **manifest;
  // Nothing of the upload's staging is left behind.
  EXPECT_EQ(stored_files(), (std::vector<std::string>{"users/owner/my-skill/manifest.json",
                                                      "users/owner/my-skill/versions/" + version +
                                                          "/my-skill/SKILL.md"}));
}

TEST_F(HostedSkills, SecondUploadAddsAVersionAndTheCatalogueFollowsIt) {
  start();
  auto first = upload_md("tool", skill_md("tool", "first"));
  ASSERT_TRUE(first && first->status == 200);
  auto second = upload_md("tool", skill_md("tool", "second"));
  ASSERT_TRUE(second && second->status == 200) << (second ? second->body : "");
  const std::string v1 = json::parse(first->body)["version"];
  const std::string v2 = json::parse(second->body)["version"];
  // The uploads follow each other at once, so the version must differ even when little or no time
  // has passed between them.
  EXPECT_NE(v1, v2);
  EXPECT_EQ(json::parse(second->body)["description"], "second");
  const fs::path versions = home_ / "server-skills" / "users" / "owner" / "tool" / "versions";
  // Both versions remain on disk. Switching is done by the manifest's active version, which the
  // lookup at the end follows.
  EXPECT_TRUE(fs::exists(versions / v1 / "tool" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(versions / v2 / "tool" / "SKILL.md"));
  EXPECT_EQ(get_json("/v1/skills/tool")["version"], v2);
}

TEST_F(HostedSkills, RefusedReuploadLeavesThePrivateVersionWhole) {
  start();
  auto good = upload_zip("tool", make_zip(zip_path(), {{"SKILL.md", skill_md("tool", "good")}, {"run.sh", "echo"}}));
  ASSERT_TRUE(good && good->status == 200) << (good ? good->body : "");
  // The snapshot includes version paths, so a stray file of the refused upload would show even if
  // the manifest had stayed the same.
  const auto before = stored_files();
  const auto manifest_before = support::read_file(home_ / "server-skills/users/owner/tool/manifest.json");
  ASSERT_TRUE(manifest_before && *manifest_before);

  // Extracted, then found wanting: a bundle without SKILL.md at the top.
  auto bad = upload_zip("tool", make_zip(zip_path(), {{"docs/SKILL.md", skill_md("tool")}, {"run.sh", "rm -rf"}}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(json::parse(bad->body)["error"], "bundle must contain SKILL.md at its root");
  EXPECT_EQ(stored_files(), before);
  const auto manifest_after = support::read_file(home_ / "server-skills/users/owner/tool/manifest.json");
  ASSERT_TRUE(manifest_after && *manifest_after);
  EXPECT_EQ(**manifest_after, **manifest_before);
  auto detail = get_json("/v1/skills/tool");
  EXPECT_EQ(detail["description"], "good");
}

TEST_F(HostedSkills, RefusedSharedUploadKeepsTheEarlierCopy) {
  // The spaces around the value are deliberate: the upload below is accepted for `owner`, so they
  // are trimmed. The value is set before start().
  env_.set("TARVIK_OWNER_TENANT", " owner ");
  start();
  auto good = upload_md("tool", skill_md("tool", "shared good"));
  ASSERT_TRUE(good && good->status == 200) << (good ? good->body : "");
  EXPECT_EQ(json::parse(good->body)["scope"], "server_shared");
  // A shared skill is stored as one plain folder, with neither a versions folder nor a manifest. A
  // refused upload has no older version to fall back on, so it must leave this copy untouched.
  EXPECT_EQ(stored_files(), std::vector<std::string>{"shared/tool/SKILL.md"});

  auto wrong_name = upload_md("tool", skill_md("other"));
  ASSERT_TRUE(wrong_name);
  EXPECT_EQ(json::parse(wrong_name->body)["error"], "frontmatter name `other` does not match requested skill `tool`");
  // The first entry is valid and the second climbs out. The shared copy surviving shows that the
  // upload does not replace it before the paths have been checked.
  auto bundle = upload_zip("tool", make_zip(zip_path(), {{"SKILL.md", skill_md("tool")}, {"../x", "escape"}}));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->status, 400);
  EXPECT_EQ(stored_files(), std::vector<std::string>{"shared/tool/SKILL.md"});
  EXPECT_EQ(get_json("/v1/skills/tool")["description"], "shared good");

  // Any other user is refused, and nothing is stored for them.
  auto other = upload_md("mine", skill_md("mine"), {{"x-tenant-id", "someone"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
  EXPECT_EQ(json::parse(other->body)["error"], "Only the server owner can upload skills on this instance.");
  EXPECT_EQ(stored_files(), std::vector<std::string>{"shared/tool/SKILL.md"});
}

TEST_F(HostedSkills, BundleChecksRefuseBeforeWritingAnything) {
  start();
  struct Case {
    std::string label;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  std::vector<ZipEntry> too_many;
  // 128 small files plus SKILL.md make 129 entries, one over the limit.
  for (int i = 0; i < 128; ++i) too_many.push_back({fmt::format("f{}.txt", i), "x"});
  too_many.push_back({"SKILL.md", skill_md("b")});
  // Ten MiB of zeros pack into a small archive, so the upload gets past the request size limit and
  // is refused for the size it declares.
  std::vector<ZipEntry> declared_big{{"SKILL.md", skill_md("b")}, {"big.bin", std::string(10 * 1024 * 1024, '\0')}};
  // Few entries, many folders: the folders a path implies count too.
  std::vector<ZipEntry> implied{{"SKILL.md", skill_md("b")}};
  // Each path implies seven folders: 16 * 7 = 112 folders, with 16 files and SKILL.md that makes
  // 129, one over the limit. The archive itself has just 17 entries, and each path is within the
  // depth limit.
  for (int i = 0; i < 16; ++i) implied.push_back({fmt::format("d{}/a/b/c/d/e/f/x", i), "x"});
  const std::vector<Case> cases{
      {"too deep", {{"SKILL.md", skill_md("b")}, {"a/b/c/d/e/f/g/h/i/x.txt", "x"}},
       "bundle path is too deep: 9 folders (max 8)"},
      {"too deep a folder", {{"SKILL.md", skill_md("b")}, {"a/b/c/d/e/f/g/h/i/", "", true}},
       "bundle path is too deep: 9 folders (max 8)"},
      {"implied folders", implied, "bundle contains too many files and folders: more than 128"},
      {"parent", {{"SKILL.md", skill_md("b")}, {"../x", "x"}}, "invalid bundle path: ../x"},
      {"absolute", {{"SKILL.md", skill_md("b")}, {"/etc/x", "x"}}, "invalid bundle path: /etc/x"},
      {"nested parent", {{"SKILL.md", skill_md("b")}, {"a/../../x", "x"}}, "invalid bundle path: a/../../x"},
      {"backslash parent", {{"SKILL.md", skill_md("b")}, {"..\\x", "x"}}, "invalid bundle path: ..\\x"},
      {"symlink", {{"SKILL.md", skill_md("b")}, {"link", "/etc/passwd", false, 0120777}},
       "bundle uploads may not contain symlinks"},
      {"too many", too_many, "bundle contains too many files: 129 (max 128)"},
      {"declared bomb", declared_big, "bundle exceeds size limit of 4194304 bytes"},
  };
  for (const auto& c : cases) {
    // The cases share the name `b`, so something left behind by one refusal would also show in the
    // checks of the next.
    auto res = upload_zip("b", make_zip(zip_path(), c.entries));
    ASSERT_TRUE(res) << c.label;
    EXPECT_EQ(res->status, 400) << c.label;
    EXPECT_EQ(json::parse(res->body)["error"], c.error) << c.label;
    EXPECT_EQ(stored_files(), std::vector<std::string>{}) << c.label;
    EXPECT_FALSE(fs::exists(home_ / "server-skills" / "users" / "owner" / "b")) << c.label;
  }
  auto not_zip = upload_zip("b", "this is not a zip archive");
  ASSERT_TRUE(not_zip);
  EXPECT_EQ(not_zip->status, 400);
  EXPECT_EQ(stored_files(), std::vector<std::string>{});
}

TEST_F(HostedSkills, BombThatUnderstatesItsSizeIsStoppedByTheBytesItExpandsTo) {
  start();
  const std::uint32_t real = 10 * 1024 * 1024;
  // Packs 10 MiB and then rewrites both size fields to 1000, so a check of declared sizes alone
  // would let the archive through.
  const std::string zip =
      lie_about_sizes(make_zip(zip_path(), {{"SKILL.md", skill_md("bomb")}, {"big.bin", std::string(real, '\0')}}),
                      real, 1000);
  // Guards the test's own premise: the archive must stay well under the 2 MiB limit on request
  // bodies, or the refusal would come from there.
  ASSERT_LT(zip.size(), 200000u);
  auto res = upload_zip("bomb", zip);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["error"], "bundle exceeds size limit of 4194304 bytes");
  EXPECT_EQ(stored_files(), std::vector<std::string>{});
}

// A hosted tenant's uploads count against its quota, every version it
// keeps whole and a bundle by what it unpacks to, asked before anything
// is written: at the quota this tenant alone is refused 507, while another
// tenant uploads and writes as before. A bomb that understates its size
// gets no further than the size it declared.
TEST_F(HostedSkills, UploadsAndTheirVersionsStopAtTheirTenantsQuotaAlone) {
  hosted();
  auto o = options();
  // Far below the 4 MiB limit on a bundle, so the refusals that follow come from the quota.
  o.store_limits.tenant_quota = 800'000;
  // Counted as they are let in, not when the folders are walked again.
  o.store_limits.workspace_refresh = std::chrono::hours(1);
  start(std::move(o));
  // A disk of 4 KiB blocks and inodes, with room to spare for every part.
  server_->state().store().set_disk_probe([]() -> std::optional<server_store::DiskSpace> {
    return server_store::DiskSpace{1ull << 40, std::nullopt, 4096, 4096};
  });
  auto a = server_->state().store().create_user("A");
  auto b = server_->state().store().create_user("B");
  ASSERT_TRUE(a && b);
  // create_user() gives a pair: `first` is the id used in folder names, `second` the bearer key.
  const httplib::Headers as_a = {{"Authorization", "Bearer " + a->second}};
  const httplib::Headers as_b = {{"Authorization", "Bearer " + b->second}};
  // The start of the message is checked as well as the status, because a disk that is nearly full
  // is also answered with 507.
  const auto is_full = [](const httplib::Result& r) {
    return r && r->status == 507 &&
           json::parse(r->body)["error"].get<std::string>().rfind("this tenant's store is full", 0) == 0;
  };
  const fs::path a_skills = home_ / "server-skills" / "users" / a->first;
  // Picks the files whose path holds this tenant's id, so the later upload by the other tenant
  // cannot disturb the comparison.
  const auto files_of_a = [&] {
    std::vector<std::string> mine;
    for (const auto& file : stored_files()) {
      if (file.find(a->first) != std::string::npos) mine.push_back(file);
    }
    return mine;
  };
  const std::string text = skill_md("tool", "", std::string(100'000, 'x'));
  int stored = 0;
  // Uploads the same skill until one is refused. `stored` is then the number that were accepted,
  // and the bound of ten keeps a quota that does not work from looping for ever.
  for (;; ++stored) {
    auto res = upload_md("tool", text, as_a);
    ASSERT_TRUE(res);
    if (res->status != 200) {
      EXPECT_TRUE(is_full(res)) << res->body;
      break;
    }
    ASSERT_LT(stored, 10) << "never refused";
  }
  // Five versions of 100 kB (128 KiB each as the disk holds them, with
  // their folders) fit in 800 kB; a sixth, asked with its staging folders
  // and manifest, does not.
  EXPECT_EQ(stored, 5);
  auto held = server_->state().store().holding(a->first);
  ASSERT_TRUE(held);
  EXPECT_LE(held->charged, 800'000u);
  // The tenant's skills folder, the skill, its versions, the manifest; each
  // version's three.
  EXPECT_EQ(held->outside.inodes, 4u + 5 * 3);
  const auto kept = files_of_a();
  EXPECT_EQ(kept.size(), 6u);  // five versions and the manifest: the refused one wrote nothing

  // A bundle is asked for what it declares, before it is unpacked.
  const std::string honest =
      make_zip(zip_path(), {{"SKILL.md", skill_md("big")}, {"data.bin", std::string(200'000, '\0')}});
  // The zeros pack to very little, so a check of the upload's own size would let it in. It is the
  // declared 200 kB that no longer fits.
  EXPECT_TRUE(is_full(upload_zip_as("big", honest, as_a)));
  // One that declares what fits and unpacks to more is stopped at what it
  // declared, and leaves nothing.
  const std::uint32_t real = 3 * 1024 * 1024;
  // Three MiB is below the 4 MiB bundle limit, so that limit cannot be what stops this one. It
  // declares 1000 bytes, which gets it past the quota, and the answer is then 400 for the bundle
  // and not 507.
  const std::string bomb = lie_about_sizes(
      make_zip(zip_path(), {{"SKILL.md", skill_md("bomb")}, {"big.bin", std::string(real, '\0')}}), real, 1000);
  auto bombed = upload_zip_as("bomb", bomb, as_a);
  ASSERT_TRUE(bombed);
  EXPECT_EQ(bombed->status, 400) << bombed->body;
  EXPECT_EQ(files_of_a(), kept);

  // Another tenant is not held by this one's quota.
  auto other = upload_md("tool", text, as_b);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200) << other->body;
  auto c = client();
  auto session = c.Post("/sessions", as_b, "{}", "application/json");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, 201) << session->body;
  // Nor are this tenant's reads.
  auto listed = c.Get("/v1/skills/tool", as_a);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
}

// At the disk's floor an upload is refused 507 like every other write,
// before any of it is written, whoever sends it; with room back it works.
TEST_F(HostedSkills, UploadsAreRefusedAtTheDiskFloorLikeEveryWrite) {
  start();
  // Reports no free space whatever the real disk holds, so the floor is reached without filling
  // anything.
  server_->state().store().set_free_disk_probe([]() -> std::optional<std::uint64_t> { return 0; });
  const auto at_floor = [](const httplib::Result& r) {
    return r && r->status == 507 &&
           json::parse(r->body)["error"].get<std::string>().find("disk is nearly full") != std::string::npos;
  };
  EXPECT_TRUE(at_floor(upload_md("tool", skill_md("tool"))));
  // Asks as another user, and after that with a bundle, because the floor has to hold for every
  // sender and for both kinds of upload.
  EXPECT_TRUE(at_floor(upload_md("tool", skill_md("tool"), {{"x-tenant-id", "another"}})));
  EXPECT_TRUE(at_floor(upload_zip("tool", make_zip(zip_path(), {{"SKILL.md", skill_md("tool")}}))));
  EXPECT_EQ(stored_files(), std::vector<std::string>{});
  // Takes the forced zero away. The same upload then succeeds, so the refusals left nothing behind
  // that blocks it.
  server_->state().store().set_free_disk_probe(nullptr);
  auto res = upload_md("tool", skill_md("tool"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

TEST_F(HostedSkills, BundleLimitsAreInclusive) {
  start();
  std::vector<ZipEntry> entries{{"SKILL.md", skill_md("b")}};
  // 127 files plus SKILL.md are exactly the 128 allowed.
  for (int i = 0; i < 127; ++i) entries.push_back({fmt::format("f{}.txt", i), "x"});
  auto full = upload_zip("b", make_zip(zip_path(), entries));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200) << full->body;

  const std::string md = skill_md("c");
  // The padding is sized so that both files together unpack to exactly 4194304 bytes: SKILL.md
  // counts towards the limit too. A run of one letter packs well, which keeps the request itself
  // small.
  std::vector<ZipEntry> exact{{"SKILL.md", md}, {"pad.bin", std::string(4194304 - md.size(), 'a')}};
  auto at_limit = upload_zip("c", make_zip(zip_path(), exact));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200) << at_limit->body;
  // One byte more. `skill_md("d")` is as long as the text for `c`, so the total is 4194305.
  exact[1].content.push_back('a');
  auto over = upload_zip("d", make_zip(zip_path(), {{"SKILL.md", skill_md("d")}, exact[1]}));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
}

TEST_F(HostedSkills, BundleTopFolderIsStrippedUnlessItIsAnEntryOfItsOwn) {
  start();
  // Every entry lies under `myskill/`, so that folder is removed and SKILL.md ends up at the root.
  // The `.` parts vanish as well: `myskill/./docs/./a.txt` is stored as `docs/a.txt`.
  auto res = upload_zip("myskill", make_zip(zip_path(), {{"myskill/SKILL.md", skill_md("myskill")},
                                                          {"myskill/scripts/run.sh", "echo hi"},
                                                          {"myskill/./docs/./a.txt", "a"}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const fs::path dir = json::parse(res->body)["skill_dir"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(dir / "SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(dir / "scripts" / "run.sh"));
  EXPECT_TRUE(fs::is_regular_file(dir / "docs" / "a.txt"));

  // The same layout, but with `other/` listed as an entry. The folder then belongs to the bundle's
  // content and stays, which leaves no SKILL.md at the root.
  auto kept = upload_zip("other", make_zip(zip_path(), {{"other/", "", true}, {"other/SKILL.md", skill_md("other")}}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 400);
  EXPECT_EQ(json::parse(kept->body)["error"], "bundle must contain SKILL.md at its root");
  EXPECT_FALSE(fs::exists(home_ / "server-skills" / "users" / "owner" / "other"));
}

TEST_F(HostedSkills, UploadNamesAreOneSafeFolderName) {
  start();
  // The escapes decode to a space, `$$`, a backslash, a lone dot and two control characters. `$$`
  // counts as empty because normalising strips leading dollars before the check.
  const std::pair<std::string, std::string> cases[] = {
      {"%20", "skill name must not be empty"}, {"%24%24", "skill name must not be empty"},
      {"a%5Cb", "invalid skill name"},         {"x..y", "invalid skill name"},
      {"%2E", "invalid skill name"},           {"a%01b", "invalid skill name"},
      {"a%0Ab", "invalid skill name"},
  };
  for (const auto& [name, error] : cases) {
    // Plain text has no front matter name to disagree with, so the refusal can come from the URL's
    // name alone.
    auto res = upload_md(name, "plain text");
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 400) << name;
    EXPECT_EQ(json::parse(res->body)["error"], error) << name;
  }
  EXPECT_EQ(stored_files(), std::vector<std::string>{});
  // A single dot inside a name is allowed, while `..` is refused wherever it stands.
  auto dotted = upload_md("a.b", "no front matter at all");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->status, 200) << dotted->body;
}

TEST_F(HostedSkills, FormPartsAreTakenInOrderAndFileNamesDecideTheKind) {
  start();
  const std::string zip = make_zip(zip_path(), {{"SKILL.md", skill_md("packed", "from zip")}});
  // A skill_md field named like a ZIP is a bundle; parts before it with
  // other names are skipped, and a later "bundle" part is not looked at.
  auto res = upload("packed", {{"note", "ignored", "", ""},
                               {"skill_md", zip, "pack.ZIP", "application/zip"},
                               {"bundle", "garbage", "x.zip", "application/zip"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["description"], "from zip");

  // A bundle field whose file is SKILL.md is Markdown.
  auto md = upload("plain", {{"bundle", skill_md("plain", "markdown"), "SKILL.md", "text/markdown"}});
  ASSERT_TRUE(md);
  EXPECT_EQ(md->status, 200) << md->body;
  // A bundle field without a file name is taken as skill.zip.
  auto nameless = upload("nameless", {{"bundle", skill_md("nameless"), "", ""}});
  // The content is valid Markdown, yet it is refused: with no file name it is read as an archive,
  // which it is not.
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->status, 400);

  auto missing = upload("x", {{"other", "text", "a.md", "text/markdown"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(json::parse(missing->body)["error"], "expected multipart field `skill_md` or `bundle`");

  // 0xFF cannot occur in UTF-8. The explicit length keeps the string at exactly these two bytes.
  auto not_utf8 = upload_md("bin", std::string("\xff\xfe", 2));
  ASSERT_TRUE(not_utf8);
  EXPECT_EQ(json::parse(not_utf8->body)["error"], "skill_md upload must be valid UTF-8");
}

TEST_F(HostedSkills, MalformedFormsAndOtherBodiesAreRefused) {
  start();
  auto c = client();
  // A body that is not a form at all gets a 400 like the broken forms below, and not a separate
  // status for its type.
  auto json_body = c.Put("/v1/skills/x", R"({"a":1})", "application/json");
  ASSERT_TRUE(json_body);
  EXPECT_EQ(json_body->status, 400);
  // The content type names no boundary, so the parts could not be told apart.
  auto no_boundary = c.Put("/v1/skills/x", "--b\r\n", "multipart/form-data");
  ASSERT_TRUE(no_boundary);
  EXPECT_EQ(no_boundary->status, 400);

  const std::string broken = "--XYZ\r\nContent-Disposition: form-data; name=\"skill_md\"; filename=\"SKILL.md\"\r\n\r\n"
                             "---\nname: x\n---\nbody";  // never closed
  auto truncated = c.Put("/v1/skills/x", broken, "multipart/form-data; boundary=XYZ");
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->status, 400);
  EXPECT_EQ(json::parse(truncated->body)["error"].get<std::string>().rfind("failed to read upload field: ", 0), 0u)
      << truncated->body;

  // The broken form and the next request share one connection. If the rest of the bad body were
  // left unread it would be taken for the start of `/health`, and that request would fail.
  c.set_keep_alive(true);
  auto garbage = c.Put("/v1/skills/x", "this is not a form", "multipart/form-data; boundary=XYZ");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 400);
  auto after = c.Get("/health");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(json::parse(garbage->body)["error"].get<std::string>().rfind("invalid multipart body: ", 0), 0u)
      << garbage->body;
  EXPECT_EQ(stored_files(), std::vector<std::string>{});

  // Over the body limit: refused as a form that could not be read, not with
  // the library's own 413.
  auto huge = upload_md("big", std::string(2 * 1024 * 1024 + 1, 'a'));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 400);
  EXPECT_EQ(json::parse(huge->body)["error"],
            "invalid multipart body: the request body is larger than the limit of 2097152 bytes");

  // An ordinary upload still works, so none of the refusals above left the server stuck.
  auto again = upload_md("fine", skill_md("fine"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(HostedSkills, HostedUploadsAuthenticateBeforeReadingTheForm) {
  hosted();
  start();
  auto c = client();
  auto plain = c.Put("/v1/skills/x", "text", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 401);  // the key before anything else, the form's kind included
  auto garbage = c.Put("/v1/skills/x", "not a form", "multipart/form-data; boundary=XYZ");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 401);
  // Refused before its form was read, over a kept-alive connection: the
  // unread body must not be taken for the next request.
  auto kept = client();
  // Keep-alive makes the next request use the same connection, which is the situation this part is
  // about.
  kept.set_keep_alive(true);
  auto unauthorised = kept.Put("/v1/skills/x", httplib::Headers{},
                               httplib::MultipartFormDataItems{{"skill_md", skill_md("x"), "SKILL.md", ""}});
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
  auto next = kept.Get("/health");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(stored_files(), std::vector<std::string>{});
  // The catalogue is behind the same door.
  auto listing = c.Get("/v1/skills");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 401);
}

TEST_F(HostedSkills, AHostedTenantListsOnlyTheSkillsOfItsOwnWorkspace) {
  // A hosted tenant's files live under `workspaces/<tenant>` in the server's home. Both tenants
  // get a folder called `proj`, so an escape would find a real skill to show.
  const fs::path mine = home_ / "workspaces" / "acme" / "proj";
  const fs::path theirs = home_ / "workspaces" / "globex" / "proj";
  write(mine / ".tarvik" / "skills" / "ours" / "SKILL.md", skill_md("ours", "the tenant's own"));
  write(theirs / ".tarvik" / "skills" / "secret" / "SKILL.md", skill_md("secret", "globex only"));
  write(workspace_ / ".tarvik" / "skills" / "server-side" / "SKILL.md", skill_md("server-side", "not a tenant's"));
  hosted();
  start();
  // The key is passed in instead of generated, so the header can be written out as a constant. It
  // has to follow start(), which brings up the store.
  ASSERT_TRUE(server_->state().store().issue_user_key("acme", "acme", "qx_usr_acme"));
  const httplib::Headers acme{{"Authorization", "Bearer qx_usr_acme"}};
  // Requires a 200 as well: naming a folder outside the workspace leaves its skills out and is not
  // an error.
  const auto names = [&](const std::string& query) {
    const json listing = get_json("/v1/skills?" + query, 200, acme);
    std::vector<std::string> out;
    for (const auto& skill : listing["skills"]) out.push_back(skill["name"]);
    return out;
  };
  const auto has = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  EXPECT_TRUE(has(names("cwd=proj"), "ours"));
  // A leading slash means the root of the tenant's workspace and not of the server's disk.
  EXPECT_TRUE(has(names("cwd=/proj"), "ours"));
  // Four ways to name a folder outside: an absolute path, a climb from the root, a climb through
  // the tenant's own folder, and the folder a local server would have used.
  for (const std::string& foreign :
       std::vector<std::string>{theirs.string(), "../globex/proj", "proj/../../globex/proj", workspace_.string()}) {
    SCOPED_TRACE(foreign);
    const auto listed = names("cwd=" + foreign);
    EXPECT_FALSE(has(listed, "secret"));
    EXPECT_FALSE(has(listed, "server-side"));
  }
  // A link inside the workspace that leads out of it is no way round.
  fs::create_symlink(theirs, home_ / "workspaces" / "acme" / "door");
  EXPECT_FALSE(has(names("cwd=door"), "secret"));
  get_json("/v1/skills/secret?cwd=" + theirs.string(), 404, acme);
}

// A hosted server reads the managed commands and skills once, when it
// starts: a tenant's listing (and its turns, whose catalogue is made the
// same way) shows them as they were then, whatever the managed folder holds
// later. A server started afterwards shows the later ones.
TEST_F(HostedSkills, AHostedServerReadsTheManagedSkillsWhenItStarts) {
  write(managed_ / "skills" / "policy" / "SKILL.md", skill_md("policy", "there at the start"));
  hosted();
  const httplib::Headers acme{{"Authorization", "Bearer qx_usr_acme"}};
  // Called before and after the restart with the same key, and it names no workspace, so what it
  // lists comes from the server's own folders.
  const auto listed = [&] {
    std::set<std::string> names;
    const json listing = get_json("/v1/skills", 200, acme);
    for (const auto& skill : listing["skills"]) names.insert(skill["name"]);
    return names;
  };
  start();
  ASSERT_TRUE(server_->state().store().issue_user_key("acme", "acme", "qx_usr_acme"));
  // Removes the skill that was read and adds a new skill and a command. The first listing must
  // show neither change: `policy` is still there, and `later` and `hello` are not.
  fs::remove_all(managed_ / "skills" / "policy");
  write(managed_ / "skills" / "later" / "SKILL.md", skill_md("later", "put there while it ran"));
  write(managed_ / "commands" / "hello.md", "---\ndescription: say hello\n---\nHello!\n");
  EXPECT_EQ(listed(), (std::set<std::string>{"policy"}));

  // The old server is closed before a new one opens the same home. The key issued earlier still
  // works afterwards, because it was stored there and not just held in memory.
  server_.reset();
  start();
  EXPECT_EQ(listed(), (std::set<std::string>{"hello", "later"}));
}

TEST_F(HostedSkills, AHostedTenantIsToldWhereSkillsLiveInItsOwnTerms) {
  write(home_ / "workspaces" / "acme" / "proj" / ".tarvik" / "skills" / "ours" / "SKILL.md",
        skill_md("ours", "the tenant's own"));
  write(managed_ / "skills" / "policy" / "SKILL.md", skill_md("policy", "from the operator"));
  hosted();
  start();
  ASSERT_TRUE(server_->state().store().issue_user_key("acme", "acme", "qx_usr_acme"));
  const httplib::Headers acme{{"Authorization", "Bearer qx_usr_acme"}};
  auto uploaded = upload_md("mine", skill_md("mine", "uploaded"), acme);
  ASSERT_TRUE(uploaded);
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  const json detail = json::parse(uploaded->body);
  // The source is given relative to the server's home, so the tenant sees which version is active
  // but not where the home lies.
  EXPECT_TRUE(std::regex_match(detail["source"].get<std::string>(),
                               std::regex("server-skills/users/acme/mine/versions/v[0-9]+/mine/SKILL.md")))
      << detail["source"];
  const json listing = get_json("/v1/skills?cwd=proj", 200, acme);
  std::map<std::string, std::string> sources;
  for (const auto& skill : listing["skills"]) sources[skill["name"]] = skill["source"];
  EXPECT_EQ(sources["ours"], "proj/.tarvik/skills/ours/SKILL.md");
  EXPECT_EQ(sources["policy"], "managed/skills/policy/SKILL.md");
  // Searches the whole text of each answer and not just `source`, so the home path cannot slip out
  // through another field such as `skill_dir`.
  for (const std::string& body : {uploaded->body, listing.dump(), get_json("/v1/skills/ours?cwd=proj", 200, acme).dump()}) {
    EXPECT_EQ(body.find(home_.string()), std::string::npos) << body;
  }

  // Another local user reads none of it: folders 0700, files 0600.
  for (auto it = fs::recursive_directory_iterator(home_ / "server-skills"); it != fs::recursive_directory_iterator();
       ++it) {
    // lstat() looks at an entry itself and does not follow links. The mask 07777 also covers the
    // set-id and sticky bits, so none of these may be set either.
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << it->path();
  }
}

TEST_F(HostedSkills, ATenantsSkillLinkOutOfItsWorkspaceIsNotListed) {
  const fs::path mine = home_ / "workspaces" / "acme";
  const fs::path theirs = home_ / "workspaces" / "globex";
  write(theirs / "private.md", skill_md("stolen-file", "globex's file"));
  write(theirs / "skills" / "stolen-folder" / "SKILL.md", skill_md("stolen-folder", "globex's skill"));
  write(theirs / "project-skills" / "stolen-root" / "SKILL.md", skill_md("stolen-root", "globex's skills"));
  write(mine / ".tarvik" / "skills" / "ours" / "SKILL.md", skill_md("ours", "the tenant's own"));
  // The links are made at three levels: a SKILL.md inside a real folder, a whole skill folder, and
  // a whole skills root. Each must be caught by itself, since the levels above it are genuine.
  fs::create_directories(mine / ".tarvik" / "skills" / "stolen-file");
  fs::create_symlink(theirs / "private.md", mine / ".tarvik" / "skills" / "stolen-file" / "SKILL.md");
  fs::create_directory_symlink(theirs / "skills" / "stolen-folder", mine / ".tarvik" / "skills" / "stolen-folder");
  fs::create_directory_symlink(theirs / "project-skills", mine / ".tarvik" / "user-skills");
  hosted();
  start();
  ASSERT_TRUE(server_->state().store().issue_user_key("acme", "acme", "qx_usr_acme"));
  const httplib::Headers acme{{"Authorization", "Bearer qx_usr_acme"}};
  const json listing = get_json("/v1/skills?cwd=/", 200, acme);
  std::vector<std::string> names;
  for (const auto& skill : listing["skills"]) names.push_back(skill["name"]);
  // The genuine skill beside the links is still listed, so a link leading out is skipped and does
  // not fail or empty the listing.
  EXPECT_NE(std::find(names.begin(), names.end(), "ours"), names.end());
  for (const char* stolen : {"stolen-file", "stolen-folder", "stolen-root"}) {
    SCOPED_TRACE(stolen);
    EXPECT_EQ(std::find(names.begin(), names.end(), stolen), names.end());
  }
}

// A tenant's shell can swap a skill file, or a whole skills folder, for a
// link out at any moment, also between a check and a read: the catalogue
// reads beneath the workspace at the moment of use, so however the swaps
// fall, a listing never carries the outside file. The tenant's own skill
// is there whenever the swap left it in place.
TEST_F(HostedSkills, ATenantsSkillSwappedForALinkOutWhileListedBringsNothing) {
  // A string that occurs just in the outside files, in both name and description, so one search of
  // the raw answer finds a leak through either.
  const std::string canary = "outside-canary-5c1e";
  const fs::path mine = home_ / "workspaces" / "acme";
  const fs::path outside = home_ / "outside";
  write(outside / "file.md", skill_md(canary + "-file", canary));
  write(outside / "skills" / (canary + "-folder") / "SKILL.md", skill_md(canary + "-folder", canary));
  write(mine / ".tarvik" / "skills" / "swap" / "SKILL.md", skill_md("own-file", "the tenant's own"));
  fs::create_symlink(outside / "file.md", mine / ".tarvik" / "skills" / "swap" / "other.md");
  write(mine / ".tarvik" / "user-skills" / "own" / "SKILL.md", skill_md("own-folder", "the tenant's own"));
  // The link starts out under a name that is not a skills root. The exchanges move it into the
  // place of `user-skills` and back.
  fs::create_directory_symlink(outside / "skills", mine / ".tarvik" / "other-skills");
  hosted();
  start();
  ASSERT_TRUE(server_->state().store().issue_user_key("acme", "acme", "qx_usr_acme"));
  const httplib::Headers acme{{"Authorization", "Bearer qx_usr_acme"}};

  // Each exchange swaps the two names at once: a skill file and a link out,
  // a skills folder and a link out.
  const std::pair<fs::path, fs::path> swaps[] = {
      {mine / ".tarvik" / "skills" / "swap" / "SKILL.md", mine / ".tarvik" / "skills" / "swap" / "other.md"},
      {mine / ".tarvik" / "user-skills", mine / ".tarvik" / "other-skills"},
  };
  std::atomic<bool> stop{false};
  std::atomic<int> swapped{0};
  // Swaps both pairs without a pause while the main thread lists, so the exchanges fall at many
  // different moments of a request.
  std::thread swapper([&] {
    while (!stop.load()) {
      for (const auto& [a, b] : swaps) {
        // RENAME_EXCHANGE trades the two names in one step, so neither is missing at any moment.
        // Failed calls are not counted, which lets the check after the loop see whether swapping
        // worked here at all.
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) swapped.fetch_add(1);
      }
    }
  });
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto c = client();
    auto res = c.Get("/v1/skills?cwd=/&view=all", acme);
    ASSERT_TRUE(res);
    // A swap in the middle of a request must not turn into an error: the listing still answers 200
    // and leaves out what it could not read.
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body.find(canary), std::string::npos) << res->body;
    const json listed = json::parse(res->body);  // kept: the loop walks a part of it
    for (const auto& skill : listed["skills"]) seen.insert(skill["name"].get<std::string>());
  }
  stop = true;
  // The join must come before the folders are looked at again, or a last exchange could undo the
  // repair below.
  swapper.join();
  // Without this the test would pass on a file system where the exchange does not work and nothing
  // was ever swapped.
  EXPECT_GT(swapped.load(), 0);
  // With the swaps stopped, whatever name each pair ended under, the
  // tenant's own skills are back whenever they stand in place.
  for (const auto& [a, b] : swaps) {
    // After an odd number of exchanges the link stands where the tenant's own file or folder
    // belongs. One more exchange puts it back, and after an even number nothing needs doing.
    if (fs::is_symlink(a)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
    }
  }
  const json listing = get_json("/v1/skills?cwd=/", 200, acme);
  std::set<std::string> names;
  for (const auto& skill : listing["skills"]) names.insert(skill["name"].get<std::string>());
  EXPECT_EQ(names.count("own-file"), 1u) << listing.dump();
  EXPECT_EQ(names.count("own-folder"), 1u) << listing.dump();
  EXPECT_EQ(listing.dump().find(canary), std::string::npos);
}

// A tenant's skill file is read to the bound of any workspace file: one
// that is far larger gives its first part as the skill's text, not its whole.
TEST_F(HostedSkills, ATenantsSkillTextIsCutAtTheWorkspaceFileBound) {
  const fs::path file = home_ / "workspaces" / "acme" / ".tarvik" / "skills" / "big" / "SKILL.md";
  write(file, skill_md("big", "a large one", std::string(runtime::kMaxWorkspaceFileBytes, 'x')));
  // Makes the file longer with zero bytes up to four times the bound, without writing them out.
  ASSERT_EQ(::truncate(file.c_str(), 4 * runtime::kMaxWorkspaceFileBytes), 0);
  hosted();
  start();
  ASSERT_TRUE(server_->state().store().issue_user_key("acme", "acme", "qx_usr_acme"));
  const json detail = get_json("/v1/skills/big?cwd=/", 200, {{"Authorization", "Bearer qx_usr_acme"}});
  const std::string prompt = detail["prompt_template"];
  // The lower bound shows that the text was cut and not dropped. The upper bound holds although
  // the file is far longer.
  EXPECT_GT(prompt.size(), runtime::kMaxWorkspaceFileBytes / 2);
  EXPECT_LE(prompt.size(), runtime::kMaxWorkspaceFileBytes);
}

TEST_F(HostedSkills, UploadShadowedByTheWorkspaceAnswersWithTheWorkspaceSkill) {
  write(workspace_ / ".tarvik" / "skills" / "tool" / "SKILL.md", skill_md("tool", "workspace tool"));
  start();
  // The workspace is passed in a query appended to the name, so the answer is looked up in a
  // catalogue that includes it.
  auto res = upload("tool?" + cwd_query(), {{"skill_md", skill_md("tool", "uploaded"), "SKILL.md", ""}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // The answer describes the skill now in effect under that name, not the bytes just sent. The
  // upload succeeds although the workspace copy hides it.
  EXPECT_EQ(json::parse(res->body)["description"], "workspace tool");
  EXPECT_EQ(json::parse(res->body)["scope"], "project");
}

// ---- the rules under the routes ----

TEST(HostedSkillUpload, ArchivePathsAreSanitised) {
  // Backslashes count as separators, `.` parts vanish, and `..` is refused even where it would
  // stay inside, as in `a/../b`. A letter and a colon look like a drive, so `C:x` is refused while
  // `1:x` passes. A lone `.` is valid and gives an empty path. The last literal is split because
  // `\x01b` would be read as a single character.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a/b.txt", "a/b.txt"},   {"./a/./b", "a/b"},     {"dir/", "dir"},       {".", ""},
      {"../x", std::nullopt},   {"a/../b", std::nullopt}, {"/etc/x", std::nullopt}, {"\\x", std::nullopt},
      {"C:x", std::nullopt},    {"a\\b", "a/b"},        {"1:x", "1:x"},        {"a\x01" "b", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    auto got = server::sanitize_archive_path(name);
    if (!expected) {
      EXPECT_FALSE(got) << name;
    } else {
      ASSERT_TRUE(got) << name;
      EXPECT_EQ(got->string(), *expected) << name;
    }
  }
}

TEST(HostedSkillUpload, FrontMatterNameMustFitTheRequestedName) {
  // A name is checked just when closed front matter gives one. An empty `name:` line is passed
  // over for a later one, and spaces before the opening line, CRLF endings, either kind of quotes
  // and differences in case are accepted.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"no front matter", true},
      {"---\ndescription: d\n---\nbody", true},
      {"---\nname:\nname: My-Skill\n---\n", true},
      {"  ---\r\nname: 'My-Skill'\r\n---\r\n", true},
      {"---\nname: \"my-skill\"\n---", true},
      {"---\nname: other\n---\n", false},
      {"---\nname: other\n", true},  // never closed: no front matter to check
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(server::validate_frontmatter_name("my-skill", c.text)), c.ok) << c.text;
  }
  // The message shows the found name without its quotes and the requested name in its original
  // spelling.
  auto refused = server::validate_frontmatter_name("My-Skill", "---\nname: \"other\"\n---\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "frontmatter name `other` does not match requested skill `My-Skill`");
}

// A bundle is asked for what it makes on disk, not the bytes it declares:
// a block and an inode for each tiny file and each folder, the ones its
// paths imply included.
TEST(SkillUploadRoom, ABundleIsAskedForTheBlocksAndInodesItMakes) {
  // No free space is given, since just the sizes matter here: blocks of 4096 bytes and 16384 for
  // an inode. Inodes are counted separately in the result, so the second size does not appear in
  // the expected bytes.
  const server_store::DiskSpace units{0, std::nullopt, 4096, 16384};
  // The process id keeps test runs side by side from writing the same file.
  const fs::path scratch = fs::temp_directory_path() / fmt::format("upload-room-{}.zip", ::getpid());
  std::vector<ZipEntry> tiny{{"SKILL.md", skill_md("t")}};
  for (int i = 0; i < 100; ++i) tiny.push_back({fmt::format("f{}", i), "x"});
  const std::string zip = make_zip(scratch, tiny);
  auto use = server::upload_disk_use("t.zip", zip, units);
  // Each `f` file holds one byte but takes a whole block, so 100 of them cost 409600 bytes where
  // the archive declares 100.
  ASSERT_TRUE(use);
  // The skill's folder and 101 files of one block each.
  EXPECT_EQ(*use, (server_store::DiskUse{102 * 4096, 102}));
  auto chain = server::upload_disk_use(
      "t.zip", make_zip(scratch, {{"SKILL.md", skill_md("t")}, {"a/b/c/d/e/f/g/h/x", "x"}}), units);
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, (server_store::DiskUse{11 * 4096, 11}));  // the skill, 8 folders, two files
  // No block for the empty file: the 4096 bytes are the skill's folder, and the two inodes are the
  // folder and the file.
  auto markdown = server::upload_disk_use("SKILL.md", "", units);
  ASSERT_TRUE(markdown);
  EXPECT_EQ(*markdown, (server_store::DiskUse{4096, 2}));  // an empty file still takes its inode
  fs::remove(scratch);
}

// An upload that fails gives back the room it was let in at once, and one
// that is stored keeps only what it holds (its staging folders given back);
// a tenant's upload never waits for another tenant's.
TEST(SkillUploadRoom, AFailedUploadGivesItsRoomBackAndTenantsUploadSideBySide) {
  auto home = support::make_private_temp_dir("upload-room");
  ASSERT_TRUE(home);
  // Guards `held`, and further down also `asked` and `release`, which the two threads share.
  std::mutex mu;
  std::map<std::string, std::int64_t> held;
  // Builds a room that keeps a running balance for one user: `ask` adds and `give_back` takes
  // away, with an inode counted as the 4096 bytes given in `units`. The callbacks copy `user`,
  // since the argument may be gone by the time they run, and refer to the shared map and lock.
  const auto room_of = [&](const std::string& user) {
    server::UploadRoom room;
    room.units = server_store::DiskSpace{0, std::nullopt, 4096, 4096};
    room.ask = [&, user](const server_store::DiskUse& use) -> tl::expected<void, std::string> {
      std::lock_guard lock(mu);
      held[user] += static_cast<std::int64_t>(use.bytes + use.inodes * 4096);
      return {};
    };
    room.give_back = [&, user](const server_store::DiskUse& use) {
      std::lock_guard lock(mu);
      held[user] -= static_cast<std::int64_t>(use.bytes + use.inodes * 4096);
    };
    return room;
  };
  // The front matter says `other` while the skill is `t`, so the upload is refused and whatever
  // was asked for must come back to zero.
  auto failed = server::store_uploaded_skill(*home, "a", "t", "SKILL.md", "---\nname: other\n---\n", room_of("a"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(held["a"], 0);
  ASSERT_TRUE(server::store_uploaded_skill(*home, "a", "t", "SKILL.md", skill_md("t"), room_of("a")));
  // The tenant's skills folder (its first upload makes it), the skill, its
  // versions, the manifest, the version, its copy and its file: seven
  // folders or files of one block and one inode each.
  EXPECT_EQ(held["a"], 7 * 8192);

  // Tenant b's upload waits in its room; tenant a's goes on beside it.
  std::condition_variable changed;
  bool asked = false;
  bool release = false;
  server::UploadRoom slow = room_of("b");
  // Signals that tenant b has reached the question and then holds it there. Waiting on the
  // condition variable lets go of `mu`, so tenant a's own `ask` can still take it.
  slow.ask = [&](const server_store::DiskUse&) -> tl::expected<void, std::string> {
    std::unique_lock lock(mu);
    asked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return {};
  };
  std::thread b([&] { EXPECT_TRUE(server::store_uploaded_skill(*home, "b", "t", "SKILL.md", skill_md("t"), slow)); });
  {
    std::unique_lock lock(mu);
    // Tenant a starts once b is known to be waiting inside its upload. The flag covers the case
    // where b signalled before this wait began.
    changed.wait(lock, [&] { return asked; });
  }
  // If uploads of different tenants shared one lock, this call would never return: b is released
  // just afterwards, by this same thread.
  EXPECT_TRUE(server::store_uploaded_skill(*home, "a", "u", "SKILL.md", skill_md("u"), room_of("a")));
  {
    std::lock_guard lock(mu);
    release = true;
    changed.notify_all();
  }
  b.join();
  std::error_code ec;
  fs::remove_all(*home, ec);
}

}  // namespace

// What a hosted tenant is told of the server's folders, and that a tool's
// answer is rewritten where it lies rather than copied: the answer of a file
// tool is tens of megabytes and names the file it touched.
TEST(TenantVisibleText, FoldersAreToldInTheTenantsTermsWithoutACopyOfTheText) {
  const std::filesystem::path home = "/srv/tarvik-home";
  struct Case {
    std::string managed;
    std::string text;
    std::string told;
  };
  // The tenant's own workspace prefix goes first, then the server's home, and the managed folder
  // becomes `managed`. A folder name must match whole: `u1x` is not taken for `u1`, so that path
  // loses just the home. A path that is exactly one of the first two becomes `.`.
  const std::vector<Case> cases{
      {"/opt/managed-home", "edited /srv/tarvik-home/workspaces/u1/src/f.txt", "edited src/f.txt"},
      {"/opt/managed-home", "in /srv/tarvik-home/workspaces/u1", "in ."},
      {"/opt/managed-home", "/srv/tarvik-home/workspaces/u1x/f", "workspaces/u1x/f"},
      {"/opt/managed-home", "key at /srv/tarvik-home/keys and /srv/tarvik-home", "key at keys and ."},
      {"/opt/managed-home", "/opt/managed-home/skills/a/SKILL.md", "managed/skills/a/SKILL.md"},
      // A managed home named in fewer letters than "managed": told longer.
      {"/m", "see /m/skills/a and /m", "see managed/skills/a and managed"},
      {"/m", "nothing of the server's", "nothing of the server's"},
  };
  for (const auto& c : cases) {
    // Both forms must agree: tenant_visible_text() returns the changed text, while
    // make_tenant_visible() changes the string it is given, which is why the case's text is copied
    // first.
    EXPECT_EQ(server::tenant_visible_text(c.text, home, "u1", std::filesystem::path(c.managed)), c.told) << c.text;
    std::string text = c.text;
    server::make_tenant_visible(text, home, "u1", std::filesystem::path(c.managed));
    EXPECT_EQ(text, c.told) << c.text;
  }

  // A large answer that names its file once, and one that names none.
  for (const bool names : {true, false}) {
    // 8 << 20 is 8 MiB. The path overwrites as many letters as it is long, so the size is the same
    // in both passes.
    std::string answer(8 << 20, 'x');
    const std::string path = "/srv/tarvik-home/workspaces/u1/big.txt";
    if (names) answer.replace(answer.size() / 2, path.size(), path);
    // Remembers where the text lies. The same address afterwards means that the string kept its
    // buffer and was edited in place.
    const char* held = answer.data();
    server::make_tenant_visible(answer, home, "u1", std::filesystem::path("/opt/managed-home"));
    EXPECT_EQ(answer.data(), held) << "the answer was copied";
    EXPECT_EQ(answer.find("/srv/"), std::string::npos);
    // The path of 38 characters shrinks to the 7 of `big.txt`, so the answer ends up 31 bytes
    // shorter. Without a path its size is unchanged.
    EXPECT_EQ(answer.size(), names ? (8u << 20) - path.size() + std::string("big.txt").size() : 8u << 20);
  }
}
