/*
 * Answers the calls a client makes to a login manager and sends the signals it listens for, so a
 * test can play both sides of locking, sleep and inhibition. The constructor hands setUp and an
 * unregistering function to the private bus service, and GLib then routes incoming calls to
 * methodCall and property reads to getProperty. Those handlers log what was asked and keep one
 * pipe for each granted inhibitor, while the test changes state, emits signals and reads the log.
 * The handlers and the test meet in the hint, the inhibitor list and the call log, which one mutex
 * guards.
 */
#pragma once

// A login manager of the tests' own: org.freedesktop.login1 on a private bus that it starts, with
// one session whose LockedHint, Lock and Unlock signals the test drives, PrepareForSleep on the
// manager, and an Inhibit method that hands out the write end of a pipe, so the test sees when the
// client lets an inhibitor go. Nothing here touches the machine's own buses. Header-only because
// it speaks D-Bus through GLib, which only the programs that test the D-Bus backends link.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/PrivateBusService.h"

namespace quillmere::test {

class StandInLoginManager {
 public:
  // The one session known here. The path below ends in the same ID, so change both together.
  static constexpr const char* kSessionID = "c7";
  static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c7";

  struct Inhibitor {
    std::string what;
    std::string who;
    std::string why;
    std::string mode;
    // Held until the login manager is destroyed, which closes it. Copies of this struct share the
    // same descriptor number.
    int readEnd = -1;
    // True once every copy of the descriptor handed out is closed.
    bool released() const {
      pollfd entry{readEnd, POLLIN, 0};
      // The zero timeout makes this a peek that never blocks. While a write end is open and
      // nothing was written, poll returns 0 and the answer is false; once the last one closes, it
      // returns 1 with POLLHUP set.
      return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
    }
  };

  // Empty `error` means it runs; `missingPrograms` tells a machine without dbus-daemon apart.
  StandInLoginManager(std::string& error, bool& missingPrograms) {
    service_ = std::make_unique<PrivateBusService>(
        error, missingPrograms, [this](GDBusConnection* connection) { return setUp(connection); },
        [this](GDBusConnection* connection) {
          for (guint id : registrations_) g_dbus_connection_unregister_object(connection, id);
        });
    // Borrowed from the service: nothing here unreferences it.
    connection_ = service_->connection();
  }

  ~StandInLoginManager() {
    // Must go first and explicitly. As the earliest declared member it would otherwise be
    // destroyed last, and its unregistering callback would then walk a registrations_ vector that
    // no longer exists.
    service_.reset();
    for (auto& inhibitor : inhibitors_) ::close(inhibitor.readEnd);
    if (node_) g_dbus_node_info_unref(node_);
  }

  // The bus callbacks hold this object's address, so it can be neither copied nor moved.
  StandInLoginManager(const StandInLoginManager&) = delete;
  StandInLoginManager& operator=(const StandInLoginManager&) = delete;

  const std::string& address() const { return service_->address(); }

