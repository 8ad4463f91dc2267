#include "config/secret_store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "support/base64.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::EnvScope;

std::string slurp(const fs::path& p) { return support::read_file(p).value().value_or("<missing>"); }

mode_t file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string hex(const MasterKey& key) {
  std::string out;
  for (auto b : key) out += fmt::format("{:02x}", b);
  return out;
}

// Every test runs against a store home that does not exist yet, inside a
// private temp dir, with no key in the environment.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TARVIK_CONFIG_HOME", home().string()).set("HOME", dir_.path().string());
    env_.unset("TARVIK_SECRET_KEY").unset("USERPROFILE");
  }
  fs::path home() const { return dir_.path() / "store"; }
  fs::path creds() const { return home() / "credentials.json"; }
  fs::path key_file() const { return home() / "secret.key"; }
  void write_creds(const std::string& text) {
    ASSERT_TRUE(support::write_file_atomic(creds(), text));
  }

  support::TempDir dir_ = support::TempDir::create("secret-store-test").value();
  EnvScope env_;
};

TEST_F(SecretStoreTest, SecretTextShapeAndRoundTrip) {
  for (std::size_t n : {1u, 2u, 3u, 17u, 64u}) {
    const std::string plain(n, 'k');
    SCOPED_TRACE(n);
    auto secret = encrypt_secret(plain);
    ASSERT_TRUE(secret) << secret.error().message;
    EXPECT_TRUE(secret->starts_with("enc:v1:"));
    EXPECT_EQ(secret->find(':', 7), 23u);  // 16-character nonce
    EXPECT_EQ(secret->size(), 24 + 4 * ((n + 16 + 2) / 3));
    EXPECT_EQ(decrypt_secret(*secret).value(), plain);
  }
  // The first use made the key file: 44 base64 characters and a newline.
  const std::string key_text = slurp(key_file());
  ASSERT_EQ(key_text.size(), 45u);
  EXPECT_EQ(key_text.back(), '\n');
  EXPECT_EQ(support::base64_decode(key_text.substr(0, 44)).value().size(), 32u);
  EXPECT_EQ(file_mode(key_file()), 0600u);
}

