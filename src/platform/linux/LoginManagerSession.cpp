/*
 * Follows one login session over a private D-Bus connection. The constructor starts a thread that
 * connects, finds the session and subscribes to its signals, and waits until that is done, so the
 * connection and the session path are fixed before a caller can read them. From then on the thread
 * runs a main loop that turns signals into events for the observers, while lock reads and
 * inhibitor requests are blocking calls on the caller's own thread. Destruction stops the loop and
 * joins the thread before it closes the descriptors and the connection.
 */
#include "platform/linux/LoginManagerSession.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/SystemLog.h"
#include "platform/SessionEventObservers.h"

namespace quillmere {

namespace {

constexpr const char* kBusName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kInhibitorWho = "Quillmere";

// Copies the text before the error is freed, and leaves the caller's pointer null, as GLib
// requires before the variable can take another error.
std::string takeMessage(GError*& error) {
  std::string message = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

}  // namespace

// Shared by the owner and the connection thread, which holds a reference of its own. The signal
// callbacks get it as a bare pointer; that holds because run() unsubscribes and drains the context
// before it lets go.
struct LoginManagerSession::State {
  Options options;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;  // set before the thread reports ready, then fixed
  std::string sessionPath;                // likewise
  std::vector<guint> subscriptions;       // the connection thread only

  SessionEventObservers observers;

  std::mutex mutex;
  // Counts up and is not reused, so an id kept after its release cannot end a later inhibitor.
  std::uint64_t nextInhibitor = 1;          // guarded
  // Inhibitor id to the descriptor owned here, which is closed once: by endSleepInhibitor() or by
  // the destructor.
  std::map<std::uint64_t, int> inhibitors;  // guarded

  void announce(SessionEvent event) { observers.announce(event); }

  GDBusConnection* connect();
  std::string findSession();
  void subscribe();
  void run(std::promise<void>& ready);

  static void sessionSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                            GVariant* parameters, gpointer data);
  static void managerSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                            GVariant* parameters, gpointer data);
};

LoginManagerSession::Options LoginManagerSession::Options::forThisProcess() {
  Options options;
  // An empty variable counts as unset; findSession() then asks by process id.
  if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) options.sessionID = id;
  return options;
}

// Returns a connection that the caller owns, or null once the reason has been logged.
GDBusConnection* LoginManagerSession::State::connect() {
  GError* error = nullptr;
  std::string address = options.busAddress;
  if (address.empty()) {
    gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!system) {
      systemLog(fmt::format("Login manager unavailable: no system bus ({}).", takeMessage(error)));
      return nullptr;
    }
    address = system;
    g_free(system);
  }
  // A connection of our own: the shared one would end the process if the bus went away.
  GDBusConnection* made = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                                 static_cast<GDBusConnectionFlags>(
                                                                     G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                                 nullptr, nullptr, &error);
  if (!made) {
    systemLog(fmt::format("Login manager unavailable: cannot connect to the bus ({}).", takeMessage(error)));
    return nullptr;
  }
  // Losing the bus then only makes later calls fail; the process goes on.
  g_dbus_connection_set_exit_on_close(made, FALSE);
  return made;
}

// Returns an empty path when there is no session. The expected reply type is handed to each call,
// so an answer of another shape arrives as an error and the path can be unpacked without a check.
std::string LoginManagerSession::State::findSession() {
  GError* error = nullptr;
  GVariant* reply = nullptr;
  if (options.sessionID) {
    reply = g_dbus_connection_call_sync(connection, kBusName, kManagerPath, kManagerInterface, "GetSession",
                                        g_variant_new("(s)", options.sessionID->c_str()), G_VARIANT_TYPE("(o)"),
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, options.callTimeoutMilliseconds, nullptr,
                                        &error);
  } else {
    reply = g_dbus_connection_call_sync(connection, kBusName, kManagerPath, kManagerInterface, "GetSessionByPID",
                                        g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"),
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, options.callTimeoutMilliseconds, nullptr,
                                        &error);
  }
  if (!reply) {
    systemLog(fmt::format("Login manager session not found ({}).", takeMessage(error)));
    return {};
  }
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // "&o" lends a pointer into the reply, so the path has to be copied before the reply is
  // released.
  std::string found = path ? path : "";
  g_variant_unref(reply);
  return found;
}

