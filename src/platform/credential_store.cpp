// The credential store on libsecret, with two schemas of our own: items carry the attributes
// "service" and "account" and the label "<service> <account>"; an item of one data folder has a
// schema of its own with the attribute "folder" as well and the folder in its label. A lookup
// matches the schema's name too, so an item of one kind is never found by a lookup of the other.
#include "platform/credential_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "base/text.h"

namespace quillfern::platform {
namespace {

constexpr const char* kUnavailable = "The system credential store is not available";
constexpr int kProbeTimeoutMs = 2000;
// Longer than any answer of a working service, short enough that nobody waits on a prompt.
constexpr std::chrono::seconds kCallTimeout{5};
constexpr const char* kTimedOut = "The system credential store did not answer in time";

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.quillfern.proxy.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

const SecretSchema* folder_schema() {
  static const SecretSchema s = {
      "com.quillfern.proxy.FolderCredential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The attributes that name one entry, and its schema.
struct EntryName {
  std::string service, account, folder;

  const SecretSchema* entry_schema() const { return folder.empty() ? schema() : folder_schema(); }
  std::string label() const { return folder.empty() ? service + " " + account : service + " " + account + " " + folder; }
  // A new table for one libsecret call (which only reads it); the strings stay owned here.
  GHashTable* attributes() const {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    if (!folder.empty()) g_hash_table_insert(table, const_cast<char*>("folder"), const_cast<char*>(folder.c_str()));
    return table;
  }
};

struct AttributeTable {
  explicit AttributeTable(const EntryName& name) : table(name.attributes()) {}
  ~AttributeTable() { g_hash_table_unref(table); }
  AttributeTable(const AttributeTable&) = delete;
  AttributeTable& operator=(const AttributeTable&) = delete;
  GHashTable* table;
};

// libsecret's synchronous calls each run a private main loop; one at a time keeps them simple.
std::mutex& secret_mutex() {
  static std::mutex m;
  return m;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Asks the bus at `address` whether org.freedesktop.secrets is owned right now and answers a
// ping. Never starts a service: an activatable but absent keyring counts as unavailable.
bool probe(const std::string& address, GCancellable* cancel) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool ok = false;
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kProbeTimeoutMs, cancel, &error);
  if (owned) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (has_owner) {
      GVariant* pong = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                   "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, kProbeTimeoutMs, cancel, &error);
      if (pong) {
        g_variant_unref(pong);
        ok = true;
      }
    }
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return ok;
}

// The probe runs on a thread of its own so that the caller never waits past the deadline, even
// when connecting to the bus itself stalls.
bool probe_with_deadline(const std::string& address) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool result = false;
  };
  auto shared = std::make_shared<Shared>();
  GCancellable* cancel = g_cancellable_new();
  g_object_ref(cancel);
  std::thread([shared, address, cancel] {
    bool r = probe(address, cancel);
    g_object_unref(cancel);
    std::lock_guard l(shared->m);
    shared->done = true;
    shared->result = r;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock l(shared->m);
  bool finished = shared->cv.wait_for(l, std::chrono::milliseconds(kProbeTimeoutMs + 500), [&] { return shared->done; });
  if (!finished) g_cancellable_cancel(cancel);
  g_object_unref(cancel);
  return finished && shared->result;
}

bool valid_secret_text(std::string_view s) {
  return s.find('\0') == std::string_view::npos && text::is_valid_utf8(s);
}

// Runs one libsecret call on a thread of its own and waits for it until the deadline or a stop
// request, whichever comes first; then the call is cancelled and left to finish on its thread
// (it owns everything it touches).
template <class T>
Result<T> call_with_deadline(std::function<Result<T>(GCancellable*)> call, std::stop_token stop) {
  struct Shared {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<Result<T>> result;
  };
  auto shared = std::make_shared<Shared>();
  GCancellable* cancel = g_cancellable_new();
  g_object_ref(cancel);  // the worker's reference
  std::thread([shared, call = std::move(call), cancel] {
    Result<T> r = call(cancel);
    g_object_unref(cancel);
    std::lock_guard l(shared->m);
    shared->result.emplace(std::move(r));
    shared->cv.notify_all();
  }).detach();
  std::unique_lock l(shared->m);
  shared->cv.wait_for(l, stop, kCallTimeout, [&] { return shared->result.has_value(); });
  if (!shared->result) {
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    return fail(kTimedOut);
  }
  g_object_unref(cancel);
  return std::move(*shared->result);
}

Status as_status(Result<std::monostate> r) {
  if (!r) return std::move(r).take_error();
  return {};
}

}  // namespace

bool credential_store_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  static std::mutex m;
  static std::string checked_address;
  static bool checked = false;
  static bool available = false;
  std::lock_guard lock(m);
  if (!checked || checked_address != address) {
    checked_address = address;
    available = probe_with_deadline(checked_address);
    checked = true;
  }
  return available;
}

namespace {

Result<std::optional<std::string>> get_entry(EntryName name, std::stop_token stop) {
  if (!credential_store_available()) return fail(kUnavailable);
  return call_with_deadline<std::optional<std::string>>(
      [name = std::move(name)](GCancellable* cancel) -> Result<std::optional<std::string>> {
        std::lock_guard lock(secret_mutex());
        GError* error = nullptr;
        const AttributeTable attributes(name);
        gchar* secret = secret_password_lookupv_sync(name.entry_schema(), attributes.table, cancel, &error);
        if (error) return fail("Failed to read from the system credential store: " + take_error(error));
        if (!secret) return std::optional<std::string>();
        std::string value(secret);
        secret_password_free(secret);
        return std::optional<std::string>(std::move(value));
      },
      stop);
}

Status set_entry(EntryName name, std::string_view secret) {
  if (!credential_store_available()) return fail(kUnavailable);
  if (!valid_secret_text(secret)) return fail("Failed to write to the system credential store: the secret is not text");
  return as_status(call_with_deadline<std::monostate>(
      [name = std::move(name), text = std::string(secret)](GCancellable* cancel) -> Result<std::monostate> {
        const std::string label = name.label();
        std::lock_guard lock(secret_mutex());
        GError* error = nullptr;
        const AttributeTable attributes(name);
        gboolean ok = secret_password_storev_sync(name.entry_schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), text.c_str(), cancel, &error);
        if (!ok || error) return fail("Failed to write to the system credential store: " + take_error(error));
        // A store can report success and leave the old secret in place; only what reads back
        // counts as written.
        gchar* back = secret_password_lookupv_sync(name.entry_schema(), attributes.table, cancel, &error);
        const bool same = back && text == back;
        if (back) secret_password_free(back);
        if (error) return fail("Failed to write to the system credential store: " + take_error(error));
        if (!same) return fail("Failed to write to the system credential store: the entry does not read back");
        return std::monostate{};
      },
      {}));
}

Status delete_entry(EntryName name) {
  if (!credential_store_available()) return fail(kUnavailable);
  return as_status(call_with_deadline<std::monostate>(
      [name = std::move(name)](GCancellable* cancel) -> Result<std::monostate> {
        std::lock_guard lock(secret_mutex());
        GError* error = nullptr;
        const AttributeTable attributes(name);
        secret_password_clearv_sync(name.entry_schema(), attributes.table, cancel, &error);
        // A missing entry answers false without an error: that is success here.
        if (error) return fail("Failed to delete from the system credential store: " + take_error(error));
        // A locked item is not removed, and the clear says nothing about it: the entry is gone
        // only when no item, locked ones included, is left.
        GList* left = secret_password_searchv_sync(name.entry_schema(), attributes.table, SECRET_SEARCH_ALL, cancel,
                                                   &error);
        const bool remains = left != nullptr;
        g_list_free_full(left, g_object_unref);
        if (error) return fail("Failed to delete from the system credential store: " + take_error(error));
        if (remains) return fail("Failed to delete from the system credential store: the entry is still there");
        return std::monostate{};
      },
      {}));
}

Result<std::vector<std::string>> list_folders(EntryName name) {
  if (!credential_store_available()) return fail(kUnavailable);
  return call_with_deadline<std::vector<std::string>>(
      [name = std::move(name)](GCancellable* cancel) -> Result<std::vector<std::string>> {
        std::lock_guard lock(secret_mutex());
        GError* error = nullptr;
        const AttributeTable attributes(name);
        // Matching the schema of folder entries with service and account alone finds every folder.
        GList* found = secret_password_searchv_sync(folder_schema(), attributes.table, SECRET_SEARCH_ALL, cancel,
                                                    &error);
        std::vector<std::string> folders;
        for (GList* l = found; l; l = l->next) {
          GHashTable* attrs = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data));
          if (!attrs) continue;
          if (const auto* folder = static_cast<const char*>(g_hash_table_lookup(attrs, "folder")); folder && *folder)
            folders.emplace_back(folder);
          g_hash_table_unref(attrs);
        }
        g_list_free_full(found, g_object_unref);
        if (error) return fail("Failed to read from the system credential store: " + take_error(error));
        return folders;
      },
      {});
}

}  // namespace