TEST_F(SecretStoreTest, FreshNonceEachTime) {
  auto a = encrypt_secret("sk-same");
  auto b = encrypt_secret("sk-same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(decrypt_secret(*a).value(), "sk-same");
  EXPECT_EQ(decrypt_secret(*b).value(), "sk-same");
}

TEST_F(SecretStoreTest, PassThroughNeedsNoKey) {
  EXPECT_EQ(encrypt_secret("").value(), "");
  EXPECT_EQ(encrypt_secret("enc:v1:").value(), "enc:v1:");
  EXPECT_EQ(encrypt_secret("enc:v1:anything").value(), "enc:v1:anything");
  EXPECT_EQ(decrypt_secret("").value(), "");
  EXPECT_EQ(decrypt_secret("sk-plain-key").value(), "sk-plain-key");
  EXPECT_EQ(decrypt_secret("enc:v").value(), "enc:v");
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_TRUE(is_encrypted_secret("enc:v1:"));
  EXPECT_FALSE(is_encrypted_secret("enc:v1"));
  EXPECT_FALSE(is_encrypted_secret("ENC:v1:x"));
}

TEST_F(SecretStoreTest, MalformedSecretTextsAreInvalidData) {
  const std::string good = encrypt_secret("sk-abcdef").value();
  const std::string nonce = good.substr(7, 16);
  const std::string payload = good.substr(24);
  std::string altered = payload;
  altered[0] = altered[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: any message
  };
  const Case cases[] = {
      {"prefix only", "enc:v1:", "encrypted secret is missing nonce or payload"},
      {"no colon", "enc:v1:AAAAAAAA", "encrypted secret is missing nonce or payload"},
      {"nonce not base64", "enc:v1:!!!!:" + payload, ""},
      {"payload not canonical", "enc:v1:" + nonce + ":" + payload + "=", ""},
      {"short nonce", "enc:v1:" + support::base64_encode("12345678") + ":" + payload,
       "encrypted secret nonce must be 12 bytes, got 8"},
      {"empty nonce", "enc:v1::" + payload, "encrypted secret nonce must be 12 bytes, got 0"},
      {"payload shorter than the tag", "enc:v1:" + nonce + ":" + support::base64_encode("abc"),
       "secret decryption failed: wrong key or altered secret text"},
      {"altered ciphertext", "enc:v1:" + nonce + ":" + altered,
       "secret decryption failed: wrong key or altered secret text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt_secret(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CredentialErrorKind::InvalidData);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST_F(SecretStoreTest, NonUtf8PlaintextIsRefused) {
  // The store seals whatever bytes it is given; it refuses them on the way
  // back out.
  auto bad = encrypt_secret("\xff\xfe");
  ASSERT_TRUE(bad);
  auto r = decrypt_secret(*bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialErrorKind::InvalidData);
  EXPECT_EQ(r.error().message, "decrypted secret is not valid UTF-8");
}

TEST_F(SecretStoreTest, EmptyKeyVariableFailsOnlyWhenAKeyIsNeeded) {
  for (const char* value : {"", "   ", "\t\n"}) {
    SCOPED_TRACE(fmt::format("TARVIK_SECRET_KEY='{}'", value));
    env_.unset("TARVIK_SECRET_KEY");
    const std::string secret = encrypt_secret("sk-abc").value();
    env_.set("TARVIK_SECRET_KEY", value);
    for (auto r : {encrypt_secret("sk-abc"), decrypt_secret(secret)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, CredentialErrorKind::InvalidInput);
      EXPECT_EQ(r.error().message, "secret key material cannot be empty");
    }
    EXPECT_EQ(encrypt_secret("").value(), "");
    EXPECT_EQ(encrypt_secret("enc:v1:x").value(), "enc:v1:x");
    EXPECT_EQ(decrypt_secret("plain").value(), "plain");
  }
}

TEST_F(SecretStoreTest, KeyMaterialForms) {
  const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string hex_lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  struct Case {
    const char* name;
    std::string material;
    std::string key_hex;
  };
  const Case cases[] = {
      {"base64 of 32 bytes", b64, hex_lower},
      {"base64 with blanks around", "  " + b64 + "\n", hex_lower},
      {"hex lower case", hex_lower, hex_lower},
      {"hex upper case", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", hex_lower},
      {"64 characters, one not hex: hashed", "g" + std::string(63, '0'),
       "1614e60834aeed9a0b5e6a4bd32019ff31ead7bfed33bc6be7e7a0f88316166e"},
      {"passphrase: hashed", "correct horse",
       "4104d36f8da2c254349f85836793ebe029e0c957063a34c91c2e9203187b5631"},
      {"base64 of 24 bytes: hashed", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",
       "bffcb3cc4ae9b1be18646be4a2902233285f09e73e64b88a821c94fedf788462"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = derive_key_material(c.material);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex(*key), c.key_hex);
  }
}

TEST_F(SecretStoreTest, EquivalentKeyFormsReadEachOthersSecrets) {
  const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  env_.set("TARVIK_SECRET_KEY", b64);
  const std::string secret = encrypt_secret("sk-shared").value();
  env_.set("TARVIK_SECRET_KEY", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  EXPECT_EQ(decrypt_secret(secret).value(), "sk-shared");
  env_.unset("TARVIK_SECRET_KEY");
  ASSERT_TRUE(support::write_file_atomic(key_file(), b64 + "\n"));
  EXPECT_EQ(decrypt_secret(secret).value(), "sk-shared");
  env_.set("TARVIK_SECRET_KEY", "another key");
  EXPECT_FALSE(decrypt_secret(secret));
  // Bytes that are not UTF-8 stand for U+FFFD.
  env_.set("TARVIK_SECRET_KEY", "\xff");
  const std::string lossy = encrypt_secret("sk-lossy").value();
  env_.set("TARVIK_SECRET_KEY", "\xef\xbf\xbd");
  EXPECT_EQ(decrypt_secret(lossy).value(), "sk-lossy");
}

TEST_F(SecretStoreTest, UnusableKeyFileIsReportedNotReplaced) {
  fs::create_directories(key_file());  // a directory where the file should be
  auto r = encrypt_secret("sk-x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(key_file()));

  fs::remove(key_file());
  ASSERT_TRUE(support::write_file_atomic(key_file(), "\xff\xfe\n"));
  r = encrypt_secret("sk-x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialErrorKind::InvalidData);
  EXPECT_EQ(slurp(key_file()), "\xff\xfe\n");
}

TEST_F(SecretStoreTest, AnEmptyKeyFileLeftByACrashIsReplaced) {
  // A process killed between creating the key file and writing it left it
  // empty; nothing can have been sealed under it, so the next use makes a
  // key instead of failing every credential save from then on. Several
  // threads at once must still end up with one key.
  constexpr int kThreads = 6;
  fs::create_directories(home());
  ASSERT_TRUE(support::write_file_atomic(key_file(), "", {.mode = 0600}));
  std::vector<std::string> secrets(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = encrypt_secret(fmt::format("sk-{}", i));
      if (r) secrets[i] = *r;
      else errors[i] = r.error().message;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(errors[i], "") << i;
    EXPECT_EQ(decrypt_secret(secrets[i]).value(), fmt::format("sk-{}", i));
  }
  EXPECT_EQ(slurp(key_file()).size(), 45u);
  EXPECT_EQ(file_mode(key_file()), 0600u);
  ASSERT_TRUE(save_managed_provider_credential("openai", "OPENAI_API_KEY", "sk-saved", "api_key"));
  EXPECT_EQ(load_managed_provider_credentials().value().at(0).api_key, "sk-saved");

  // A key file holding only blanks is not ours to replace.
  ASSERT_TRUE(support::write_file_atomic(key_file(), "  \n", {.mode = 0600}));
  EXPECT_FALSE(encrypt_secret("sk-x"));
  EXPECT_EQ(slurp(key_file()), "  \n");
}

TEST_F(SecretStoreTest, ConcurrentFirstUseLeavesOneKey) {
  // Several rounds, each from a missing key file, with all threads released
  // at once: every secret must decrypt under the one key that remains.
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(home());
    std::atomic<int> ready{0};
    std::vector<std::string> secrets(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        auto r = encrypt_secret(fmt::format("sk-thread-{}", i));
        if (r) secrets[i] = *r;
        else errors[i] = r.error().message;
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      SCOPED_TRACE(fmt::format("round {} thread {}", round, i));
      ASSERT_EQ(errors[i], "");
      auto plain = decrypt_secret(secrets[i]);
      ASSERT_TRUE(plain) << plain.error().message;
      EXPECT_EQ(*plain, fmt::format("sk-thread-{}", i));
    }
    EXPECT_EQ(file_mode(key_file()), 0600u);
  }
}

TEST_F(SecretStoreTest, NoHomeIsNotFound) {
  env_.unset("TARVIK_CONFIG_HOME").unset("HOME").unset("USERPROFILE");
  for (auto r : {encrypt_secret("sk"), decrypt_secret("enc:v1:" + support::base64_encode("123456789012") + ":" +
                                                     support::base64_encode(std::string(20, 'x')))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CredentialErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "HOME/USERPROFILE not set");
  }
  auto save = save_managed_provider_credential("Tarvik", "TARVIK_API_KEY", "sk", "api_key");
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message, "HOME/USERPROFILE not set");
  // A key in the environment needs no home.
  env_.set("TARVIK_SECRET_KEY", "k");
  EXPECT_TRUE(encrypt_secret("sk"));
}

TEST(SecretPreview, ByLength) {
  struct Case {
    std::string key;
    std::string preview;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "****"},
      {"abcdefgh", "****"},
      {"abcdefghi", "abcd...fghi"},  // the fifth character is in neither part
      {"abcdefghijkl", "abcd...ijkl"},
      {"sk-ant-api03-XYZW", "sk-a...XYZW"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9...\xc3\xa9\xc3\xa9"},
      {"a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "a\xc3\xa9...\xc3\xa9\xc3\xa9"},  // cuts at whole characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(preview_secret(c.key), c.preview);
  }
}

TEST_F(SecretStoreTest, ReadingRoots) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<json> root;            // none: an error
    std::string message;
  };
  const Case cases[] = {
      {"missing", std::nullopt, json::object(), ""},
      {"empty", "", json::object(), ""},
      {"blanks only", " \n\t\n", json::object(), ""},
      {"object", R"({"a": {"b": 1}})", json{{"a", {{"b", 1}}}}, ""},
      {"array", "[]", std::nullopt, "credentials root must be a JSON object"},
      {"string", R"("x")", std::nullopt, "credentials root must be a JSON object"},
      {"broken", "{\"a\":", std::nullopt, "EOF while parsing a value at line 1 column 5"},
      {"not UTF-8", "{\"a\": \"\xff\"}", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_.path() / "root.json";
    fs::remove(path);
    if (c.content) {
      ASSERT_TRUE(support::write_file_atomic(path, *c.content));
    }
    auto r = read_credentials_root(path);
    if (c.root) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.root);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, CredentialErrorKind::InvalidData);
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().message, path.string() + ": " + c.message) << "names the file to mend";
      }
    }
  }
  fs::create_directories(dir_.path() / "dir.json");
  auto r = read_credentials_root(dir_.path() / "dir.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialErrorKind::Io);
}

TEST_F(SecretStoreTest, WritingRoots) {
  const json root = {{"zeta", 1}, {"Alpha", {{"b", true}, {"a", json::array({1, "x"})}}}, {"empty", json::object()}};
  ASSERT_TRUE(write_credentials_root_json(root));
  EXPECT_EQ(slurp(creds()),
            "{\n"
            "  \"Alpha\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      \"x\"\n"
            "    ],\n"
            "    \"b\": true\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"zeta\": 1\n"
            "}\n");
  EXPECT_EQ(file_mode(creds()), 0600u);
  EXPECT_EQ(load_credentials_root_json().value(), root);
  // Only the file itself is left: no fixed-name or stray temp file.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home())) ++entries;
  EXPECT_EQ(entries, 1);

  auto bad = write_credentials_root_json(json::array());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CredentialErrorKind::InvalidInput);
  EXPECT_EQ(bad.error().message, "credentials root must be a JSON object");
}

