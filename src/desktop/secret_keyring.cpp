/*
 * Keeps one secret in the desktop's Secret Service through libsecret. lookup, store and remove
 * share a pattern: check for a session bus, take a cancellable from begin, make a blocking call,
 * and hand the cancellable back to end. Because they block, close has to come from another thread;
 * it cancels the call in progress and makes begin refuse later ones. The mutex guards closed_ and
 * current_ and is not held during the blocking call, or close would have to wait for it.
 */
#include "src/desktop/secret_keyring.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

namespace tarnel::desktop {
namespace {

constexpr char kPurpose[] = "purpose";
constexpr char kSessionKey[] = "session-key";
// As the user sees the item in their keyring manager.
constexpr char kLabel[] = "Quorvane Tarnel: Bluesky session key";

const SecretSchema* schema() {
  static const SecretSchema made = [] {
    SecretSchema s{};
    s.name = "com.quorvane.tarnel.SessionKey";
    // With no flags set, the schema's name is part of the match, so changing it would leave stored
    // items unfound.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kPurpose;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &made;
}

// Without a session bus there is no Secret Service to ask. Checked first, so that GLib does not
// try to launch a bus of its own (X11 autolaunch) just for this.
bool sessionBusKnown() {
  // A set address is taken as it stands, without a connection attempt. Otherwise the usual socket,
  // such as /run/user/1000/bus, must exist; the error_code form returns false on a failed check
  // instead of throwing.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  return runtime && *runtime &&
         std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
}

KeyringAnswer failed(GError* error) {
  return KeyringAnswer::unavailable(error && error->message ? error->message
                                                            : "the system keyring failed");
}

}  // namespace

SecretKeyring::~SecretKeyring() {
  std::lock_guard lock(mutex_);
  if (current_) g_object_unref(current_);
}

// Returns a second reference, so the caller's cancellable stays valid even if current_ is
// replaced; null means close has been called. Each non-null result must go to end exactly once.
GCancellable* SecretKeyring::begin() {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  if (current_) g_object_unref(current_);
  current_ = g_cancellable_new();
  return G_CANCELLABLE(g_object_ref(current_));
}

void SecretKeyring::end(GCancellable* cancellable) {
  std::lock_guard lock(mutex_);
  // A later begin may have put its own cancellable here, which must then stay.
  if (current_ == cancellable) {
    g_object_unref(current_);
    current_ = nullptr;
  }
  g_object_unref(cancellable);
}

void SecretKeyring::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (current_) g_cancellable_cancel(current_);
}

// A search that unlocks what it finds: a locked keyring asks the user here. An item that stays
// locked (the user declined) is no answer either way, so that nothing takes it for gone.
KeyringAnswer SecretKeyring::lookup() {
  if (!sessionBusKnown()) return KeyringAnswer::unavailable("no session bus");
  GCancellable* cancellable = begin();
  if (!cancellable) return KeyringAnswer::unavailable("the program is closing");
  g_autoptr(GError) error = nullptr;
  KeyringAnswer answer;
  g_autoptr(SecretService) service =
      secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
  if (!service) {
    answer = failed(error);
  } else {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>(kPurpose), const_cast<char*>(kSessionKey));
    GList* items = secret_service_search_sync(
        service, schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        cancellable, &error);
    g_hash_table_unref(attributes);
    if (error) {
      answer = failed(error);
    } else if (!items) {
      answer = KeyringAnswer::missing();
    } else {
      auto* item = SECRET_ITEM(items->data);
      // A locked item has no secret to read, so it is not asked for one.
      SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
      const char* text = value ? secret_value_get_text(value) : nullptr;
      answer = text ? KeyringAnswer::found(text)
                    : KeyringAnswer::unavailable("the system keyring stayed locked");
      if (value) secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
  }
  end(cancellable);
  return answer;
}

KeyringAnswer SecretKeyring::store(const std::string& secret) {
  if (!sessionBusKnown()) return KeyringAnswer::unavailable("no session bus");
  GCancellable* cancellable = begin();
  if (!cancellable) return KeyringAnswer::unavailable("the program is closing");
  g_autoptr(GError) error = nullptr;
  const bool stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, secret.c_str(),
                                 cancellable, &error, kPurpose, kSessionKey, nullptr);
  end(cancellable);
  // found() without a text means only that the secret was stored.
  return stored ? KeyringAnswer::found() : failed(error);
}

KeyringAnswer SecretKeyring::remove() {
  if (!sessionBusKnown()) return KeyringAnswer::unavailable("no session bus");
  GCancellable* cancellable = begin();
  if (!cancellable) return KeyringAnswer::unavailable("the program is closing");
  g_autoptr(GError) error = nullptr;
  secret_password_clear_sync(schema(), cancellable, &error, kPurpose, kSessionKey, nullptr);
  end(cancellable);
  // Judged by the error, not by the return value, which is also false when there was nothing to
  // delete. Either way the item is gone, hence missing().
  return error ? failed(error) : KeyringAnswer::missing();
}

}  // namespace tarnel::desktop
