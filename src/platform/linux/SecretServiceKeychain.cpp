#include "platform/linux/SecretServiceKeychain.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace quillmere {

namespace {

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

KeychainError takeError(GError* error) {
  KeychainError result{error->code, error->message ? error->message : "Secret Service error"};
  g_error_free(error);
  return result;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain() {
  // GLib ends the whole process when its shared session-bus connection drops. The host should
  // outlive a restarted session bus (its keychain calls then fail), so turn that off.
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  } else if (error) {
    g_error_free(error);
  }
}

Result<std::optional<Bytes>, KeychainError> SecretServiceKeychain::load(std::string_view service,
                                                                       std::string_view account) {
  const std::string serviceText(service);
  const std::string accountText(account);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&itemSchema(), nullptr, &error, "service", serviceText.c_str(),
                                                          "account", accountText.c_str(), nullptr);
  if (error) {
    if (value) secret_value_unref(value);
    return fail(takeError(error));
  }
  if (!value) return std::optional<Bytes>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  Bytes data(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
  secret_value_unref(value);
  return std::optional<Bytes>(std::move(data));
}

Result<void, KeychainError> SecretServiceKeychain::save(std::string_view service, std::string_view account,
                                                        ByteView data) {
  const std::string serviceText(service);
  const std::string accountText(account);
  const std::string label = accountText + " (" + serviceText + ")";
  static const char empty = 0;
  const gchar* bytes = data.empty() ? &empty : reinterpret_cast<const gchar*>(data.data());
  // libsecret copies the value into memory that is locked and wiped when freed.
  SecretValue* value = secret_value_new(bytes, static_cast<gssize>(data.size()), "application/octet-stream");
  GError* error = nullptr;
  gboolean stored = secret_password_store_binary_sync(&itemSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                      nullptr, &error, "service", serviceText.c_str(), "account",
                                                      accountText.c_str(), nullptr);
  secret_value_unref(value);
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
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string result = std::string("unix:path=") + escaped;
  g_free(escaped);
  return result;
}

bool SecretServiceKeychain::isAvailable(const std::string& address, int timeoutMilliseconds) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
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