TEST_F(SecretStoreTest, SaveWritesEncryptedEntryAndKeepsOtherKeys) {
  write_creds(R"({"apps": {"slack": {"on": true}}, "oauth": {"encrypted": "enc:v1:x"}, "custom": [1, 2],
                  "providers": {"Tarvik": {"env_var": "OLD", "extra": "gone after save"},
                                "other": {"env_var": "X", "api_key": "kept"}}})");
  const auto before = static_cast<std::uint64_t>(support::now_millis());
  ASSERT_TRUE(save_managed_provider_credential("Tarvik", "TARVIK_API_KEY", "sk-live-0123456789", "api_key"));
  const auto after = static_cast<std::uint64_t>(support::now_millis());

  const std::string text = slurp(creds());
  const json root = json::parse(text);
  EXPECT_EQ(text, root.dump(2) + "\n");  // two-space, sorted, final newline
  EXPECT_EQ(file_mode(creds()), 0600u);
  EXPECT_EQ(file_mode(key_file()), 0600u);
  EXPECT_EQ(text.find("sk-live-0123456789"), std::string::npos);

  const json& entry = root["providers"]["Tarvik"];
  EXPECT_EQ(entry.size(), 5u);
  EXPECT_EQ(entry["env_var"], "TARVIK_API_KEY");
  EXPECT_EQ(entry["api_key_preview"], "sk-l...6789");
  EXPECT_EQ(entry["auth_method"], "api_key");
  EXPECT_TRUE(entry["updated_at"].is_number_unsigned());
  EXPECT_GE(entry["updated_at"].get<std::uint64_t>(), before);
  EXPECT_LE(entry["updated_at"].get<std::uint64_t>(), after);
  EXPECT_EQ(decrypt_secret(entry["api_key_encrypted"].get<std::string>()).value(), "sk-live-0123456789");
  EXPECT_EQ(root["active_provider"], "Tarvik");
  EXPECT_EQ(root["apps"], json::parse(R"({"slack": {"on": true}})"));
  EXPECT_EQ(root["oauth"], json::parse(R"({"encrypted": "enc:v1:x"})"));
  EXPECT_EQ(root["custom"], json::array({1, 2}));
  EXPECT_EQ(root["providers"]["other"], json::parse(R"({"env_var": "X", "api_key": "kept"})"));
}

