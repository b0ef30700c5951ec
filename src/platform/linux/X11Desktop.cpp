#include "platform/linux/X11Desktop.h"

#include <poll.h>
#include <xcb/randr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

#include "base/Utf8.h"
#include "platform/linux/X11DisplayConnection.h"

namespace quillmere {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::uint8_t kBadWindowCode = 3;
// Longest text property read, in 32-bit units.
constexpr std::uint32_t kTextLength = 4096;
// Icons beyond this many 32-bit units (4 MiB) are not read.
constexpr std::uint32_t kIconLength = std::uint32_t{1} << 20;

// WM_SIZE_HINTS flags and the positions of the minimum and maximum sizes in it.
constexpr std::uint32_t kMinimumSizeFlag = 1u << 4;
constexpr std::uint32_t kMaximumSizeFlag = 1u << 5;
constexpr std::size_t kMinimumWidthIndex = 5;
constexpr std::size_t kMaximumWidthIndex = 7;

// _NET_MOVERESIZE_WINDOW: static gravity (x and y are the client area's), which fields apply, and
// a request from a pager-like tool, which window managers honour.
constexpr std::uint32_t kStaticGravity = 10;
constexpr std::uint32_t kMoveResizeX = 1u << 8;
constexpr std::uint32_t kMoveResizeY = 1u << 9;
constexpr std::uint32_t kMoveResizeWidth = 1u << 10;
constexpr std::uint32_t kMoveResizeHeight = 1u << 11;
constexpr std::uint32_t kSourcePager = 2;

struct DesktopReplyFree {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using DesktopXPtr = std::unique_ptr<T, DesktopReplyFree>;

template <class ReplyFunction, class Cookie>
auto reply(xcb_connection_t* connection, ReplyFunction function, Cookie cookie, bool* missingWindow = nullptr) {
  xcb_generic_error_t* error = nullptr;
  auto* raw = function(connection, cookie, &error);
  if (error && missingWindow && error->error_code == kBadWindowCode) *missingWindow = true;
  std::free(error);
  return DesktopXPtr<std::remove_pointer_t<decltype(raw)>>(raw);
}

std::string latin1ToUTF8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) appendUTF8(out, c);
  return out;
}

std::string_view propertyBytes(const xcb_get_property_reply_t* property) {
  return std::string_view(static_cast<const char*>(xcb_get_property_value(property)),
                          static_cast<std::size_t>(xcb_get_property_value_length(property)));
}

std::vector<std::uint32_t> propertyWords(const xcb_get_property_reply_t* property) {
  if (!property || property->format != 32) return {};
  const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(property));
  return std::vector<std::uint32_t>(words, words + xcb_get_property_value_length(property) / 4);
}

std::string commandName(std::int32_t processID) {
  std::ifstream comm("/proc/" + std::to_string(processID) + "/comm");
  std::string name;
  std::getline(comm, name);
  return sanitizeUTF8(name);
}

// The requests for one window's facts, sent before any reply is awaited.
struct FactCookies {
  xcb_get_property_cookie_t pid{}, wmClass{}, netName{}, wmName{}, gtkID{}, type{}, transient{}, state{}, opacity{},
      hints{}, actions{}, strutPartial{}, strut{};
  xcb_get_geometry_cookie_t geometry{};
  xcb_translate_coordinates_cookie_t translate{};
  xcb_get_window_attributes_cookie_t attributes{};
};

}  // namespace

std::string x11OwnerName(const X11ClientFacts& facts) {
  if (!facts.className.empty()) return facts.className;
  if (!facts.instanceName.empty()) return facts.instanceName;
  if (facts.processID) return commandName(*facts.processID);
  return {};
}

Result<std::shared_ptr<X11Desktop>, std::string> X11Desktop::open(const std::string& displayName) {
  auto display = connectToX11Display(displayName);
  if (!display) return fail(display.error());
  return std::shared_ptr<X11Desktop>(new X11Desktop(display->connection, display->screen));
}

