// The one list of what an untrusted workspace's configuration keeps: every
// key a loader reads must be on it, the filter must keep only what it says,
// and what is shown to the model must not carry secrets.
#include "config/workspace_keys.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/secret_settings.hpp"
#include "config/settings.hpp"
#include "config_homes.hpp"
#include "support/json_decode.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

// Joins the key lists of both loaders. A key that both read may appear twice, which does no harm
// because the callers only look keys up. The views do not own their text, so it has to outlive the
// lists they came from.
std::vector<std::string_view> keys_the_loaders_read() {
  std::vector<std::string_view> keys = settings_file_keys();
  for (const auto key : runtime_config_keys()) keys.push_back(key);
  return keys;
}

TEST(WorkspaceKeyList, NamesEveryKeyTheLoadersRead) {
  const auto keys = keys_the_loaders_read();
  // The reader's own field list, not a copy of it: a few it must hold.
  for (const std::string_view known : {"model", "env", "hooks", "statusLine", "notificationHooks", "oauth"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), known), keys.end()) << known;
  }
  for (const auto key : keys) {
    // A null rule means the key is not on the list at all, which differs from being listed as
    // dropped. The filter drops unlisted keys silently, so this is where adding a key to a loader
    // forces a decision about it.
    EXPECT_NE(workspace_key_rule(key), nullptr)
        << "`" << key << "` is read from settings files but the workspace key list neither keeps nor drops it";
  }
}

TEST(WorkspaceKeyList, EveryListedSettingsKeyIsOneTheReaderKnows) {
  // A known key with a value of the wrong shape fails the file; an unknown
  // key is skipped. So a key whose bad value fails is a key the reader reads.
  const auto settings_keys = settings_file_keys();
  for (const auto key : settings_keys) {
    Settings out;
    // For `model` the text is `{"model": [[[[1]]]]}`; four nested arrays are meant to be the wrong
    // shape whatever the key holds.
    const std::string text = "{\"" + std::string(key) + "\": [[[[1]]]]}";
    const auto status = support::decode_text_with(text, [&](support::JsonSource& src) { return decode_json(src, out); });
    EXPECT_FALSE(status) << key;
  }
  // The control: the same odd value under an unknown key must decode, which shows that the
  // failures above come from the key being read and not from the value.
  Settings out;
  EXPECT_TRUE(support::decode_text_with(R"j({"noSuchKey": [[[[1]]]]})j",
                                        [&](support::JsonSource& src) { return decode_json(src, out); }));
}

TEST(WorkspaceKeyList, HasOneRowPerKeyAndMembersWhereItKeepsMembers) {
  std::set<std::string_view> seen;
  for (const auto& rule : workspace_key_rules()) {
    // insert() reports false in `second` when the key is already there, so a second row for one
    // key is caught.
    EXPECT_TRUE(seen.insert(rule.key).second) << "twice: " << rule.key;
    // Comparing the two booleans checks both directions: a Members rule with no members is wrong,
    // and so is a member list on a rule that would ignore it.
    EXPECT_EQ(rule.keep == UntrustedKeep::Members, !rule.members.empty()) << rule.key;
  }
  // What runs, loads, reaches out or widens is never kept.
  for (const std::string_view outward : {"hooks", "mcpServers", "allowedMcpServers", "plugins", "enabledPlugins", "env",
                                         "oauth", "sandbox", "permissionMode", "defaultMode", "permissions", "autoMode",
                                         "additionalDirectories", "statusLine", "notificationHooks"}) {
    // Asserted first because the next line dereferences the rule.
    ASSERT_NE(workspace_key_rule(outward), nullptr) << outward;
    EXPECT_EQ(workspace_key_rule(outward)->keep, UntrustedKeep::Dropped) << outward;
  }
}