  // Changes LockedHint and announces the change, as a screen locker does through the manager.
  void setLockedHint(bool locked, bool announce = true) {
    {
      // The value is stored before the signal goes out, so a client that reads LockedHint on
      // hearing the change gets the new one. With `announce` false only a fresh read reveals it.
      std::lock_guard lock(mutex_);
      lockedHint_ = locked;
    }
    if (!announce) return;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    // g_variant_new consumes the builder, and the null stands for an empty list of invalidated
    // properties.
    emit(connection_, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  }
  void emitLock() { emit(connection_, kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr); }
  void emitUnlock() { emit(connection_, kSessionPath, "org.freedesktop.login1.Session", "Unlock", nullptr); }
  void emitPrepareForSleep(bool start) {
    emit(connection_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         g_variant_new("(b)", start));
  }
  // Another client of the bus sends the session's Lock signal, as an impostor would.
  bool emitForgedLock() {
    GError* error = nullptr;
    // This connection gets its own unique name on the bus, so the signal matches the real one in
    // path, interface and member but differs in sender.
    GDBusConnection* impostor =
        g_dbus_connection_new_for_address_sync(address().c_str(),
                                               static_cast<GDBusConnectionFlags>(
                                                   G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (!impostor) {
      g_clear_error(&error);
      return false;
    }
    emit(impostor, kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr);
    // Emitting only queues the message; flushing sends it before the connection closes.
    g_dbus_connection_flush_sync(impostor, nullptr, nullptr);
    g_dbus_connection_close_sync(impostor, nullptr, nullptr);
    g_object_unref(impostor);
    return true;
  }

  // A snapshot in the order granted. Released inhibitors stay in it, and released() on a copy
  // still reports the present state, as long as this object lives.
  std::vector<Inhibitor> inhibitors() {
    std::lock_guard lock(mutex_);
    return inhibitors_;
  }
  // Methods called, in order: "GetSession c7", "GetSessionByPID", "Get LockedHint", "Inhibit".
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // setUp picks the interfaces by position, manager first and session second, so their order
  // matters.
  static constexpr const char* kIntrospection =
      "<node>"
      " <interface name='org.freedesktop.login1.Manager'>"
      "  <method name='GetSession'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
      "  <method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
      "  <method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "   <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
      "  <signal name='PrepareForSleep'><arg type='b'/></signal>"
      " </interface>"
      " <interface name='org.freedesktop.login1.Session'>"
      "  <property name='LockedHint' type='b' access='read'/>"
      "  <signal name='Lock'/><signal name='Unlock'/>"
      " </interface>"
      "</node>";

  // The null destination broadcasts the signal. A floating `parameters` is consumed, and null
  // means no arguments.
  static void emit(GDBusConnection* connection, const char* path, const char* interface, const char* member,
                   GVariant* parameters) {
    g_dbus_connection_emit_signal(connection, nullptr, path, interface, member, parameters, nullptr);
  }

  // Returns the text of the failure. The name is requested last, so a client that sees it appear
  // finds both objects already there.
  std::string setUp(GDBusConnection* connection) {
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node_) return PrivateBusService::failure("bad introspection", error);
    static const GDBusInterfaceVTable vtable{&StandInLoginManager::methodCall,
                                             &StandInLoginManager::getProperty,
                                             nullptr,
                                             {}};
    registrations_.push_back(g_dbus_connection_register_object(connection, "/org/freedesktop/login1",
                                                               node_->interfaces[0], &vtable, this, nullptr, &error));
    if (!registrations_.back()) return PrivateBusService::failure("cannot register the manager", error);
    registrations_.push_back(g_dbus_connection_register_object(connection, kSessionPath, node_->interfaces[1], &vtable,
                                                               this, nullptr, &error));
    if (!registrations_.back()) return PrivateBusService::failure("cannot register the session", error);
    return PrivateBusService::ownName(connection, "org.freedesktop.login1");
  }

  // GLib rejects methods and argument types absent from the introspection data before this runs,
  // so the chain needs no final else.
  static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInLoginManager*>(data);
    if (std::strcmp(method, "GetSession") == 0) {
      const gchar* id = nullptr;
      g_variant_get(parameters, "(&s)", &id);
      // Logged before the ID is checked, so a request for "c9" appears as "GetSession c9" and then
      // fails with NoSuchSession.
      self->record(std::string("GetSession ") + id);
      if (std::strcmp(id, kSessionID) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSuchSession",
                                                   "No session by that ID.");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
    } else if (std::strcmp(method, "GetSessionByPID") == 0) {
      // The process ID is ignored: whichever is asked for, the answer is the one session.
      self->record("GetSessionByPID");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
    } else if (std::strcmp(method, "Inhibit") == 0) {
      self->record("Inhibit");
      Inhibitor inhibitor;
      const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
      // The "&s" strings point into `parameters`, hence the copies below.
      g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
      inhibitor.what = what;
      inhibitor.who = who;
      inhibitor.why = why;
      inhibitor.mode = mode;
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
        return;
      }
      GUnixFDList* list = g_unix_fd_list_new();
      // The list duplicates the descriptor, so our own write end must be closed; left open, it
      // would keep released() false forever.
      g_unix_fd_list_append(list, ends[1], nullptr);
      ::close(ends[1]);
      inhibitor.readEnd = ends[0];
      {
        // Stored before the reply, so once the client has its descriptor the test can already see
        // the inhibitor.
        std::lock_guard lock(self->mutex_);
        self->inhibitors_.push_back(inhibitor);
      }
      // The handle 0 is an index into the descriptor list, not a descriptor.
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
      g_object_unref(list);
    }
  }

  static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data) {
    auto* self = static_cast<StandInLoginManager*>(data);
    // record() takes the same non-recursive mutex, so it must finish before the lock below; the
    // other order would deadlock.
    self->record(std::string("Get ") + property);
    std::lock_guard lock(self->mutex_);
    return g_variant_new_boolean(self->lockedHint_);
  }

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::unique_ptr<PrivateBusService> service_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::vector<guint> registrations_;

  // Guards the three members below.
  std::mutex mutex_;
  bool lockedHint_ = false;
  std::vector<Inhibitor> inhibitors_;
  std::vector<std::string> calls_;
};

}  // namespace quillmere::test
