/*
 * Seals secrets with AES-256-GCM under one master key and keeps the providers' credentials as JSON
 * in the configuration home. Saving runs from the API key through encrypt_secret into the
 * "providers" object; loading runs back through decrypt_secret and brings entries stored in an
 * older form up to the present one. Both directions obtain the key from load_master_key, which
 * takes it from the environment or from a key file made on first use. Changes to the credentials
 * file read the whole root, alter it in memory and write it back whole, so settings of other
 * providers survive.
 */
#include "config/secret_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "config/config_paths.hpp"
#include "config/environment.hpp"
#include "support/base64.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/json_write.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Marks a text as sealed. After it come the base64 nonce, a colon, and the base64 of the
// ciphertext with its tag. Stored secrets are recognised by these exact characters, so changing
// them would make existing ones pass for plain text.
constexpr std::string_view kPrefix = "enc:v1:";
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

tl::unexpected<CredentialError> fail(CredentialErrorKind kind, std::string message) {
  return tl::make_unexpected(CredentialError{kind, std::move(message)});
}

tl::unexpected<CredentialError> io_fail(const support::IoError& error) {
  return fail(CredentialErrorKind::Io, error.message);
}

// Takes the oldest queued OpenSSL error and empties the rest of the queue, so that a later failure
// does not report a reason left over from this one.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

tl::expected<std::string, CredentialError> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail(CredentialErrorKind::Other, "secure random source failed: " + openssl_reason());
  }
  return out;
}

// Reports whatever kept the home from being found as NotFound, keeping the message of the cause.
tl::expected<fs::path, CredentialError> store_home() {
  auto home = secret_store_config_home();
  if (!home) return fail(CredentialErrorKind::NotFound, home.error().message);
  return *home;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies as many bytes as a key holds without checking the length, so `bytes` must have at least
// 32. Both callers make sure of that first: one tests the decoded size, the other asks
// random_bytes for 32.
MasterKey to_key(std::string_view bytes) {
  MasterKey key{};
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

// Reads the key file; none when it does not exist.
tl::expected<std::optional<std::string>, CredentialError> read_key_file(const fs::path& path) {
  auto text = support::read_regular_file(path, 1u << 20);
  if (!text) return io_fail(text.error());
  if (*text && !support::is_valid_utf8(**text)) {
    // Replacing the file would orphan every secret written under it; the
    // user has to sort this out.
    return fail(CredentialErrorKind::InvalidData,
                fmt::format("read {}: key file is not valid UTF-8", path.string()));
  }
  return *text;
}

// Removes the key file at `path` if it is still empty. A key file is
// created whole now, but one that an older build's process was killed in
// creating stays empty, and no secret can have been sealed under empty
// material, so nothing is orphaned by replacing it. The file is locked and
// compared with what the name holds, so two processes doing this at once
// never remove a key the other has just put in its place.
void discard_empty_key_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so a link is left in place. Failing here is
  // not reported; the caller simply reads the path again.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX) == 0) {
    struct stat held {};
    struct stat named {};
    // fstat describes the file that was opened and lstat the one the name holds now. They differ
    // when another process replaced the file while this one waited for the lock, and then the new
    // file must stay. The size is checked under the lock as well, since a writer may have filled
    // the file in the meantime.
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino && S_ISREG(held.st_mode) && held.st_size == 0) {
      ::unlink(path.c_str());
    }
  }
  ::close(fd);
}