TEST_F(SecretStoreTest, SaveOnFreshHomeCreatesEverything) {
  ASSERT_FALSE(fs::exists(home()));
  ASSERT_TRUE(save_managed_provider_credential("Tarvik", "TARVIK_AUTH_TOKEN", " tok ", "oauth"));
  const json root = json::parse(slurp(creds()));
  EXPECT_EQ(root.size(), 2u);
  // Texts are stored as passed, untrimmed.
  EXPECT_EQ(decrypt_secret(root["providers"]["Tarvik"]["api_key_encrypted"].get<std::string>()).value(), " tok ");
  EXPECT_EQ(root["providers"]["Tarvik"]["api_key_preview"], "****");
  EXPECT_EQ(file_mode(key_file()), 0600u);
  // The home holds the key: no moment when another local user may enter.
  EXPECT_EQ(file_mode(home()), 0700u);
}

TEST_F(SecretStoreTest, SaveRefusesBadRootsAndLeavesThemAlone) {
  const std::string cases[] = {R"({"providers": []})", R"({"providers": "x"})", "{broken", "[1]"};
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    write_creds(content);
    auto r = save_managed_provider_credential("Tarvik", "TARVIK_API_KEY", "sk", "api_key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CredentialErrorKind::InvalidData);
    if (content.starts_with("{\"providers\"")) {
      EXPECT_EQ(r.error().message, "providers entry must be an object");
    }
    EXPECT_EQ(slurp(creds()), content);
  }
}