Result<std::optional<std::string>> credential_get(std::string_view service, std::string_view account,
                                                  std::stop_token stop) {
  return get_entry(EntryName{std::string(service), std::string(account), {}}, stop);
}

Status credential_set(std::string_view service, std::string_view account, std::string_view secret) {
  return set_entry(EntryName{std::string(service), std::string(account), {}}, secret);
}

Status credential_delete(std::string_view service, std::string_view account) {
  return delete_entry(EntryName{std::string(service), std::string(account), {}});
}

Result<std::optional<std::string>> credential_get(std::string_view service, std::string_view account,
                                                  std::string_view folder, std::stop_token stop) {
  return get_entry(EntryName{std::string(service), std::string(account), std::string(folder)}, stop);
}

Status credential_set(std::string_view service, std::string_view account, std::string_view folder,
                      std::string_view secret) {
  return set_entry(EntryName{std::string(service), std::string(account), std::string(folder)}, secret);
}

Status credential_delete(std::string_view service, std::string_view account, std::string_view folder) {
  return delete_entry(EntryName{std::string(service), std::string(account), std::string(folder)});
}

Result<std::vector<std::string>> credential_folders(std::string_view service, std::string_view account) {
  return list_folders(EntryName{std::string(service), std::string(account), {}});
}

}  // namespace quillfern::platform