// Serves both session subscriptions. The Lock and Unlock signals and the LockedHint changes are
// each announced as they come, without comparing them to an earlier state, so one lock can be
// announced twice.
void LoginManagerSession::State::sessionSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                               const gchar* signal, GVariant* parameters, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (std::strcmp(signal, "Lock") == 0) {
    state->announce(SessionEvent::screenLocked);
  } else if (std::strcmp(signal, "Unlock") == 0) {
    state->announce(SessionEvent::screenUnlocked);
  } else if (std::strcmp(signal, "PropertiesChanged") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
    const gchar* interface = nullptr;
    GVariant* changed = nullptr;
    // "&s" borrows the interface name from `parameters`, while "@a{sv}" returns a new reference,
    // which is why only `changed` is released below. The null skips the list of invalidated
    // properties.
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
    if (interface && std::strcmp(interface, kSessionInterface) == 0) {
      gboolean locked = FALSE;
      // The lookup fails when LockedHint is not among the changed properties or is no boolean, so
      // a change of some other property announces nothing.
      if (g_variant_lookup(changed, "LockedHint", "b", &locked)) {
        state->announce(locked ? SessionEvent::screenLocked : SessionEvent::screenUnlocked);
      }
    }
    g_variant_unref(changed);
  }
}

void LoginManagerSession::State::managerSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                               const gchar* signal, GVariant* parameters, gpointer data) {
  auto* state = static_cast<State*>(data);
  // The type check comes first because g_variant_get needs a format that fits the value. The
  // signal is sent with true before sleep and with false after it: (true) passes without an event,
  // (false) becomes systemDidWake.
  if (std::strcmp(signal, "PrepareForSleep") != 0 || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean goingToSleep = TRUE;
  g_variant_get(parameters, "(b)", &goingToSleep);
  if (!goingToSleep) state->announce(SessionEvent::systemDidWake);
}

void LoginManagerSession::State::subscribe() {
  // Naming the login manager's bus name makes GDBus accept only signals from its current owner.
  subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, kBusName, kSessionInterface, nullptr,
                                                             sessionPath.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &State::sessionSignal, this, nullptr));
  // Property changes are sent under the generic properties interface, so the subscription above
  // does not catch them. The session interface is given as the filter on the signal's first
  // argument, which names the interface whose properties changed.
  subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, kBusName, kPropertiesInterface,
                                                             "PropertiesChanged", sessionPath.c_str(),
                                                             kSessionInterface, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &State::sessionSignal, this, nullptr));
  // This signal comes from the manager's object, not the session's, hence the other path and a
  // callback of its own.
  subscriptions.push_back(g_dbus_connection_signal_subscribe(connection, kBusName, kManagerInterface, "PrepareForSleep",
                                                             kManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &State::managerSignal, this, nullptr));
  // The bus takes a connection's messages in order: once this answer is back, the match rules
  // sent before it are in force, so no notification after the constructor returns goes missing.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, options.callTimeoutMilliseconds, nullptr,
                                                &error);
  // Only the round trip counts, so the answer is thrown away. A failed call is dropped as well and
  // leaves the subscriptions in place.
  if (reply) {
    g_variant_unref(reply);
  } else {
    g_clear_error(&error);
  }
}

void LoginManagerSession::State::run(std::promise<void>& ready) {
  // GDBus delivers a signal to the context that was the thread's default at the time of
  // subscribing, so this must come before subscribe(); otherwise the loop below would not dispatch
  // the callbacks.
  g_main_context_push_thread_default(context);
  connection = connect();
  if (connection) {
    sessionPath = findSession();
    if (!sessionPath.empty()) subscribe();
  }
  // Reached after a failed start too, or the constructor would wait for ever. `ready` lives on the
  // constructor's stack and must not be touched from here on.
  ready.set_value();
  // Runs even without a connection, and returns when the destructor asks it to quit.
  g_main_loop_run(loop);
  // Without a connection nothing was subscribed, so the loop does not run with a null connection.
  for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
  subscriptions.clear();
  // Unsubscribing hands back callbacks through the context; let them go before it does.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
}

LoginManagerSession::LoginManagerSession(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  std::promise<void> ready;
  auto started = ready.get_future();
  // The thread takes its own copy of the shared state but only borrows `ready`, which the wait
  // below keeps alive long enough.
  thread_ = std::thread([state = state_, &ready] { state->run(ready); });
  // The promise also orders the thread's writes to `connection` and `sessionPath` before all later
  // reads, which therefore take no lock.
  started.wait();
}