TEST_F(SecretStoreTest, LoadMigratesLegacyPlainKeys) {
  write_creds(R"({"apps": {"a": 1}, "providers": {"legacy": {"env_var": " LEGACY_KEY ", "api_key": " sk-legacy-key-99 ", "keep": 7}}})");
  const auto before = static_cast<std::uint64_t>(support::now_millis());
  auto loaded = load_managed_provider_credentials();
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0], (ManagedProviderCredential{"legacy", "LEGACY_KEY", "sk-legacy-key-99", "sk-l...y-99",
                                                     "api_key", 0}));

  const json root = json::parse(slurp(creds()));
  const json& entry = root["providers"]["legacy"];
  EXPECT_FALSE(entry.contains("api_key"));
  EXPECT_EQ(decrypt_secret(entry["api_key_encrypted"].get<std::string>()).value(), "sk-legacy-key-99");
  EXPECT_EQ(entry["api_key_preview"], "sk-l...y-99");
  EXPECT_EQ(entry["auth_method"], "api_key");
  EXPECT_GE(entry["updated_at"].get<std::uint64_t>(), before);
  EXPECT_EQ(entry["env_var"], " LEGACY_KEY ");
  EXPECT_EQ(entry["keep"], 7);
  EXPECT_EQ(root["apps"], json::parse(R"({"a": 1})"));

  // Now current: a second load leaves the file's bytes alone.
  const std::string settled = slurp(creds());
  auto again = load_managed_provider_credentials();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].api_key, "sk-legacy-key-99");
  EXPECT_EQ((*again)[0].updated_at, entry["updated_at"].get<std::uint64_t>());
  EXPECT_EQ(slurp(creds()), settled);
}

