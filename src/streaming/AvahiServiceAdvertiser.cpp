#include "streaming/AvahiServiceAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/SystemLog.h"

namespace quillmere {
namespace {

// Renames tried in one go when the daemon reports the name as already taken by this host.
constexpr int kMostLocalRenames = 64;

// A DNS-SD service name is one DNS label; a longer one would not be announced at all.
std::string fitServiceName(std::string name) {
  constexpr std::size_t kLongest = AVAHI_LABEL_MAX - 1;
  if (name.size() <= kLongest) return name;
  std::size_t end = kLongest;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

}  // namespace

// One running announcement. Everything below `poll` is touched only on Avahi's event thread, or
// before that thread starts and after it stopped.
struct AvahiServiceAdvertiser::Session {
  ServiceAdvertisement advertisement;
  std::string name;
  AvahiThreadedPoll* poll = nullptr;
  bool pollRunning = false;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* reconnect = nullptr;
  bool connecting = false;
  // One log line per stretch of time in which the service is not announced.
  bool unavailableReported = false;
  AnnouncedChanged announcedChanged;

  ~Session() {
    if (pollRunning) avahi_threaded_poll_stop(poll);
    if (reconnect) avahi_threaded_poll_get(poll)->timeout_free(reconnect);
    // Frees the entry group too, which withdraws the service.
    if (client) avahi_client_free(client);
    if (poll) avahi_threaded_poll_free(poll);
  }

  void notAdvertised(std::string_view reason) {
    if (unavailableReported) return;
    unavailableReported = true;
    if (announcedChanged) announcedChanged(false);
    systemLog(
        fmt::format("Service \"{}\" is not advertised on the local network: {}. Phones there cannot discover "
                    "it but still connect by address and QR code.",
                    name, reason));
  }

  void connect() {
    int error = 0;
    connecting = true;
    AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Session::onClient, this,
                                         &error);
    connecting = false;
    client = made;
    if (!made) notAdvertised(avahi_strerror(error));
  }

  static void onClient(AvahiClient* changed, AvahiClientState state, void* context) {
    static_cast<Session*>(context)->clientChanged(changed, state);
  }

  void clientChanged(AvahiClient* changed, AvahiClientState state) {
    // The first calls come from inside avahi_client_new, before it returned the client.
    client = changed;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        publish();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being settled; the service goes back in once the daemon runs again.
        if (group) avahi_entry_group_reset(group);
        break;
      case AVAHI_CLIENT_CONNECTING:
        notAdvertised("the Avahi daemon is not running (start it with: sudo systemctl enable --now avahi-daemon)");
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(changed) == AVAHI_ERR_DISCONNECTED && !connecting) {
          // The daemon went away. A new client waits for it; freeing this one has to wait until
          // Avahi is out of its callback.
          struct timeval now;
          avahi_threaded_poll_get(poll)->timeout_update(reconnect, avahi_elapse_time(&now, 0, 0));
        } else {
          notAdvertised(avahi_strerror(avahi_client_errno(changed)));
        }
        break;
    }
  }

  static void onReconnect(AvahiTimeout*, void* context) { static_cast<Session*>(context)->reconnectNow(); }

  void reconnectNow() {
    avahi_threaded_poll_get(poll)->timeout_update(reconnect, nullptr);
    group = nullptr;
    if (client) avahi_client_free(client);
    client = nullptr;
    connect();
  }

  void publish() {
    if (!group) {
      group = avahi_entry_group_new(client, &Session::onGroup, this);
      if (!group) {
        notAdvertised(avahi_strerror(avahi_client_errno(client)));
        return;
      }
    }
    if (avahi_entry_group_is_empty(group)) addService();
  }

  void addService() {
    for (int attempt = 0; attempt < kMostLocalRenames; ++attempt) {
      int result = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        static_cast<AvahiPublishFlags>(0), name.c_str(),
                                                        advertisement.type.c_str(), advertisement.domain.c_str(),
                                                        nullptr, advertisement.port, nullptr);
      if (result == AVAHI_ERR_COLLISION) {
        rename();
        avahi_entry_group_reset(group);
        continue;
      }
      if (result == AVAHI_OK) result = avahi_entry_group_commit(group);
      if (result != AVAHI_OK) {
        notAdvertised(avahi_strerror(result));
        avahi_entry_group_reset(group);
      }
      return;
    }
    notAdvertised(avahi_strerror(AVAHI_ERR_COLLISION));
  }

  void rename() {
    char* alternative = avahi_alternative_service_name(name.c_str());
    if (alternative) name = alternative;
    avahi_free(alternative);
  }

  static void onGroup(AvahiEntryGroup* changed, AvahiEntryGroupState state, void* context) {
    static_cast<Session*>(context)->groupChanged(changed, state);
  }

  void groupChanged(AvahiEntryGroup* changed, AvahiEntryGroupState state) {
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        unavailableReported = false;
        if (announcedChanged) announcedChanged(true);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host announces this name: take Avahi's next one, as every DNS-SD host does.
        rename();
        avahi_entry_group_reset(changed);
        addService();
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        notAdvertised(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(changed))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }
};

AvahiServiceAdvertiser::AvahiServiceAdvertiser(AnnouncedChanged announcedChanged)
    : announcedChanged_(std::move(announcedChanged)) {}

AvahiServiceAdvertiser::~AvahiServiceAdvertiser() { stop(); }

void AvahiServiceAdvertiser::start(const ServiceAdvertisement& advertisement) {
  stop();
  auto session = std::make_unique<Session>();
  session->advertisement = advertisement;
  session->name = fitServiceName(advertisement.name);
  session->announcedChanged = announcedChanged_;
  session->poll = avahi_threaded_poll_new();
  if (!session->poll) {
    session->notAdvertised(avahi_strerror(AVAHI_ERR_NO_MEMORY));
    return;
  }
  const AvahiPoll* api = avahi_threaded_poll_get(session->poll);
  session->reconnect = api->timeout_new(api, nullptr, &Session::onReconnect, session.get());
  session->connect();
  if (!session->client) return;
  if (avahi_threaded_poll_start(session->poll) < 0) {
    session->notAdvertised("its event thread did not start");
    return;
  }
  session->pollRunning = true;
  session_ = std::move(session);
}

void AvahiServiceAdvertiser::stop() { session_.reset(); }

}  // namespace quillmere