// The `outside` folder sits next to the workspace, giving `../outside` and the link in the test
// below somewhere real to lead.
class UntrustedLayerFilter : public testing_support::ConfigHomesTest {
 protected:
  UntrustedLayerFilter() : ConfigHomesTest("tarvik-ws-keys") {}
  void SetUp() override {
    ConfigHomesTest::SetUp();
    fs::create_directories(workspace() / ".tarvik");
    fs::create_directories(root() / "outside");
  }
  fs::path ws() const { return fs::canonical(workspace()); }

  // Parses a layer, filters a copy of it in place and renders what is left, so a case can compare
  // plain text. The text must be a JSON object, since the object is dereferenced straight away.
  // Rendering puts keys in sorted order, so expected strings list `systemPrompt` before `theme`
  // whatever order the input had.
  std::string kept(std::string_view layer_text) const {
    auto parsed = JsonValue::parse(layer_text);
    EXPECT_TRUE(parsed) << layer_text;
    JsonObject layer = *parsed->as_object();
    keep_untrusted_layer_keys(layer, ws());
    return JsonValue(std::move(layer)).render();
  }
};

TEST_F(UntrustedLayerFilter, KeepsOnlyWhatTheListKeeps) {
  // Makes `out` look like an ordinary folder name in the workspace while it leads outside.
  fs::create_directory_symlink(root() / "outside", ws() / "out");
  struct Case {
    const char* layer;
    const char* kept;
  };
  // A rule can keep part of a key: `permissionRules` loses `allow` but keeps `ask` and `deny`.
  // Given as a bare array it has no members to choose from, so the whole key goes. The memory
  // directory is judged by its value: `notes` stays, while an absolute path, `..`, the link and a
  // number are dropped.
  const Case cases[] = {
      {R"j({"model":"m","theme":"dark","systemPrompt":"be brief"})j", R"j({"model":"m","systemPrompt":"be brief","theme":"dark"})j"},
      {R"j({"hooks":{"Stop":["x"]},"env":{"A":"b"},"mcpServers":{}})j", "{}"},
      // Keys invented later are dropped until the list names them.
      {R"j({"someFutureKey":true,"model":"m"})j", R"j({"model":"m"})j"},
      {R"j({"permissionRules":{"allow":["Bash(*)"],"ask":["Edit(*)"],"deny":["Read(.env)"]}})j",
       R"j({"permissionRules":{"ask":["Edit(*)"],"deny":["Read(.env)"]}})j"},
      {R"j({"permissionRules":["Bash(*)"]})j", "{}"},
      {R"j({"autoMemoryDirectory":"notes"})j", R"j({"autoMemoryDirectory":"notes"})j"},
      {R"j({"autoMemoryDirectory":""})j", R"j({"autoMemoryDirectory":""})j"},
      {R"j({"autoMemoryDirectory":"/etc"})j", "{}"},
      {R"j({"autoMemoryDirectory":"../outside"})j", "{}"},
      {R"j({"autoMemoryDirectory":"out"})j", "{}"},
      {R"j({"autoMemoryDirectory":7})j", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(c.layer), c.kept) << c.layer;
}

// Both loaders take a workspace layer through the same list, the
// `.ardent/settings.json` fallback included.
TEST_F(UntrustedLayerFilter, BothLoadersUseTheList) {
  // SetUp creates `.tarvik` but puts no settings file in it, so the fallback is what gets read.
  write(workspace() / ".ardent" / "settings.json",
        R"j({"model":"m","env":{"LD_PRELOAD":"/x.so"},"statusLine":{"command":"run"},"viModeEnabled":true})j");
  // Trust is passed in directly here, so the two loads read the same file and differ only in that
  // argument.
  const Settings untrusted = load_settings(ws(), WorkspaceTrust::Untrusted);
  EXPECT_EQ(untrusted.model, "m");
  EXPECT_TRUE(untrusted.vi_mode_enabled);
  EXPECT_TRUE(untrusted.env.empty());
  EXPECT_FALSE(untrusted.status_line);
  const Settings trusted = load_settings(ws(), WorkspaceTrust::Trusted);
  EXPECT_EQ(trusted.env.at("LD_PRELOAD"), "/x.so");
  EXPECT_TRUE(trusted.status_line);

  // The runtime loader gets its own file with a different model, so `m2` shows that this file was
  // read.
  write(workspace() / ".tarvik.json", R"j({"model":"m2","sandbox":{"enabled":false},"futureKey":1})j");
  auto config = ConfigLoader{ws(), user()}.load(WorkspaceTrust::Untrusted);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->feature_config.model, "m2");
  // This tests whether the optional is set, not the flag in it: a planted `false` that got through
  // would make it true and fail here.
  EXPECT_FALSE(config->feature_config.sandbox.enabled);
  EXPECT_EQ(config->get("futureKey"), nullptr);
}