TEST_F(SecretStoreTest, LoadSkipsUnusableEntriesInProviderOrder) {
  const std::string secret = encrypt_secret("sk-b-secret").value();
  json providers = {
      {"a-not-object", "x"},
      {"b-empty", json::object()},
      {"c-env-not-string", {{"env_var", 1}, {"api_key", "k"}}},
      {"d-env-blank", {{"env_var", "  "}, {"api_key", "k"}}},
      {"e-no-key", {{"env_var", "E"}}},
      {"f-blank-encrypted-no-fallback", {{"env_var", "F"}, {"api_key_encrypted", " "}, {"api_key", "k"}}},
      {"g-key-not-string", {{"env_var", "G"}, {"api_key_encrypted", 5}}},
      {"Z-current",
       {{"env_var", "Z"}, {"api_key_encrypted", secret}, {"api_key_preview", ""}, {"auth_method", ""},
        {"updated_at", 42}}},
      {"b-current",
       {{"env_var", "B"}, {"api_key_encrypted", secret}, {"api_key_preview", "pv"}, {"auth_method", "oauth"},
        {"updated_at", "not a number"}}},
  };
  write_creds(json{{"providers", providers}}.dump(2) + "\n");
  const std::string before = slurp(creds());
  auto loaded = load_managed_provider_credentials();
  ASSERT_TRUE(loaded) << loaded.error().message;
  const std::vector<ManagedProviderCredential> expected = {
      {"Z-current", "Z", "sk-b-secret", "sk-b...cret", "", 42},  // empty preview recomputed, empty method kept
      {"b-current", "B", "sk-b-secret", "pv", "oauth", 0},
  };
  EXPECT_EQ(*loaded, expected);
  EXPECT_EQ(slurp(creds()), before);  // nothing needed migrating
}

TEST_F(SecretStoreTest, LoadWithoutProvidersReturnsNothing) {
  for (const char* content : {"", R"({"apps": {}})", R"({"providers": []})"}) {
    SCOPED_TRACE(content);
    write_creds(content);
    EXPECT_TRUE(load_managed_provider_credentials().value().empty());
    EXPECT_EQ(slurp(creds()), content);
  }
  fs::remove(creds());
  EXPECT_TRUE(load_managed_provider_credentials().value().empty());
  EXPECT_FALSE(fs::exists(creds()));
}

TEST_F(SecretStoreTest, LoadFailsWholeWhenAnEntryWontDecrypt) {
  ASSERT_TRUE(save_managed_provider_credential("Tarvik", "TARVIK_API_KEY", "sk-1", "api_key"));
  // Add a legacy entry that would migrate, to show nothing is written.
  json root = json::parse(slurp(creds()));
  root["providers"]["a-legacy"] = {{"env_var", "A"}, {"api_key", "plain"}};
  write_creds(root.dump(2) + "\n");
  const std::string before = slurp(creds());
  fs::remove(key_file());
  auto loaded = load_managed_provider_credentials();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, CredentialErrorKind::InvalidData);
  EXPECT_EQ(slurp(creds()), before);
  EXPECT_TRUE(fs::exists(key_file()));  // a new key was made to try with
}

TEST_F(SecretStoreTest, Remove) {
  ASSERT_TRUE(save_managed_provider_credential("other", "OTHER_KEY", "sk-o", "api_key"));
  ASSERT_TRUE(save_managed_provider_credential("Tarvik", "TARVIK_API_KEY", "sk-t", "api_key"));
  json root = json::parse(slurp(creds()));
  root["apps"] = {{"x", 1}};
  write_creds(root.dump(2) + "\n");

  // Absent provider, case differing: false and not a byte changed.
  const std::string before = slurp(creds());
  for (const char* id : {"missing", "tarvik"}) {
    EXPECT_FALSE(remove_managed_provider_credential(id).value());
    EXPECT_EQ(slurp(creds()), before);
  }

  EXPECT_TRUE(remove_managed_provider_credential("other").value());
  root = json::parse(slurp(creds()));
  EXPECT_EQ(root["active_provider"], "Tarvik");  // names another provider: kept
  EXPECT_FALSE(root["providers"].contains("other"));

  EXPECT_TRUE(remove_managed_provider_credential("Tarvik").value());
  root = json::parse(slurp(creds()));
  EXPECT_FALSE(root.contains("active_provider"));
  EXPECT_EQ(root["providers"], json::object());
  EXPECT_EQ(root["apps"], json::parse(R"({"x": 1})"));

  write_creds(R"({"providers": "x"})");
  EXPECT_FALSE(remove_managed_provider_credential("x").value());
  fs::remove(creds());
  EXPECT_FALSE(remove_managed_provider_credential("x").value());
  EXPECT_FALSE(fs::exists(creds()));
}

}  // namespace
}  // namespace runtime