LoginManagerSession::~LoginManagerSession() {
  // Through the context, so that a quit asked for before the loop runs is not lost.
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  // After the join no callback can run any more. A thread cannot join itself, so the last step of
  // an object's life must not happen in one of its handlers, which run on this thread.
  thread_.join();
  {
    std::lock_guard lock(state_->mutex);
    // Releases the inhibitors that nobody ended, so that none outlasts this object.
    for (const auto& [id, fd] : state_->inhibitors) ::close(fd);
    state_->inhibitors.clear();
  }
  if (state_->connection) {
    // Has to wait until the thread is gone, because run() still unsubscribes on this connection.
    g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
    g_object_unref(state_->connection);
  }
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

// Tells how the start went, not whether the bus is still there: neither field changes after the
// constructor. A bus lost later shows as failing calls.
bool LoginManagerSession::isConnected() const { return state_->connection && !state_->sessionPath.empty(); }

const std::string& LoginManagerSession::sessionObjectPath() const { return state_->sessionPath; }

// Blocks for up to the call time-out. No dictionary means the state could not be read; an empty
// one means that the answer was not a boolean. A LockedHint of true gives one entry holding true.
std::optional<std::map<std::string, SessionValue, std::less<>>> LoginManagerSession::currentSessionDictionary() {
  if (!isConnected()) return std::nullopt;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(state_->connection, kBusName, state_->sessionPath.c_str(),
                                                kPropertiesInterface, "Get",
                                                g_variant_new("(ss)", kSessionInterface, "LockedHint"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                state_->options.callTimeoutMilliseconds, nullptr, &error);
  if (!reply) {
    systemLog(fmt::format("Login manager did not tell the lock state ({}).", takeMessage(error)));
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::map<std::string, SessionValue, std::less<>> dictionary;
  // A property reply can wrap a value of whatever type, and g_variant_get_boolean accepts a
  // boolean alone.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    dictionary.emplace(std::string(session_keys::screenIsLocked), SessionValue(g_variant_get_boolean(value) != FALSE));
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return dictionary;
}

Observation LoginManagerSession::observe(SessionEvent event, std::function<void()> handler) {
  return state_->observers.add(event, std::move(handler));
}

std::optional<std::uint64_t> LoginManagerSession::beginSleepInhibitor(std::string_view why) {
  // Asks for the connection only: an inhibitor belongs to no session, so it can be taken even when
  // isConnected() is false.
  if (!state_->connection) return std::nullopt;
  // A string_view need not end in a null byte, which the "s" format relies on.
  const std::string reason(why);
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(state_->connection, kBusName, kManagerPath,
                                                                  kManagerInterface, "Inhibit",
                                                                  g_variant_new("(ssss)", "sleep", kInhibitorWho,
                                                                                reason.c_str(), "block"),
                                                                  G_VARIANT_TYPE("(h)"),
                                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                                  state_->options.callTimeoutMilliseconds, nullptr,
                                                                  &fds, nullptr, &error);
  if (!reply) {
    systemLog(fmt::format("Login manager refused the sleep inhibitor ({}).", takeMessage(error)));
    return std::nullopt;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  // The reply holds just an index into the descriptor list that came with it; index 0 is the first
  // descriptor. g_unix_fd_list_get returns a duplicate, so `fd` stays open when the list is
  // released and closes its own.
  if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, index, &error);
  if (fds) g_object_unref(fds);
  // Covers a missing list, an index out of range and a failed duplication; only the last of these
  // sets `error`.
  if (fd < 0) {
    if (error) g_clear_error(&error);
    systemLog("Login manager answered the sleep inhibitor without a descriptor.");
    return std::nullopt;
  }
  // Locked only after the bus call, so a slow login manager does not hold up endSleepInhibitor()
  // on another thread.
  std::lock_guard lock(state_->mutex);
  std::uint64_t id = state_->nextInhibitor++;
  state_->inhibitors.emplace(id, fd);
  return id;
}

void LoginManagerSession::endSleepInhibitor(std::uint64_t id) {
  // Lookup, close and erase share one lock, so two calls with the same id cannot close the
  // descriptor twice and hit a number that has since been given to another file.
  std::lock_guard lock(state_->mutex);
  auto found = state_->inhibitors.find(id);
  if (found == state_->inhibitors.end()) return;
  ::close(found->second);
  state_->inhibitors.erase(found);
}

}  // namespace quillmere
