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
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/file_io.h"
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

// Where the key is kept: the file. The Secret Service entry is where an earlier version kept it.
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

// The keys of this run, resolved once per key folder (the folder only changes in tests) and
// then kept, so that protect and unprotect are pure computation and a run never switches keys.
using detail::EarlierKeyLookup;

struct Keys {
  std::string primary;               // protects, and is tried first when unprotecting
  std::optional<std::string> earlier;  // an earlier version's key from the Secret Service, read only
};

struct KeyState {
  std::mutex mutex;  // held while the keys are resolved; nobody else's lock is ever held then
  std::filesystem::path folder;
  std::optional<Keys> keys;
  EarlierKeyLookup lookup;  // empty: the Secret Service
};

KeyState& key_state() {
  static KeyState state;
  return state;
}

std::optional<std::string> lookup_in_secret_service(std::stop_token stop) {
  if (stop.stop_requested() || !credential_store_available()) return std::nullopt;
  auto stored = credential_get(kKeyService, kKeyAccount, stop);
  if (!stored || !*stored) return std::nullopt;
  return std::move(**stored);
}

// Runs the lookup on a thread of its own and waits at most until the deadline; then asks it to
// stop and goes on without its answer. The thread owns what it uses and may finish later.
std::optional<std::string> earlier_key_within(const EarlierKeyLookup& lookup, std::chrono::milliseconds deadline) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> text;
    std::stop_source stop;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, lookup] {
    auto text = lookup ? lookup(shared->stop.get_token()) : lookup_in_secret_service(shared->stop.get_token());
    std::lock_guard l(shared->m);
    shared->text = std::move(text);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock l(shared->m);
  if (!shared->cv.wait_for(l, deadline, [&] { return shared->done; })) {
    shared->stop.request_stop();
    return std::nullopt;
  }
  if (!shared->text) return std::nullopt;
  auto key = decode_key(*shared->text, "the Secret Service");
  if (!key || !*key) return std::nullopt;
  return std::move(**key);
}

// The key has one home, the 0600 file, whether or not a Secret Service answers: a key that
// lived in the Secret Service when it answered and in a file when it did not gave each run the
// key of the moment, and whatever one run protected the next could not open. A key that an
// earlier version kept in the Secret Service moves into the file when there is no file yet, and
// is kept for reading otherwise. Runs under an flock on a lock file in the key folder, so that
// processes starting at the same moment agree on one key. Without create, a missing key is
// made only from the earlier one.
Result<std::optional<Keys>> resolve_keys(const std::filesystem::path& folder, bool create,
                                         const EarlierKeyLookup& lookup, std::chrono::milliseconds deadline) {
  // Asked first and outside the file lock: the answer may take until the deadline.
  std::optional<std::string> earlier = earlier_key_within(lookup, deadline);

  if (!ensure_private_dir(folder)) {
    return fail("Failed to create the folder " + folder.string() + " for the data protection key");
  }
  // Closing the descriptor on the way out also drops the flock held on it.
  Fd lock(::open((folder / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return fail("Failed to lock the data protection key: " + system_text(errno));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail("Failed to lock the data protection key: " + system_text(errno));
  }

  const auto file = folder / kKeyFileName;
  auto from_file = read_key_file(file);
  if (!from_file) return std::move(from_file).take_error();
  Keys keys;
  if (*from_file) {
    keys.primary = std::move(**from_file);
    if (earlier && *earlier != keys.primary) keys.earlier = std::move(earlier);
    return std::optional<Keys>(std::move(keys));
  }
  if (earlier) {
    keys.primary = std::move(*earlier);
  } else if (create) {
    keys.primary.assign(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(keys.primary.data()), static_cast<int>(kKeySize)) != 1) {
      return fail("Failed to create the data protection key: no random bytes");
    }
  } else {
    return std::optional<Keys>();
  }
  if (auto written = write_key_file(file, keys.primary); !written) return std::move(written).take_error();
  return std::optional<Keys>(std::move(keys));
}

// The keys for the current key folder, resolved on first use (or by init_data_protection).
Result<std::optional<Keys>> user_keys(bool create, std::chrono::milliseconds deadline) {
  KeyState& state = key_state();
  std::lock_guard lock(state.mutex);
  auto folder = key_folder();
  if (state.keys && state.folder == folder) return state.keys;
  auto found = resolve_keys(folder, create, state.lookup, deadline);
  if (found && *found) {
    state.folder = folder;
    state.keys = **found;
  }
  return found;
}

constexpr std::chrono::seconds kDefaultDeadline{5};

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<std::string> protect_for_user(std::string_view plain) {
  auto keys = user_keys(true, kDefaultDeadline);
  if (!keys) return std::move(keys).take_error();
  const std::string& k = (*keys)->primary;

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

namespace {

Result<std::string> open_with(const std::string& k, std::string_view data) {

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

}  // namespace

Result<std::string> unprotect_for_user(std::string_view data) {
  if (data.size() < kOverhead || static_cast<unsigned char>(data[0]) != kFormatVersion) return fail(kUnprotectFailed);
  auto keys = user_keys(false, kDefaultDeadline);
  if (!keys) return std::move(keys).take_error();
  if (!*keys) return fail(kUnprotectFailed);
  auto opened = open_with((*keys)->primary, data);
  if (!opened && (*keys)->earlier) return open_with(*(*keys)->earlier, data);
  return opened;
}

Status init_data_protection(std::chrono::milliseconds deadline) {
  auto keys = user_keys(true, deadline);
  if (!keys) return std::move(keys).take_error();
  return {};
}

namespace detail {

void forget_data_protection_keys() {
  KeyState& state = key_state();
  std::lock_guard lock(state.mutex);
  state.keys.reset();
}

void set_earlier_key_lookup(EarlierKeyLookup lookup) {
  KeyState& state = key_state();
  std::lock_guard lock(state.mutex);
  state.lookup = std::move(lookup);
}

}  // namespace detail

}  // namespace quillfern::platform
