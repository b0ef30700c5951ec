/*
 * Stores and loads secrets as Secret Service items through libsecret's blocking calls, and tells
 * whether such a service is there to use. Loading and saving both go through one lazily found
 * service proxy, and both describe an item with the same schema and attributes, so what one saves
 * the other finds. The availability check works without an instance: it works out the bus address
 * first and then pings the service over a private connection. GLib objects are held by small
 * deleters, and each GError is turned into a result or freed where it arises.
 */
#include "platform/linux/SecretServiceKeychain.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace quillmere {

namespace {

// Built once and shared by searching and storing. The value starts zeroed, so the entry after
// "account" has a null name, which is how libsecret finds the end of the attribute list.
const SecretSchema& itemSchema() {
  static const SecretSchema schema = [] {
    SecretSchema value{};
    value.name = SecretServiceKeychain::kSchemaName;
    value.flags = SECRET_SCHEMA_NONE;
    value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return value;
  }();
  return schema;
}

// Takes ownership: the error must not be null and must not be used afterwards, because it is freed
// here.
KeychainError takeError(GError* error) {
  KeychainError result{error->code, error->message ? error->message : "Secret Service error"};
  g_error_free(error);
  return result;
}

struct AttributesDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesDeleter>;

// The null pointer ends the variable argument list. libsecret needs zero-terminated strings, which
// is why callers turn their string views into std::string first.
Attributes itemAttributes(const std::string& service, const std::string& account) {
  return Attributes(
      secret_attributes_build(&itemSchema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

struct ItemListDeleter {
  // Drops the reference on each item as well as freeing the list itself.
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

}  // namespace

SecretServiceKeychain::SecretServiceKeychain() {
  // GLib ends the whole process when its shared session-bus connection drops. The host should
  // outlive a restarted session bus (its keychain calls then fail), so turn that off.
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  } else if (error) {
    // A missing bus is not reported here; the first load or save fails instead, when it asks for
    // the proxy.
    g_error_free(error);
  }
}

SecretServiceKeychain::~SecretServiceKeychain() {
  if (service_) g_object_unref(service_);
}

// The returned pointer is borrowed: this object keeps the reference until its destructor, so
// callers must not release it. A failed attempt leaves service_ null, which makes the next call
// try again.
Result<SecretService*, KeychainError> SecretServiceKeychain::service() {
  if (service_) return service_;
  GError* error = nullptr;
  service_ = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service_) {
    if (error) return fail(takeError(error));
    return fail(KeychainError{-1, "the Secret Service cannot be reached"});
  }
  return service_;
}

// May block for as long as an unlock prompt stays open. A missing item is a success holding no
// value, while a stored empty secret is a success holding empty bytes.
Result<std::optional<Bytes>, KeychainError> SecretServiceKeychain::load(std::string_view service,
                                                                        std::string_view account) {
  auto secretService = this->service();
  if (!secretService) return fail(secretService.error());
  auto attributes = itemAttributes(std::string(service), std::string(account));
  // With SECRET_SEARCH_UNLOCK a locked item is unlocked (the user is asked) and, whatever the user
  // answered, returned: only an empty result means there is no such item.
  GError* error = nullptr;
  std::unique_ptr<GList, ItemListDeleter> items(
      secret_service_search_sync(*secretService, &itemSchema(), attributes.get(),
                                 static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                                 nullptr, &error));
  if (error) return fail(takeError(error));
  if (!items) return std::optional<Bytes>{};
  // Without SECRET_SEARCH_ALL the search returns at most one item, so the head of the list is the
  // whole answer.
  auto* item = static_cast<SecretItem*>(items->data);
  // Tested before the secret is read, so that a dismissed prompt is reported as locked and not as
  // a missing value.
  if (secret_item_get_locked(item)) {
    return fail(KeychainError{SECRET_ERROR_IS_LOCKED, "the item is in a keyring that stays locked"});
  }
  std::unique_ptr<SecretValue, ValueDeleter> value(secret_item_get_secret(item));
  if (!value) return fail(KeychainError{SECRET_ERROR_PROTOCOL, "the Secret Service gave no value for the item"});
  // The length is taken from libsecret because a secret may contain zero bytes.
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<Bytes>(
      Bytes(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length));
}

// Storing under attributes that already exist replaces that item, so saving twice for one service
// and account leaves one item. The label is only for display: account "ann" and service "mail"
// give "ann (mail)".
Result<void, KeychainError> SecretServiceKeychain::save(std::string_view service, std::string_view account,
                                                        ByteView data) {
  auto secretService = this->service();
  if (!secretService) return fail(secretService.error());
  const std::string serviceText(service);
  const std::string accountText(account);
  const std::string label = accountText + " (" + serviceText + ")";
  auto attributes = itemAttributes(serviceText, accountText);
  // An empty view may have a null data pointer, so a real address is passed with length 0.
  static const char empty = 0;
  const gchar* bytes = data.empty() ? &empty : reinterpret_cast<const gchar*>(data.data());
  // libsecret copies the value into memory that is locked and wiped when freed.
  std::unique_ptr<SecretValue, ValueDeleter> value(
      secret_value_new(bytes, static_cast<gssize>(data.size()), "application/octet-stream"));
  GError* error = nullptr;
  gboolean stored = secret_service_store_sync(*secretService, &itemSchema(), attributes.get(),
                                              SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error);
  if (error) return fail(takeError(error));
  if (!stored) return fail(KeychainError{-1, "the Secret Service did not store the item"});
  return {};
}

std::optional<std::string> SecretServiceKeychain::sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return std::string(address);
  // Never fall through to GLib's autolaunch, which would start a bus of its own.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  // A leftover path that is not a socket counts as no bus.
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  // Some characters are special in a D-Bus address: "/run/a b/bus" becomes "/run/a%20b/bus".
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string result = std::string("unix:path=") + escaped;
  g_free(escaped);
  return result;
}

bool SecretServiceKeychain::isAvailable(const std::string& address, int timeoutMilliseconds) {
  GError* error = nullptr;
  // This connection is not the shared one, so closing it below disturbs no other user of the bus.
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(address.c_str(),
                                             static_cast<GDBusConnectionFlags>(
                                                 G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error);
  if (!connection) {
    if (error) g_error_free(error);
    return false;
  }
  // A ping to the well-known name also starts an activatable service, as a real call would.
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, timeoutMilliseconds, nullptr, &error);
  // An error reply, such as an unknown service, and a time-out both give a null reply.
  bool available = reply != nullptr;
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return available;
}

bool SecretServiceKeychain::isAvailable() {
  auto address = sessionBusAddress();
  return address && isAvailable(*address);
}

}  // namespace quillmere