TEST(SecretSettings, KeyNamesThatLookSecret) {
  struct Case {
    const char* key;
    bool secret;
  };
  // `monkey` contains "key" and `includeCoAuthoredBy` contains "auth" once case is ignored.
  // Masking too much only hides a harmless value, while masking too little would show a secret.
  // `autoMemoryDirectory` comes close to "auth" but does not contain it.
  const Case cases[] = {
      {"apiKey", true},        {"API_KEY", true},       {"Authorization", true}, {"X-Auth-Token", true},
      {"client_secret", true}, {"password", true},      {"tokenUrl", true},      {"oauth", true},
      {"credentials", true},   {"Cookie", true},        {"model", false},        {"clientId", false},
      {"autoMemoryDirectory", false}, {"url", false},
      // Inside a name, whatever its case and joins.
      {"apitoken", true},      {"APITOKEN2", true},     {"privatekey", true},    {"myBearerValue", true},
      {"sessioncookie", true}, {"PASS_WORD", true},     {"db.passwd", true},     {"x-authorization-v2", true},
      {"upstreamSecretRef", true},
      // A harmless name that holds a word is masked too.
      {"monkey", true},        {"includeCoAuthoredBy", true},
  };
  for (const auto& c : cases) EXPECT_EQ(names_a_secret(c.key), c.secret) << c.key;
}

TEST(SecretSettings, HeadersSecretKeysAndSecretEnvNamesAreMasked) {
  // Different reasons for masking meet here. `X-Team` has a harmless name but is a header, so its
  // value goes. `clientId` is harmless too, but it sits under `oauth`, whose name matches. In
  // `env` the variable's own name decides, and the password inside `list` needs the walk to enter
  // arrays.
  auto parsed = JsonValue::parse(R"j({
    "mcpServers": {"remote": {"type": "http", "url": "https://mcp.example/x",
                              "headers": {"Authorization": "Bearer op-secret", "X-Team": "team-7"}}},
    "oauth": {"clientId": "op-client", "tokenUrl": "https://auth.example/t"},
    "env": {"GITHUB_TOKEN": "ghp_x", "EDITOR": "vi"},
    "list": [{"password": "p"}],
    "upstream": {"apitoken": "tok-1", "APITOKEN2": "tok-2", "privatekey": "pk-3"},
    "model": "m"
  })j");
  ASSERT_TRUE(parsed);
  JsonObject object = *parsed->as_object();
  mask_secret_settings(object);
  const std::string shown = JsonValue(std::move(object)).render();
  // The `p` is searched for with its quotes, because the bare letter also occurs in text that
  // stays, such as `https`.
  for (const char* hidden : {"op-secret", "team-7", "op-client", "ghp_x", "\"p\"", "tok-1", "tok-2", "pk-3"}) {
    EXPECT_EQ(shown.find(hidden), std::string::npos) << hidden << " in " << shown;
  }
  // Guards against masking everything: the URL shares an object with the masked headers, and
  // `EDITOR` shares one with the masked token.
  for (const char* stays : {"https://mcp.example/x", "\"EDITOR\":\"vi\"", "\"model\":\"m\""}) {
    EXPECT_NE(shown.find(stays), std::string::npos) << stays << " not in " << shown;
  }
}

}  // namespace
}  // namespace runtime
