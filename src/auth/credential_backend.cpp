/*
 * Hands out the credential backend in use: the replacement if one is set, otherwise the functions
 * of the platform's store.
 */
#include "auth/credential_backend.h"

#include <mutex>

#include "platform/credential_store.h"

namespace quillfern::auth::detail {
namespace {

// mutex guards replaced; both functions below lock it before touching the slot.
struct BackendSlot {
  std::mutex mutex;
  std::optional<CredentialBackend> replaced;
};

BackendSlot& backend_slot() {
  static BackendSlot slot;
  return slot;
}

const CredentialBackend& system_backend() {
  // Aggregate initialisation goes by position, so these lambdas must keep the member order of
  // CredentialBackend: available, get, set, remove, folders.
  static const CredentialBackend backend{
      [] { return platform::credential_store_available(); },
      [](std::string_view s, std::string_view a, std::string_view f) { return platform::credential_get(s, a, f); },
      [](std::string_view s, std::string_view a, std::string_view f, std::string_view v) {
        return platform::credential_set(s, a, f, v);
      },
      [](std::string_view s, std::string_view a, std::string_view f) { return platform::credential_delete(s, a, f); },
      [](std::string_view s, std::string_view a) { return platform::credential_folders(s, a); }};
  return backend;
}

}  // namespace

CredentialBackend credential_backend() {
  auto& slot = backend_slot();
  std::lock_guard lock(slot.mutex);
  // The copy is made under the lock, but its functions run after the lock is released.
  return slot.replaced ? *slot.replaced : system_backend();
}

void set_credential_backend(std::optional<CredentialBackend> backend) {
  auto& slot = backend_slot();
  std::lock_guard lock(slot.mutex);
  slot.replaced = std::move(backend);
}

}  // namespace quillfern::auth::detail