X11Desktop::X11Desktop(xcb_connection_t* connection, xcb_screen_t* screen) : connection_(connection), screen_(screen) {
  xcb_prefetch_extension_data(connection_, &xcb_randr_id);
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
  if (randr && randr->present) {
    auto version = reply(connection_, xcb_randr_query_version_reply, xcb_randr_query_version(connection_, 1, 5));
    randrMonitors_ = version && (version->major_version > 1 || version->minor_version >= 5);
  }
}

X11Desktop::~X11Desktop() { xcb_disconnect(connection_); }

bool X11Desktop::isConnected() {
  std::lock_guard guard(lock_);
  return xcb_connection_has_error(connection_) == 0;
}

xcb_atom_t X11Desktop::atom(std::string_view name) {
  auto found = atoms_.find(name);
  if (found != atoms_.end()) return found->second;
  auto interned = reply(connection_, xcb_intern_atom_reply,
                        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  xcb_atom_t value = interned ? interned->atom : xcb_atom_t{XCB_ATOM_NONE};
  if (value != XCB_ATOM_NONE) atoms_.emplace(std::string(name), value);
  return value;
}

std::optional<std::vector<std::uint32_t>> X11Desktop::cardinals(xcb_window_t window, xcb_atom_t property,
                                                                xcb_atom_t type) {
  auto value = reply(connection_, xcb_get_property_reply,
                     xcb_get_property(connection_, 0, window, property, type, 0, kIconLength));
  if (!value || value->type != type || value->format != 32) return std::nullopt;
  return propertyWords(value.get());
}

void X11Desktop::discardEvents() {
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
}

bool X11Desktop::hasWindowManager() {
  auto check = cardinals(screen_->root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
  return check && !check->empty() && (*check)[0] != XCB_WINDOW_NONE;
}

std::optional<std::vector<xcb_window_t>> X11Desktop::clientWindows() {
  std::lock_guard guard(lock_);
  discardEvents();
  if (xcb_connection_has_error(connection_)) return std::nullopt;
  if (auto stacking = cardinals(screen_->root, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW)) {
    return std::vector<xcb_window_t>(stacking->rbegin(), stacking->rend());
  }
  if (auto clients = cardinals(screen_->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)) return *clients;

  // No window manager lists its clients: the shown top-level windows, topmost first, each
  // standing for the client inside it that carries WM_STATE (itself when none does).
  auto tree = reply(connection_, xcb_query_tree_reply, xcb_query_tree(connection_, screen_->root));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  int count = xcb_query_tree_children_length(tree.get());
  xcb_atom_t wmState = atom("WM_STATE");
  std::vector<xcb_window_t> windows;
  for (int i = count - 1; i >= 0; --i) {
    auto attributes =
        reply(connection_, xcb_get_window_attributes_reply, xcb_get_window_attributes(connection_, children[i]));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->override_redirect ||
        attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      continue;
    }
    xcb_window_t client = children[i];
    if (!cardinals(client, wmState, wmState)) {
      auto inner = reply(connection_, xcb_query_tree_reply, xcb_query_tree(connection_, client));
      if (inner) {
        const xcb_window_t* grandchildren = xcb_query_tree_children(inner.get());
        for (int j = xcb_query_tree_children_length(inner.get()) - 1; j >= 0; --j) {
          if (cardinals(grandchildren[j], wmState, wmState)) {
            client = grandchildren[j];
            break;
          }
        }
      }
    }
    windows.push_back(client);
  }
  return windows;
}

X11ClientFacts X11Desktop::facts(xcb_window_t window, unsigned which) {
  return facts(std::vector<xcb_window_t>{window}, which).front();
}

std::vector<X11ClientFacts> X11Desktop::facts(const std::vector<xcb_window_t>& windows, unsigned which) {
  std::lock_guard guard(lock_);
  const xcb_atom_t utf8 = atom("UTF8_STRING");
  const xcb_atom_t pidAtom = atom("_NET_WM_PID");
  const xcb_atom_t netName = atom("_NET_WM_NAME");
  const xcb_atom_t gtkID = atom("_GTK_APPLICATION_ID");
  const xcb_atom_t typeAtom = atom("_NET_WM_WINDOW_TYPE");
  const xcb_atom_t stateAtom = atom("_NET_WM_STATE");
  const xcb_atom_t opacityAtom = atom("_NET_WM_WINDOW_OPACITY");
  const xcb_atom_t actionsAtom = atom("_NET_WM_ALLOWED_ACTIONS");
  const xcb_atom_t strutPartialAtom = atom("_NET_WM_STRUT_PARTIAL");
  const xcb_atom_t strutAtom = atom("_NET_WM_STRUT");
  const std::pair<const char*, X11WindowType> typeNames[] = {
      {"_NET_WM_WINDOW_TYPE_NORMAL", X11WindowType::normal},
      {"_NET_WM_WINDOW_TYPE_DIALOG", X11WindowType::dialog},
      {"_NET_WM_WINDOW_TYPE_UTILITY", X11WindowType::utility},
      {"_NET_WM_WINDOW_TYPE_TOOLBAR", X11WindowType::toolbar},
      {"_NET_WM_WINDOW_TYPE_MENU", X11WindowType::menu},
      {"_NET_WM_WINDOW_TYPE_SPLASH", X11WindowType::splash},
      {"_NET_WM_WINDOW_TYPE_DOCK", X11WindowType::dock},
      {"_NET_WM_WINDOW_TYPE_DESKTOP", X11WindowType::desktop},
      {"_NET_WM_WINDOW_TYPE_NOTIFICATION", X11WindowType::notification},
      {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", X11WindowType::popup},
      {"_NET_WM_WINDOW_TYPE_POPUP_MENU", X11WindowType::popup},
      {"_NET_WM_WINDOW_TYPE_TOOLTIP", X11WindowType::popup},
      {"_NET_WM_WINDOW_TYPE_COMBO", X11WindowType::popup},
      {"_NET_WM_WINDOW_TYPE_DND", X11WindowType::popup},
  };
  std::map<xcb_atom_t, X11WindowType> types;
  for (const auto& [name, type] : typeNames) types.emplace(atom(name), type);
  const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
  const xcb_atom_t skipTaskbar = atom("_NET_WM_STATE_SKIP_TASKBAR");
  const xcb_atom_t moveAction = atom("_NET_WM_ACTION_MOVE");
  const xcb_atom_t resizeAction = atom("_NET_WM_ACTION_RESIZE");

  auto property = [&](xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint32_t length) {
    return xcb_get_property(connection_, 0, window, name, type, 0, length);
  };
  std::vector<FactCookies> cookies(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    xcb_window_t window = windows[i];
    FactCookies& c = cookies[i];
    if (which & x11_facts::process) c.pid = property(window, pidAtom, XCB_ATOM_CARDINAL, 1);
    if (which & x11_facts::identity) {
      c.wmClass = property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kTextLength);
      c.netName = property(window, netName, utf8, kTextLength);
      c.wmName = property(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTextLength);
      c.gtkID = property(window, gtkID, utf8, kTextLength);
    }
    if (which & x11_facts::kind) {
      c.type = property(window, typeAtom, XCB_ATOM_ATOM, 64);
      c.transient = property(window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
      c.state = property(window, stateAtom, XCB_ATOM_ATOM, 64);
    }
    if (which & x11_facts::place) {
      c.geometry = xcb_get_geometry(connection_, window);
      c.translate = xcb_translate_coordinates(connection_, window, screen_->root, 0, 0);
      c.attributes = xcb_get_window_attributes(connection_, window);
      c.opacity = property(window, opacityAtom, XCB_ATOM_CARDINAL, 1);
    }
    if (which & x11_facts::sizing) {
      c.hints = property(window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 18);
      c.actions = property(window, actionsAtom, XCB_ATOM_ATOM, 64);
    }
    if (which & x11_facts::struts) {
      c.strutPartial = property(window, strutPartialAtom, XCB_ATOM_CARDINAL, 12);
      c.strut = property(window, strutAtom, XCB_ATOM_CARDINAL, 4);
    }
  }

  std::vector<X11ClientFacts> all(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    FactCookies& c = cookies[i];
    X11ClientFacts& facts = all[i];
    facts.window = windows[i];
    bool missing = false;
    auto get = [&](xcb_get_property_cookie_t cookie) {
      return reply(connection_, xcb_get_property_reply, cookie, &missing);
    };
    if (which & x11_facts::process) {
      auto words = propertyWords(get(c.pid).get());
      if (!words.empty() && std::in_range<std::int32_t>(words[0]) && words[0] > 0) {
        facts.processID = static_cast<std::int32_t>(words[0]);
      }
    }
    if (which & x11_facts::identity) {
      auto wmClass = get(c.wmClass);
      if (wmClass && wmClass->format == 8) {
        std::string_view bytes = propertyBytes(wmClass.get());
        std::size_t split = bytes.find('\0');
        facts.instanceName = latin1ToUTF8(bytes.substr(0, split));
        if (split != std::string_view::npos) {
          std::string_view rest = bytes.substr(split + 1);
          facts.className = latin1ToUTF8(rest.substr(0, rest.find('\0')));
        }
      }
      auto name = get(c.netName);
      auto plainName = get(c.wmName);
      if (name && name->type == utf8 && name->format == 8) {
        facts.title = sanitizeUTF8(propertyBytes(name.get()));
      } else if (plainName && plainName->format == 8 && plainName->type != XCB_ATOM_NONE) {
        facts.title = plainName->type == utf8 ? sanitizeUTF8(propertyBytes(plainName.get()))
                                              : latin1ToUTF8(propertyBytes(plainName.get()));
      }
      auto application = get(c.gtkID);
      if (application && application->type == utf8 && application->format == 8) {
        facts.gtkApplicationID = sanitizeUTF8(propertyBytes(application.get()));
      }
    }
    if (which & x11_facts::kind) {
      auto typeWords = propertyWords(get(c.type).get());
      facts.isTransient = !propertyWords(get(c.transient).get()).empty();
      facts.type = facts.isTransient ? X11WindowType::dialog : X11WindowType::normal;
      for (std::uint32_t word : typeWords) {
        if (auto found = types.find(word); found != types.end()) {
          facts.type = found->second;
          break;
        }
      }
      for (std::uint32_t word : propertyWords(get(c.state).get())) {
        if (word == hidden) facts.isHidden = true;
        if (word == skipTaskbar) facts.isSkipTaskbar = true;
      }
    }
    if (which & x11_facts::place) {
      auto geometry = reply(connection_, xcb_get_geometry_reply, c.geometry, &missing);
      auto translated = reply(connection_, xcb_translate_coordinates_reply, c.translate, &missing);
      auto attributes = reply(connection_, xcb_get_window_attributes_reply, c.attributes, &missing);
      if (geometry && translated) {
        facts.frame = Rect{double(translated->dst_x), double(translated->dst_y), double(geometry->width),
                           double(geometry->height)};
      } else {
        missing = true;
      }
      facts.isViewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      auto opacity = propertyWords(get(c.opacity).get());
      if (!opacity.empty()) facts.opacity = opacity[0] / double(std::numeric_limits<std::uint32_t>::max());
    }
    if (which & x11_facts::sizing) {
      auto hints = propertyWords(get(c.hints).get());
      if (hints.size() > kMaximumWidthIndex + 1) {
        auto size = [&](std::size_t index) {
          return std::pair<std::int32_t, std::int32_t>(static_cast<std::int32_t>(hints[index]),
                                                       static_cast<std::int32_t>(hints[index + 1]));
        };
        if (hints[0] & kMinimumSizeFlag) facts.minimumSize = size(kMinimumWidthIndex);
        if (hints[0] & kMaximumSizeFlag) facts.maximumSize = size(kMaximumWidthIndex);
      }
      auto actionsReply = get(c.actions);
      if (actionsReply && actionsReply->type == XCB_ATOM_ATOM) {
        auto actions = propertyWords(actionsReply.get());
        facts.canMove = std::find(actions.begin(), actions.end(), moveAction) != actions.end();
        facts.canResize = std::find(actions.begin(), actions.end(), resizeAction) != actions.end();
      }
    }
    if (which & x11_facts::struts) {
      auto partial = propertyWords(get(c.strutPartial).get());
      auto plain = propertyWords(get(c.strut).get());
      std::uint32_t width = screen_->width_in_pixels;
      std::uint32_t height = screen_->height_in_pixels;
      if (partial.size() >= 12) {
        std::array<std::uint32_t, 12> strut{};
        std::copy_n(partial.begin(), 12, strut.begin());
        facts.strut = strut;
      } else if (plain.size() >= 4) {
        // A plain strut reserves its whole edge.
        facts.strut = std::array<std::uint32_t, 12>{plain[0], plain[1], plain[2], plain[3], 0, height - 1, 0,
                                                    height - 1, 0, width - 1, 0, width - 1};
      }
    }
    facts.exists = !missing;
  }
  return all;
}

std::optional<Image> X11Desktop::icon(xcb_window_t window, std::int32_t side) {
  std::lock_guard guard(lock_);
  auto words = cardinals(window, atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL);
  if (!words) return std::nullopt;
  // The property is a run of icons, each its width, its height and then its ARGB pixels.
  std::size_t chosen = 0;
  std::uint32_t chosenWidth = 0;
  std::uint32_t chosenHeight = 0;
  for (std::size_t at = 0; at + 2 <= words->size();) {
    std::uint32_t width = (*words)[at];
    std::uint32_t height = (*words)[at + 1];
    std::uint64_t count = std::uint64_t{width} * height;
    if (width == 0 || height == 0 || width > 4096 || height > 4096 || count > words->size() - at - 2) break;
    std::uint32_t shorter = std::min(width, height);
    std::uint32_t chosenShorter = std::min(chosenWidth, chosenHeight);
    bool better = chosenWidth == 0 ||
                  (shorter >= std::uint32_t(side) ? (chosenShorter < std::uint32_t(side) || shorter < chosenShorter)
                                                  : (chosenShorter < std::uint32_t(side) && shorter > chosenShorter));
    if (better) {
      chosen = at + 2;
      chosenWidth = width;
      chosenHeight = height;
    }
    at += 2 + count;
  }
  if (chosenWidth == 0) return std::nullopt;
  std::vector<std::uint8_t> bgra(std::size_t{chosenWidth} * chosenHeight * 4);
  for (std::size_t i = 0; i < std::size_t{chosenWidth} * chosenHeight; ++i) {
    std::uint32_t argb = (*words)[chosen + i];
    bgra[4 * i] = static_cast<std::uint8_t>(argb);
    bgra[4 * i + 1] = static_cast<std::uint8_t>(argb >> 8);
    bgra[4 * i + 2] = static_cast<std::uint8_t>(argb >> 16);
    bgra[4 * i + 3] = static_cast<std::uint8_t>(argb >> 24);
  }
  return Image::makeBGRA(static_cast<std::int32_t>(chosenWidth), static_cast<std::int32_t>(chosenHeight),
                         std::move(bgra), AlphaInfo::first);
}

std::optional<xcb_window_t> X11Desktop::activeWindow() {
  std::lock_guard guard(lock_);
  auto active = cardinals(screen_->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  if (!active || active->empty() || (*active)[0] == XCB_WINDOW_NONE) return std::nullopt;
  return (*active)[0];
}

Rect X11Desktop::rootFrame() {
  return Rect{0, 0, double(screen_->width_in_pixels), double(screen_->height_in_pixels)};
}

std::vector<X11Desktop::Monitor> X11Desktop::monitors() {
  std::lock_guard guard(lock_);
  std::vector<Monitor> monitors;
  if (randrMonitors_) {
    auto listed = reply(connection_, xcb_randr_get_monitors_reply, xcb_randr_get_monitors(connection_, screen_->root, 1));
    if (listed) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(listed.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        monitors.push_back(Monitor{Rect{double(it.data->x), double(it.data->y), double(it.data->width),
                                        double(it.data->height)},
                                   it.data->primary != 0});
      }
    }
  }
  if (monitors.empty()) monitors.push_back(Monitor{rootFrame(), true});
  return monitors;
}

std::optional<Rect> X11Desktop::workArea() {
  std::lock_guard guard(lock_);
  auto areas = cardinals(screen_->root, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL);
  if (!areas || areas->size() < 4) return std::nullopt;
  auto current = cardinals(screen_->root, atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
  std::size_t desktop = current && !current->empty() ? (*current)[0] : 0;
  if (desktop * 4 + 4 > areas->size()) desktop = 0;
  const std::uint32_t* area = areas->data() + desktop * 4;
  return Rect{double(static_cast<std::int32_t>(area[0])), double(static_cast<std::int32_t>(area[1])), double(area[2]),
              double(area[3])};
}

void X11Desktop::activate(xcb_window_t window) {
  std::lock_guard guard(lock_);
  if (!hasWindowManager()) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    xcb_flush(connection_);
    return;
  }
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atom("_NET_ACTIVE_WINDOW");
  message.data.data32[0] = kSourcePager;
  message.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(connection_, 0, screen_->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection_);
}

std::optional<Rect> X11Desktop::clientFrame(xcb_window_t window) {
  auto geometry = reply(connection_, xcb_get_geometry_reply, xcb_get_geometry(connection_, window));
  auto translated = reply(connection_, xcb_translate_coordinates_reply,
                          xcb_translate_coordinates(connection_, window, screen_->root, 0, 0));
  if (!geometry || !translated) return std::nullopt;
  return Rect{double(translated->dst_x), double(translated->dst_y), double(geometry->width), double(geometry->height)};
}

void X11Desktop::moveResize(xcb_window_t window, std::optional<std::pair<std::int32_t, std::int32_t>> position,
                            std::optional<std::pair<std::int32_t, std::int32_t>> size, double patience) {
  std::lock_guard guard(lock_);
  discardEvents();
  auto applied = [&](const Rect& frame) {
    return (!position || (frame.x == position->first && frame.y == position->second)) &&
           (!size || (frame.width == size->first && frame.height == size->second));
  };
  auto current = clientFrame(window);
  if (!current || applied(*current)) return;

  const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &structure);
  if (hasWindowManager()) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("_NET_MOVERESIZE_WINDOW");
    std::uint32_t flags = kStaticGravity | (kSourcePager << 12);
    if (position) flags |= kMoveResizeX | kMoveResizeY;
    if (size) flags |= kMoveResizeWidth | kMoveResizeHeight;
    message.data.data32[0] = flags;
    message.data.data32[1] = position ? static_cast<std::uint32_t>(position->first) : 0;
    message.data.data32[2] = position ? static_cast<std::uint32_t>(position->second) : 0;
    message.data.data32[3] = size ? static_cast<std::uint32_t>(size->first) : 0;
    message.data.data32[4] = size ? static_cast<std::uint32_t>(size->second) : 0;
    xcb_send_event(connection_, 0, screen_->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
  } else {
    std::uint16_t mask = 0;
    std::uint32_t values[4];
    int count = 0;
    if (position) {
      mask |= XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
      values[count++] = static_cast<std::uint32_t>(position->first);
      values[count++] = static_cast<std::uint32_t>(position->second);
    }
    if (size) {
      mask |= XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
      values[count++] = static_cast<std::uint32_t>(size->first);
      values[count++] = static_cast<std::uint32_t>(size->second);
    }
    xcb_configure_window(connection_, window, mask, values);
  }
  xcb_flush(connection_);

  // The window manager answers in its own time; each configure notification of the window is a
  // moment to look whether the change has landed.
  auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                           std::chrono::duration<double>(std::clamp(patience, 0.0, 1.0)));
  while (!xcb_connection_has_error(connection_)) {
    bool configured = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY &&
          reinterpret_cast<xcb_configure_notify_event_t*>(event)->window == window) {
        configured = true;
      }
      std::free(event);
    }
    if (configured) {
      auto frame = clientFrame(window);
      if (!frame || applied(*frame)) return;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return;
    // Waiting for a reply above may have queued events that the socket no longer shows.
    if (configured) continue;
    pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
    ::poll(&readable, 1, static_cast<int>(left));
  }
}

}  // namespace quillmere