// Loops until the key file yields a key or this process creates it. Each pass reads the file
// first: content is turned into a key, an empty file is waited on and then discarded once, and a
// missing file is created exclusively, so that processes starting together end up with the same
// key.
tl::expected<MasterKey, CredentialError> key_from_file(const fs::path& home) {
  const fs::path path = home / kSecretKeyFileName;
  // A process of an older build may win the race to create the file and not
  // have written it yet; an empty file right after creation is that window,
  // so give the writer a moment before taking the emptiness as real.
  constexpr int kAttempts = 20;
  bool discarded = false;
  int lost_races = 0;
  for (int attempt = 0;; ++attempt) {
    auto text = read_key_file(path);
    if (!text) return tl::make_unexpected(text.error());
    if (*text) {
      // A blank file is read again every 5 ms for up to 20 passes, about 100 ms in all, before its
      // emptiness is believed.
      if (support::trim_unicode(**text).empty() && attempt < kAttempts) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // Only a file of zero bytes is discarded. One that holds just white space goes on to
      // derive_key_material, which rejects it as empty material. The flag limits this to one try,
      // so a file that cannot be removed ends in that same error and not in an endless loop.
      if ((*text)->empty() && !discarded) {
        discard_empty_key_file(path);
        discarded = true;
        attempt = -1;  // as from the start: another process may make the key now
        continue;
      }
      return derive_key_material(**text);
    }
    // The home holds every secret: it is the user's alone from the start.
    if (!home.empty()) {
      // With an empty home the path is a bare file name in the current directory, and there is no
      // directory to make.
      if (auto made = support::create_private_directories(home); !made) {
        return fail(CredentialErrorKind::Io, made.error().message);
      }
    }
    auto bytes = random_bytes(32);
    if (!bytes) return tl::make_unexpected(bytes.error());
    // The file holds the base64 text of the key, which derive_key_material decodes to the same 32
    // bytes on later runs. The key returned now and the one read back must agree, or secrets
    // sealed in this run could not be opened in the next.
    auto created = support::create_file_exclusive(path, support::base64_encode(*bytes) + "\n", 0600);
    if (!created) return io_fail(created.error());
    if (*created) return to_key(*bytes);
    // Someone else created it first: use theirs. Counted apart from the
    // waits for a writer, which a race lost right after them is not.
    if (++lost_races > kAttempts) {
      return fail(CredentialErrorKind::Io, fmt::format("create {}: key file keeps vanishing", path.string()));
    }
  }
}

// Frees the cipher context on every way out of the functions below. The allocation may fail and
// leave it null, so they test it before any OpenSSL call.
struct CipherCtx {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free};
};

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Returns the ciphertext with the 16-byte tag behind it. GCM does not pad, so 5 bytes of plain
// text give 5 + 16 = 21 bytes. The nonce must be kNonceLen bytes long, because OpenSSL reads that
// many from the bare pointer.
tl::expected<std::string, CredentialError> aes_gcm_seal(const MasterKey& key, std::string_view nonce,
                                                        std::string_view plain) {
  CipherCtx c;
  std::string out(plain.size() + kTagLen, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int tail = 0;
  // The cipher is chosen first, without key or nonce, so that the nonce length can be set before
  // the nonce is read. The tag exists only after the final call, hence its place at the end of the
  // chain.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx.get(), dst, &len, bytes_of(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx.get(), dst + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, dst + plain.size()) != 1) {
    return fail(CredentialErrorKind::Other, "secret encryption failed: " + openssl_reason());
  }
  return out;
}

