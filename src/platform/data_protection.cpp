#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/base64.h"
#include "base/private_file.h"
#include "platform/credential_store.h"
#include "platform/paths.h"

namespace quillfern::platform {
namespace {

constexpr unsigned char kFormatVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;

// Where the key is kept. The Secret Service entry wins; the file is the fallback.
constexpr const char* kKeyService = "com.quillfern.proxy";
constexpr const char* kKeyAccount = "data-protection-key";
constexpr const char* kKeyFolderName = "com.quillfern.proxy";
constexpr const char* kKeyFileName = "data-protection.key";
constexpr const char* kLockFileName = "data-protection.lock";

constexpr const char* kUnprotectFailed =
    "Failed to unprotect data: it was not protected for this user or has been changed";

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

std::filesystem::path key_folder() {
  if (const char* xdg = non_empty_env("XDG_CONFIG_HOME")) return std::filesystem::path(xdg) / kKeyFolderName;
  std::filesystem::path home;
  if (const char* h = non_empty_env("HOME")) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    home = ".";
  }
  return home / ".config" / kKeyFolderName;
}

std::string errno_text() { return std::strerror(errno); }

// Closes a descriptor when it goes out of scope (which also drops an flock held on it).
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The key of this run. It is looked up once per key folder (the folder only changes in tests)
// and then kept, so a run never switches between two keys.
struct KeyCache {
  std::mutex mutex;
  std::filesystem::path folder;
  std::string key;
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

Result<std::optional<std::string>> decode_key(const std::string& text, const std::string& where) {
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ')) {
    trimmed.pop_back();
  }
  auto raw = base64::decode(trimmed);
  if (!raw || raw->size() != kKeySize) return fail("The data protection key in " + where + " is damaged");
  return std::optional<std::string>(std::move(*raw));
}

Result<std::optional<std::string>> read_key_file(const std::filesystem::path& file) {
  auto text = files::read_small_file(file, 4096);
  if (!text) return fail("Failed to read the data protection key: " + text.error());
  if (!*text) return std::optional<std::string>();
  return decode_key(**text, file.string());
}

Status write_key_file(const std::filesystem::path& file, const std::string& key) {
  if (auto written = files::write_private_file(file, base64::encode(key) + "\n"); !written) {
    return fail("Failed to store the data protection key file: " + written.error());
  }
  return {};
}

// Finds the key (Secret Service entry, then key file) or, when create is set and there is none,
// makes one. Runs under an flock on a lock file in the key folder, so that processes starting
// at the same moment agree on one key.
Result<std::optional<std::string>> find_or_create_key(const std::filesystem::path& folder, bool create) {
  if (!ensure_private_dir(folder)) {
    return fail("Failed to create the folder " + folder.string() + " for the data protection key");
  }
  Fd lock{::open((folder / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  if (lock.fd < 0) return fail("Failed to lock the data protection key: " + errno_text());
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail("Failed to lock the data protection key: " + errno_text());
  }

  const bool keyring = credential_store_available();
  if (keyring) {
    auto stored = credential_get(kKeyService, kKeyAccount);
    if (!stored) return fail("Failed to read the data protection key: " + stored.error());
    if (*stored) return decode_key(**stored, "the Secret Service");
  }
  const auto file = folder / kKeyFileName;
  auto from_file = read_key_file(file);
  if (!from_file || *from_file || !create) return from_file;

  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return fail("Failed to create the data protection key: no random bytes");
  }
  if (keyring && credential_set(kKeyService, kKeyAccount, base64::encode(key))) return std::optional<std::string>(key);
  if (auto written = write_key_file(file, key); !written) return std::move(written).take_error();
  return std::optional<std::string>(key);
}

Result<std::optional<std::string>> user_key(bool create) {
  KeyCache& cache = key_cache();
  std::lock_guard lock(cache.mutex);
  auto folder = key_folder();
  if (!cache.key.empty() && cache.folder == folder) return std::optional<std::string>(cache.key);
  auto found = find_or_create_key(folder, create);
  if (found && *found) {
    cache.folder = folder;
    cache.key = **found;
  }
  return found;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<std::string> protect_for_user(std::string_view plain) {
  auto key = user_key(true);
  if (!key) return std::move(key).take_error();
  const std::string& k = **key;

  std::string out(kOverhead + plain.size(), '\0');
  out[0] = static_cast<char>(kFormatVersion);
  unsigned char* nonce = bytes(out) + 1;
  if (RAND_bytes(nonce, kNonceSize) != 1) return fail("Failed to protect data: no random bytes");
  unsigned char* cipher = nonce + kNonceSize;

  CipherCtx c;
  int len = 0;
  int total = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(k), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes(out), 1) != 1 ||
      EVP_EncryptUpdate(c.ctx, cipher, &len, bytes(plain), static_cast<int>(plain.size())) != 1) {
    return fail("Failed to protect data: encryption failed");
  }
  total = len;
  if (EVP_EncryptFinal_ex(c.ctx, cipher + total, &len) != 1) return fail("Failed to protect data: encryption failed");
  total += len;
  if (static_cast<std::size_t>(total) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + total) != 1) {
    return fail("Failed to protect data: encryption failed");
  }
  return out;
}

Result<std::string> unprotect_for_user(std::string_view data) {
  if (data.size() < kOverhead || static_cast<unsigned char>(data[0]) != kFormatVersion) return fail(kUnprotectFailed);
  auto key = user_key(false);
  if (!key) return std::move(key).take_error();
  if (!*key) return fail(kUnprotectFailed);
  const std::string& k = **key;

  const unsigned char* nonce = bytes(data) + 1;
  const unsigned char* cipher = nonce + kNonceSize;
  const std::size_t cipher_size = data.size() - kOverhead;
  std::string tag(data.substr(data.size() - kTagSize));
  std::string out(cipher_size, '\0');

  CipherCtx c;
  int len = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(k), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes(data), 1) != 1 ||
      EVP_DecryptUpdate(c.ctx, bytes(out), &len, cipher, static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return fail(kUnprotectFailed);
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(c.ctx, bytes(out) + len, &final_len) != 1) return fail(kUnprotectFailed);
  return out;
}

}  // namespace quillfern::platform
