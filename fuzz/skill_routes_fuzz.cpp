// The skill routes' request parts, arbitrary: the skill name in the path,
// the `view` and `cwd` query values, the tenant header and a match request's
// body, answered by the real server application over a small catalogue
// (managed-free, one workspace, one stored upload, one shared skill). The
// reading routes must never write, and every answer is JSON.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fuzz_util.hpp"
#include "server/app.hpp"
#include "server/skill_catalog.hpp"
#include "server/skill_upload.hpp"
#include "store/server_store.hpp"

namespace fs = std::filesystem;

namespace {

// Turns each input into one skills request, runs it through a real application and checks the
// answer. The application and its seeded home folder are built on the first input and shared by
// later ones, so state left by one input is there for the next. Files under server-skills are
// counted around the request to catch writes. The name and tenant fields are also given straight
// to their validators, whichever route was chosen.
struct World {
  fs::path home;
  std::unique_ptr<server::App> app;
};

World& world() {
  static World w = [] {
    World made;
    made.home = fuzz::scratch_dir() / "server";
    // The seeds are written before the application is created, and cover skills in two differently
    // named folders, a command file and a shared skill. Two of them are called deploy in different
    // letter case.
    fuzz::write_scratch("server/ws/.tarvik/skills/pdf-tools/SKILL.md",
                        "---\nname: pdf-tools\ndescription: Work with PDF files\npaths: \"*.pdf\"\n---\nRead.\n");
    fuzz::write_scratch("server/ws/.ardent/skills/deploy/SKILL.md", "---\nname: Deploy\n---\nShip.\n");
    fuzz::write_scratch("server/ws/.tarvik/commands/hello.md", "Say hello.\n");
    fuzz::write_scratch("server/server-skills/shared/deploy/SKILL.md", "---\nname: deploy\n---\nShared.\n");
    fuzz::check(static_cast<bool>(server::store_uploaded_skill(made.home, "owner", "report", "SKILL.md",
                                                                "---\nname: report\n---\nReport.\n")),
                "seed upload stored");
    auto store = server_store::ServerStore::open(made.home / "knowledge.db");
    // Checked first because the store is dereferenced and moved into the application state below.
    fuzz::check(static_cast<bool>(store), "store opened");
    server::AppOptions options;
    options.config_home = made.home;
    options.turn_workers = 1;
    made.app = std::make_unique<server::App>(server::AppState(std::move(*store)), std::move(options));
    return made;
  }();
  return w;
}

// Folders are counted as well as files, so even a new empty folder changes the result. A root that
// cannot be opened counts as 0, and an error during the walk ends it with the count so far.
std::uintmax_t files_under(const fs::path& root) {
  std::uintmax_t count = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    ++count;
  }
  return count;
}

// The answer itself: a rerank answers once its worker is done with it.
server::Response answer_of(server::Response response) {
  if (!response.pending) return response;
  std::promise<server::Response> answer;
  auto ready = answer.get_future();
  // The callback holds a reference to the local promise, so this function must not return before
  // the answer arrives; get() blocks until then.
  response.pending->on_complete([&answer](server::Response r) { answer.set_value(std::move(r)); });
  return ready.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  fuzz::Fields input(data, size);
  const std::string route = input.next(1);
  const std::string name = input.next(128);
  const std::string view = input.next(16);
  std::string cwd = input.next(128);
  const std::string tenant = input.next(64);
  const std::string body = input.rest();
  // "@" stands for the workspace, so seeds can reach it.
  if (cwd == "@") cwd = (w.home / "ws").string();

  server::Request request;
  request.headers.emplace("host", "127.0.0.1");
  // Empty fields are left out instead of sent empty, so the routes also meet requests without a
  // tenant, view or cwd.
  if (!tenant.empty()) request.headers.emplace("x-tenant-id", tenant);
  if (!view.empty()) request.query.emplace("view", view);
  if (!cwd.empty()) request.query.emplace("cwd", cwd);
  // The first byte picks the route: m posts a match, d asks for one skill, and anything else,
  // including empty input, lists them.
  const char kind = route.empty() ? 'l' : route[0];
  if (kind == 'm') {
    request.method = "POST";
    request.path = "/v1/skills/match";
    request.headers.emplace("content-type", "application/json");
    request.body = body;
  } else if (kind == 'd') {
    request.method = "GET";
    // The name goes in unescaped, so it may hold slashes and make a path of more segments.
    request.path = "/v1/skills/" + name;
  } else {
    request.method = "GET";
    request.path = "/v1/skills";
  }

  // Must be taken before the request is handled, as it is the baseline for the check after it.
  const std::uintmax_t before = files_under(w.home / "server-skills");
  const server::Response response = answer_of(w.app->handle(request));
  fuzz::check(files_under(w.home / "server-skills") == before, "reading the catalogue writes nothing");
  if (response.content_type == "application/json") {
    fuzz::check(nlohmann::json::accept(response.body), "a JSON answer is JSON");
  }
  if (response.status == 200 && kind == 'm') {
    const auto matches = nlohmann::json::parse(response.body)["matches"];
    // Starts above the highest allowed score so the first match passes the order check. Scores 0.9
    // then 0.4 pass; 0.4 then 0.9 fail.
    double last = 2.0;
    for (const auto& match : matches) {
      const double score = match["score"].get<double>();
      fuzz::check(score > 0.0 && score <= 1.0, "a score is in (0, 1]");
      fuzz::check(score <= last, "matches come best first");
      last = score;
    }
  }
  // The names an upload would accept are one plain folder name.
  if (auto valid = server::validated_skill_name(name)) {
    fuzz::check(!valid->empty() && *valid != "." && valid->find('/') == std::string::npos &&
                    valid->find('\\') == std::string::npos && valid->find("..") == std::string::npos,
                "an accepted skill name is one folder name");
  }
  if (auto dir = server::user_skills_dir(w.home, tenant)) {
    // Comparing the direct parent also rejects nesting: a tenant kept as a/b would have users/a as
    // its parent and fail.
    fuzz::check(dir->parent_path() == w.home / "server-skills" / "users", "a user folder stays in the users folder");
  }
  return 0;
}