// Undoes aes_gcm_seal: the last 16 bytes of the payload are the tag and everything before them is
// ciphertext. A wrong key and an altered text give the same message, since the tag check cannot
// tell them apart.
tl::expected<std::string, CredentialError> aes_gcm_open(const MasterKey& key, std::string_view nonce,
                                                        std::string_view payload) {
  const std::string_view auth_failed =
      "secret decryption failed: wrong key or altered secret text";
  // Checked before the cipher is set up, which would read 12 bytes from the nonce whatever its
  // real length.
  if (nonce.size() != kNonceLen) {
    return fail(CredentialErrorKind::InvalidData,
                fmt::format("encrypted secret nonce must be {} bytes, got {}", kNonceLen, nonce.size()));
  }
  if (payload.size() < kTagLen) return fail(CredentialErrorKind::InvalidData, std::string(auth_failed));
  const std::size_t text_len = payload.size() - kTagLen;
  // Copied because the control call that sets the tag takes a pointer to mutable data, which a
  // view does not offer.
  std::string tag(payload.substr(text_len));
  // One spare byte so the output pointer is valid even for an empty text.
  std::string out(text_len + 1, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx c;
  int len = 0;
  int tail = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx.get(), dst, &len, bytes_of(payload), static_cast<int>(text_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1) {
    return fail(CredentialErrorKind::Other, "secret decryption failed: " + openssl_reason());
  }
  // This call compares the tag. Until it succeeds the bytes in `out` are unverified, so on failure
  // they are dropped and never handed to the caller.
  if (EVP_DecryptFinal_ex(c.ctx.get(), dst + len, &tail) != 1) {
    ERR_clear_error();
    return fail(CredentialErrorKind::InvalidData, std::string(auth_failed));
  }
  out.resize(text_len);
  return out;
}

// Back from a byte offset to the start of the character it lies in.
std::size_t char_start(std::string_view s, std::size_t pos) {
  while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

// A negative clock reading becomes 0, because the cast would otherwise turn it into a huge number.
std::uint64_t now_ms() {
  const auto ms = support::now_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

tl::expected<fs::path, CredentialError> credentials_path() {
  auto home = store_home();
  if (!home) return tl::make_unexpected(home.error());
  return *home / "credentials.json";
}

// Gives a pointer into `object`, or null when the key is absent. The pointer must not be used once
// that entry has been erased.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts null, so the result of `member` can be passed straight in and an absent key reads as
// "not a string".
bool is_string(const json* v) { return v != nullptr && v->is_string(); }

}  // namespace

bool is_encrypted_secret(std::string_view text) { return text.starts_with(kPrefix); }

// Empty text and text that is already sealed come back unchanged, without loading a key, so
// sealing a value twice does not wrap it twice.
tl::expected<std::string, CredentialError> encrypt_secret(std::string_view plain) {
  if (plain.empty() || is_encrypted_secret(plain)) return std::string(plain);
  auto key = load_master_key();
  if (!key) return tl::make_unexpected(key.error());
  // Each call draws a new nonce, because repeating one under the same key breaks the protection
  // GCM gives. The same secret therefore seals to a different text every time, and sealed texts
  // cannot be compared for equality.
  auto nonce = random_bytes(kNonceLen);
  if (!nonce) return tl::make_unexpected(nonce.error());
  auto sealed = aes_gcm_seal(*key, *nonce, plain);
  if (!sealed) return tl::make_unexpected(sealed.error());
  // For a 5-byte secret the prefix takes 7 characters, the 12-byte nonce 16, the colon 1 and the
  // 21 sealed bytes 28, which makes 52.
  return fmt::format("{}{}:{}", kPrefix, support::base64_encode(*nonce), support::base64_encode(*sealed));
}

// Text without the prefix is returned as it is, which lets callers pass values that were stored
// before they were sealed.
tl::expected<std::string, CredentialError> decrypt_secret(std::string_view text) {
  if (text.empty() || !is_encrypted_secret(text)) return std::string(text);
  const std::string_view body = text.substr(kPrefix.size());
  // The first colon is the divider, as base64 text contains none.
  const auto colon = body.find(':');
  if (colon == std::string_view::npos) {
    return fail(CredentialErrorKind::InvalidData, "encrypted secret is missing nonce or payload");
  }
  auto nonce = support::base64_decode(body.substr(0, colon));
  if (!nonce) return fail(CredentialErrorKind::InvalidData, nonce.error().message);
  auto payload = support::base64_decode(body.substr(colon + 1));
  if (!payload) return fail(CredentialErrorKind::InvalidData, payload.error().message);
  // The key is loaded only after the text has been taken apart, so a malformed secret fails
  // without causing a key file to be created.
  auto key = load_master_key();
  if (!key) return tl::make_unexpected(key.error());
  auto plain = aes_gcm_open(*key, *nonce, *payload);
  if (!plain) return tl::make_unexpected(plain.error());
  if (!support::is_valid_utf8(*plain)) {
    return fail(CredentialErrorKind::InvalidData, "decrypted secret is not valid UTF-8");
  }
  return plain;
}

// Shows the first and last four bytes: "abcdefghijkl" becomes "abcd...ijkl". Up to eight bytes the
// two ends would reveal the whole key, so a fixed mask is given instead. Where a cut falls inside
// a multi-byte character, that end gets shorter so the result stays valid text.
std::string preview_secret(std::string_view key) {
  if (key.empty()) return {};
  if (key.size() <= 8) return "****";
  const std::size_t head = char_start(key, 4);
  std::size_t tail = key.size() - 4;
  // Round the tail's start forward so it holds no partial character.
  while (tail < key.size() && (static_cast<unsigned char>(key[tail]) & 0xC0) == 0x80) ++tail;
  return fmt::format("{}...{}", key.substr(0, head), key.substr(tail));
}

// Tries three readings of the trimmed text in turn: base64 of exactly 32 bytes, 64 hex digits, and
// otherwise any phrase, hashed with SHA-256. The result must stay the same for the same text,
// because secrets sealed under another key can no longer be opened.
tl::expected<MasterKey, CredentialError> derive_key_material(std::string_view material) {
  const std::string_view text = support::trim_unicode(material);
  if (text.empty()) return fail(CredentialErrorKind::InvalidInput, "secret key material cannot be empty");
  if (auto decoded = support::base64_decode(text); decoded && decoded->size() == 32) {
    return to_key(*decoded);
  }
  // Hex digits are also base64 characters, but 64 of them decode to 48 bytes, so such a key fails
  // the size test above and arrives here.
  if (text.size() == 64) {
    MasterKey key{};
    bool all_hex = true;
    for (std::size_t i = 0; i < 32 && all_hex; ++i) {
      const int hi = hex_value(text[2 * i]);
      const int lo = hex_value(text[2 * i + 1]);
      // One bad digit ends the loop; the partly filled key is dropped and the text is hashed as a
      // phrase.
      all_hex = hi >= 0 && lo >= 0;
      key[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    if (all_hex) return key;
  }
  MasterKey key{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), key.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    return fail(CredentialErrorKind::Other, "SHA-256 failed: " + openssl_reason());
  }
  return key;
}

// The variable takes precedence over the key file. When it holds only white space the call fails
// with InvalidInput and does not fall back to the file.
tl::expected<MasterKey, CredentialError> load_master_key() {
  if (auto raw = env_raw("TARVIK_SECRET_KEY")) {
    return derive_key_material(support::utf8_lossy(*raw));
  }
  auto home = store_home();
  if (!home) return tl::make_unexpected(home.error());
  return key_from_file(*home);
}

// A missing or blank file counts as an empty object, so the first save needs no special case.
// Content that is not UTF-8, not JSON or not an object is an error, which stops the callers here
// before they write over a file they could not read.
tl::expected<json, CredentialError> read_credentials_root(const fs::path& path) {
  auto text = support::read_regular_file(path);
  if (!text) return io_fail(text.error());
  if (!*text) return json::object();
  if (!support::is_valid_utf8(**text)) {
    return fail(CredentialErrorKind::InvalidData,
                fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  }
  if (support::trim_unicode(**text).empty()) return json::object();
  // The parser's words alone would not tell the user which file to mend.
  auto parsed = support::parse_value(**text);
  if (!parsed) {
    return fail(CredentialErrorKind::InvalidData, fmt::format("{}: {}", path.string(), parsed.error().message));
  }
  json root = std::move(*parsed);
  if (!root.is_object()) {
    return fail(CredentialErrorKind::InvalidData,
                fmt::format("{}: credentials root must be a JSON object", path.string()));
  }
  return root;
}

tl::expected<void, CredentialError> write_credentials_root(const fs::path& path, const json& root) {
  // Refused because read_credentials_root would reject such a file on the next read.
  if (!root.is_object()) return fail(CredentialErrorKind::InvalidInput, "credentials root must be a JSON object");
  // Keys come out in byte order because the object map keeps them sorted.
  const std::string text = support::to_pretty(root) + "\n";
  if (path.has_parent_path()) {
    // The parent directories are made here, private to the user, which is why the write below is
    // told not to create them itself.
    if (auto made = support::create_private_directories(path.parent_path()); !made) return io_fail(made.error());
  }
  auto written = support::write_file_atomic(path, text, {.mode = 0600, .create_parents = false});
  if (!written) return io_fail(written.error());
  return {};
}

tl::expected<json, CredentialError> load_credentials_root_json() {
  auto path = credentials_path();
  if (!path) return tl::make_unexpected(path.error());
  return read_credentials_root(*path);
}

// Replaces the whole file: keys that are missing from `root` are gone afterwards, so start from
// load_credentials_root_json.
tl::expected<void, CredentialError> write_credentials_root_json(const json& root) {
  auto path = credentials_path();
  if (!path) return tl::make_unexpected(path.error());
  return write_credentials_root(*path, root);
}

// Stores one provider's key and makes that provider the active one. Its earlier entry is replaced
// whole, while other providers and other root keys are kept. The file is written only at the end,
// so a failure before that leaves it untouched.
tl::expected<void, CredentialError> save_managed_provider_credential(std::string_view provider,
                                                                    std::string_view env_var,
                                                                    std::string_view api_key,
                                                                    std::string_view auth_method) {
  auto path = credentials_path();
  if (!path) return tl::make_unexpected(path.error());
  auto root = read_credentials_root(*path);
  if (!root) return tl::make_unexpected(root.error());
  if (!root->contains("providers")) (*root)["providers"] = json::object();
  json& providers = (*root)["providers"];
  if (!providers.is_object()) return fail(CredentialErrorKind::InvalidData, "providers entry must be an object");
  auto encrypted = encrypt_secret(api_key);
  if (!encrypted) return tl::make_unexpected(encrypted.error());
  providers[std::string(provider)] = json{
      {"env_var", std::string(env_var)},
      {"api_key_encrypted", *encrypted},
      {"api_key_preview", preview_secret(api_key)},
      {"auth_method", std::string(auth_method)},
      {"updated_at", now_ms()},
  };
  (*root)["active_provider"] = std::string(provider);
  return write_credentials_root(*path, *root);
}

// Entries that lack a usable variable name or key are skipped, but one that cannot be decrypted
// fails the whole call. Older entries are rewritten on the way, so this load may also write the
// file.
tl::expected<std::vector<ManagedProviderCredential>, CredentialError>
load_managed_provider_credentials() {
  auto path = credentials_path();
  if (!path) return tl::make_unexpected(path.error());
  auto root = read_credentials_root(*path);
  if (!root) return tl::make_unexpected(root.error());
  std::vector<ManagedProviderCredential> out;
  auto providers = root->find("providers");
  if (providers == root->end() || !providers->is_object()) return out;

  bool rewritten = false;
  for (auto it = providers->begin(); it != providers->end(); ++it) {
    const std::string& id = it.key();
    json& entry = it.value();
    if (!entry.is_object() || entry.empty()) continue;
    const json* env_var = member(entry, "env_var");
    if (!is_string(env_var)) continue;
    const std::string var(support::trim_unicode(env_var->get_ref<const std::string&>()));
    if (var.empty()) continue;
    const json* stored = member(entry, "api_key_encrypted");
    // Falls back to the older plain field. decrypt_secret passes its text through unchanged, so
    // both fields follow the same path below.
    if (!is_string(stored)) stored = member(entry, "api_key");
    if (!is_string(stored)) continue;
    const std::string_view key_text = support::trim_unicode(stored->get_ref<const std::string&>());
    if (key_text.empty()) continue;

    auto plain = decrypt_secret(key_text);
    if (!plain) return tl::make_unexpected(plain.error());

    ManagedProviderCredential cred;
    cred.provider = id;
    cred.env_var = var;
    cred.api_key = *plain;
    const json* preview = member(entry, "api_key_preview");
    cred.api_key_preview = is_string(preview) && !preview->get_ref<const std::string&>().empty()
                               ? preview->get<std::string>()
                               : preview_secret(*plain);
    const json* method = member(entry, "auth_method");
    cred.auth_method = is_string(method) ? method->get<std::string>() : "api_key";
    const json* updated = member(entry, "updated_at");
    // A missing, negative or non-integer time reads as 0.
    cred.updated_at = updated != nullptr && updated->is_number_unsigned() ? updated->get<std::uint64_t>() : 0;

    // True when the entry has the fields that save_managed_provider_credential writes and no plain
    // "api_key" is left beside them.
    const bool current = is_string(member(entry, "api_key_encrypted")) && !entry.contains("api_key") &&
                         entry.contains("api_key_preview") && entry.contains("auth_method") &&
                         entry.contains("updated_at");
    // The entry is changed in place, which does not disturb the iteration over `providers`.
    // `key_text` and the pointers from `member` look into the entry and must not be used after
    // this; `cred` already holds its own copies.
    if (!current) {
      auto encrypted = encrypt_secret(*plain);
      if (!encrypted) return tl::make_unexpected(encrypted.error());
      entry["api_key_encrypted"] = *encrypted;
      entry.erase("api_key");
      entry["api_key_preview"] = cred.api_key_preview;
      entry["auth_method"] = cred.auth_method;
      entry["updated_at"] = now_ms();
      rewritten = true;
    }
    out.push_back(std::move(cred));
  }
  // One write after the loop covers all changed entries, so an entry that fails above leaves the
  // file as it was. If this write fails, the call returns the error and not the credentials
  // already read.
  if (rewritten) {
    if (auto written = write_credentials_root(*path, *root); !written) return tl::make_unexpected(written.error());
  }
  return out;
}

// Returns false without writing when the provider has no entry.
tl::expected<bool, CredentialError> remove_managed_provider_credential(std::string_view provider) {
  auto path = credentials_path();
  if (!path) return tl::make_unexpected(path.error());
  auto root = read_credentials_root(*path);
  if (!root) return tl::make_unexpected(root.error());
  auto providers = root->find("providers");
  if (providers == root->end() || !providers->is_object()) return false;
  if (providers->erase(std::string(provider)) == 0) return false;
  // The active choice is cleared only when it names the removed provider; no other provider is
  // chosen in its place.
  if (auto active = root->find("active_provider");
      active != root->end() && active->is_string() && active->get_ref<const std::string&>() == provider) {
    root->erase(active);
  }
  if (auto written = write_credentials_root(*path, *root); !written) return tl::make_unexpected(written.error());
  return true;
}

}  // namespace runtime
