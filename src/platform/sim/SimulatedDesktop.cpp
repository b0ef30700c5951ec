/*
 * Holds a scripted desktop of applications, windows, stacking and screens, and answers questions
 * about window lists, focus and activation from it. SimulatedElement builds element trees through
 * calls that return the element itself. SimulatedDesktop keeps windows_ by number and stacking_ as
 * the front-to-back order of the same numbers; the two have to change together, since readers look
 * up each stacked number with at(), which throws for a missing one. The public methods take
 * mutex_, while raise and entryOf expect their caller to hold it.
 */
#include "platform/sim/SimulatedDesktop.h"

#include <algorithm>

#include "platform/sim/SimulatedDesktopNode.h"

namespace quillmere {

SimulatedElement SimulatedElement::make(std::string role) {
  SimulatedElement element;
  element.attributes_.emplace(std::string(ax::role), AXValue(std::move(role)));
  return element;
}

SimulatedElement SimulatedElement::window(std::string title, Rect frame) {
  SimulatedElement element = make(std::string(ax::windowRole));
  element.subrole(std::string(ax::standardWindowSubrole)).title(std::move(title)).frame(frame);
  for (auto name : {ax::position, ax::size, ax::main, ax::focused}) element.settable(std::string(name));
  element.action(std::string(ax::raiseAction));
  return element;
}

// Unlike window(), this sets no title, position or size; it records the number of the window the
// element is bound to.
SimulatedElement SimulatedElement::windowOf(std::uint32_t windowNumber) {
  SimulatedElement element = make(std::string(ax::windowRole));
  element.subrole(std::string(ax::standardWindowSubrole));
  for (auto name : {ax::position, ax::size, ax::main, ax::focused}) element.settable(std::string(name));
  element.action(std::string(ax::raiseAction));
  element.boundWindow_ = windowNumber;
  return element;
}

SimulatedElement& SimulatedElement::role(std::string role) { return attribute(std::string(ax::role), std::move(role)); }

SimulatedElement& SimulatedElement::subrole(std::string subrole) {
  return attribute(std::string(ax::subrole), std::move(subrole));
}

SimulatedElement& SimulatedElement::title(std::string title) {
  return attribute(std::string(ax::title), std::move(title));
}

SimulatedElement& SimulatedElement::frame(Rect frame) {
  // The frame is stored as two attributes: (10, 20, 300, 200) becomes position (10, 20) and size
  // (300, 200).
  attribute(std::string(ax::position), Point{frame.x, frame.y});
  return attribute(std::string(ax::size), Size{frame.width, frame.height});
}

SimulatedElement& SimulatedElement::attribute(std::string name, AXValue value) {
  // A later value replaces an earlier one, so calling title on the result of window() changes the
  // title given first.
  attributes_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

SimulatedElement& SimulatedElement::settable(std::string name, bool isSettable) {
  if (isSettable) {
    settable_.insert(std::move(name));
  } else {
    settable_.erase(name);
  }
  return *this;
}

SimulatedElement& SimulatedElement::action(std::string name) {
  actions_.insert(std::move(name));
  return *this;
}

SimulatedElement& SimulatedElement::parameterized(std::string name, AXValue parameter, AXValue value) {
  parameterized_[std::move(name)].emplace_back(std::move(parameter), std::move(value));
  return *this;
}

SimulatedElement& SimulatedElement::child(SimulatedElement element) {
  // The child is taken by value, so it should be fully built before it is added; later changes to
  // the caller's element do not reach it.
  children_.push_back(std::move(element));
  return *this;
}

SimulatedElement& SimulatedElement::tag(std::string tag) {
  tag_ = std::move(tag);
  return *this;
}

SimulatedDesktop::SimulatedDesktop() { screens_ = {Screen{Rect{0, 0, 1512, 982}, Rect{0, 0, 1512, 944}}}; }

SimulatedDesktop::~SimulatedDesktop() = default;

void SimulatedDesktop::addApplication(SimulatedApplication application) {
  std::lock_guard lock(mutex_);
  // Read before the move below hands over the whole application. One with the same ID is replaced,
  // while its windows stay.
  std::int32_t processID = application.processID;
  applications_.insert_or_assign(processID, std::move(application));
}

void SimulatedDesktop::updateApplication(std::int32_t processID,
                                         const std::function<void(SimulatedApplication&)>& change) {
  std::lock_guard lock(mutex_);
  auto found = applications_.find(processID);
  // The callback runs while the lock is held and should touch only its argument. An unknown ID is
  // ignored.
  if (found != applications_.end()) change(found->second);
}

void SimulatedDesktop::quitApplication(std::int32_t processID) {
  std::lock_guard lock(mutex_);
  applications_.erase(processID);
  if (frontmost_ == processID) frontmost_.reset();
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (it->second.processID == processID) {
      // The number is removed from stacking_ and overrides_ first, because the iterator that gives
      // it is invalid once the window is erased.
      std::erase(stacking_, it->first);
      overrides_.erase(it->first);
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto found = applicationNodes_.find(processID); found != applicationNodes_.end()) {
    removeNodes(found->second);
    applicationNodes_.erase(found);
  }
  if (auto found = menuBarNodes_.find(processID); found != menuBarNodes_.end()) {
    removeNodes(found->second);
    menuBarNodes_.erase(found);
  }
  unresponsive_.erase(processID);
}

void SimulatedDesktop::setFrontmostApplication(std::optional<std::int32_t> processID) {
  std::lock_guard lock(mutex_);
  // The ID is not checked; for an unknown application frontmostApplication returns nothing.
  frontmost_ = processID;
}

std::vector<SimulatedDesktop::Activation> SimulatedDesktop::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

void SimulatedDesktop::addWindow(SimulatedWindow window) {
  std::lock_guard lock(mutex_);
  std::uint32_t number = window.number;
  // Removed first so that a replaced window moves to the front and its number is not listed twice.
  // Overrides set for the number stay in force.
  std::erase(stacking_, number);
  stacking_.insert(stacking_.begin(), number);
  windows_.insert_or_assign(number, std::move(window));
}

void SimulatedDesktop::updateWindow(std::uint32_t number, const std::function<void(SimulatedWindow&)>& change) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(number);
  // The map key and stacking_ do not follow a changed number, so the callback must leave the
  // window's number alone.
  if (found != windows_.end()) change(found->second);
}

void SimulatedDesktop::closeWindow(std::uint32_t number) {
  std::lock_guard lock(mutex_);
  windows_.erase(number);
  overrides_.erase(number);
  std::erase(stacking_, number);
}

void SimulatedDesktop::bringToFront(std::uint32_t number) {
  std::lock_guard lock(mutex_);
  raise(number);
}

void SimulatedDesktop::sendToBack(std::uint32_t number) {
  std::lock_guard lock(mutex_);
  // Without this check an unknown number would enter stacking_ and at() would throw on the next
  // list request.
  if (!windows_.count(number)) return;
  std::erase(stacking_, number);
  stacking_.push_back(number);
}

std::optional<SimulatedWindow> SimulatedDesktop::window(std::uint32_t number) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(number);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::uint32_t> SimulatedDesktop::stackingOrder() const {
  std::lock_guard lock(mutex_);
  return stacking_;
}

void SimulatedDesktop::overrideWindowListValue(std::uint32_t number, std::string key,
                                               std::optional<WindowListValue> value) {
  std::lock_guard lock(mutex_);
  // An empty value is stored too and makes entryOf leave the key out. The override may be set
  // before the window is added.
  overrides_[number].insert_or_assign(std::move(key), std::move(value));
}

void SimulatedDesktop::setWindowListAvailable(bool available) {
  std::lock_guard lock(mutex_);
  windowListAvailable_ = available;
}

std::vector<std::uint32_t> SimulatedDesktop::windowListRequests() const {
  std::lock_guard lock(mutex_);
  return windowListRequests_;
}

void SimulatedDesktop::setScreens(std::vector<Screen> screens, std::size_t mainScreenIndex) {
  std::lock_guard lock(mutex_);
  screens_ = std::move(screens);
  mainScreenIndex_ = mainScreenIndex;
}

WindowListEntry SimulatedDesktop::entryOf(const SimulatedWindow& window) const {
  WindowListEntry entry;
  entry.emplace(window_list::number, std::int64_t{window.number});
  entry.emplace(window_list::ownerName, window.ownerName);
  entry.emplace(window_list::ownerPID, std::int64_t{window.processID});
  entry.emplace(window_list::layer, window.layer);
  entry.emplace(window_list::bounds, boundsDictionary(window.bounds));
  // Values the window does not have are left out of the entry, not given as empty ones.
  if (window.alpha) entry.emplace(window_list::alpha, *window.alpha);
  if (window.title) entry.emplace(window_list::name, *window.title);
  entry.emplace(window_list::isOnscreen, window.isOnScreen);
  if (window.startupID) entry.emplace(window_list::startupID, *window.startupID);
  // Overrides come last and win over the window's own values: they can change a key, add one or
  // remove it.
  if (auto found = overrides_.find(window.number); found != overrides_.end()) {
    for (const auto& [key, value] : found->second) {
      if (value) {
        entry.insert_or_assign(key, *value);
      } else {
        entry.erase(key);
      }
    }
  }
  return entry;
}

std::optional<std::vector<WindowListEntry>> SimulatedDesktop::copyWindowInfo(std::uint32_t options,
                                                                             std::uint32_t relativeToWindow) {
  std::lock_guard lock(mutex_);
  // Recorded before the availability check, so refused requests show up as well.
  windowListRequests_.push_back(options);
  if (!windowListAvailable_) return std::nullopt;
  std::vector<WindowListEntry> entries;
  for (std::uint32_t number : stacking_) {
    const SimulatedWindow& window = windows_.at(number);
    // The filters add up. With windows 7, 3, 5 from the front, includingWindow and
    // relativeToWindow 3 give at most the entry of 3, and none if onScreenOnly is set and 3 is off
    // screen.
    if ((options & window_list::includingWindow) && number != relativeToWindow) continue;
    if ((options & window_list::onScreenOnly) && !window.isOnScreen) continue;
    if ((options & window_list::excludeDesktopElements) && window.isDesktopElement) continue;
    entries.push_back(entryOf(window));
  }
  return entries;
}

void SimulatedDesktop::raise(std::uint32_t number) {
  if (!windows_.count(number)) return;
  // Erasing and reinserting keeps the order of the others: raising 5 in 7, 3, 5 gives 5, 7, 3.
  std::erase(stacking_, number);
  stacking_.insert(stacking_.begin(), number);
}

std::optional<RunningApplication> SimulatedDesktop::runningApplication(std::int32_t processID) {
  std::lock_guard lock(mutex_);
  auto found = applications_.find(processID);
  if (found == applications_.end()) return std::nullopt;
  const SimulatedApplication& application = found->second;
  return RunningApplication{application.processID, application.localizedName, application.bundleIdentifier,
                            application.activationPolicy, application.isHidden};
}

std::optional<RunningApplication> SimulatedDesktop::frontmostApplication() {
  std::optional<std::int32_t> frontmost;
  {
    std::lock_guard lock(mutex_);
    // The ID is copied and the lock released, because runningApplication takes the lock itself. If
    // the application quits in between, the result is empty.
    frontmost = frontmost_;
  }
  if (!frontmost) return std::nullopt;
  return runningApplication(*frontmost);
}

bool SimulatedDesktop::raiseWindow(std::uint32_t windowNumber) {
  std::lock_guard lock(mutex_);
  // Attempts on unknown windows are recorded too.
  raisedWindows_.push_back(windowNumber);
  auto found = windows_.find(windowNumber);
  if (found == windows_.end()) return false;
  raise(windowNumber);
  // A window whose process was not added as an application comes to the front without changing the
  // frontmost application.
  if (applications_.count(found->second.processID)) frontmost_ = found->second.processID;
  return true;
}

std::optional<bool> SimulatedDesktop::holdsKeyboardFocus(std::uint32_t windowNumber) {
  std::lock_guard lock(mutex_);
  if (!keyboardFocusKnown_) return std::nullopt;
  if (!frontmost_ || refusingFocus_.count(windowNumber)) return false;
  for (std::uint32_t number : stacking_) {
    const SimulatedWindow& window = windows_.at(number);
    // Focus belongs to the frontmost application's first on-screen window. With 4 (process 20), 9
    // and 6 (both process 10) from the front and process 10 frontmost, only 9 holds it. If 9
    // refuses focus, 6 does not get it instead, since the search still ends at 9.
    if (window.processID == *frontmost_ && window.isOnScreen) return number == windowNumber;
  }
  return false;
}

void SimulatedDesktop::setKeyboardFocusKnown(bool known) {
  std::lock_guard lock(mutex_);
  keyboardFocusKnown_ = known;
}

void SimulatedDesktop::refuseKeyboardFocus(std::uint32_t number, bool refused) {
  std::lock_guard lock(mutex_);
  if (refused) {
    refusingFocus_.insert(number);
  } else {
    refusingFocus_.erase(number);
  }
}

std::vector<std::uint32_t> SimulatedDesktop::raisedWindows() const {
  std::lock_guard lock(mutex_);
  return raisedWindows_;
}

bool SimulatedDesktop::activate(std::int32_t processID, std::uint32_t options) {
  std::lock_guard lock(mutex_);
  activations_.push_back(Activation{processID, options});
  if (!applications_.count(processID)) return false;
  frontmost_ = processID;
  applications_[processID].isHidden = false;
  std::vector<std::uint32_t> own;
  for (std::uint32_t number : stacking_) {
    if (windows_.at(number).processID == processID) own.push_back(number);
  }
  // Activation succeeds without windows; returning here also keeps resize(1) from adding a window
  // number 0.
  if (own.empty()) return true;
  if (!(options & activation::allWindows)) own.resize(1);
  // Raised from back to front to keep their order. With 5, 2, 8 stacked and 2 and 8 its own,
  // raising 8 gives 8, 5, 2 and then raising 2 gives 2, 8, 5. Without allWindows only 2 moves,
  // which gives 2, 5, 8.
  for (auto it = own.rbegin(); it != own.rend(); ++it) raise(*it);
  return true;
}

std::optional<Image> SimulatedDesktop::applicationIcon(std::int32_t processID) {
  std::lock_guard lock(mutex_);
  auto found = applications_.find(processID);
  if (found == applications_.end()) return std::nullopt;
  return found->second.icon;
}

std::vector<Screen> SimulatedDesktop::screens() {
  std::lock_guard lock(mutex_);
  return screens_;
}

std::optional<Screen> SimulatedDesktop::mainScreen() {
  std::lock_guard lock(mutex_);
  if (screens_.empty()) return std::nullopt;
  // setScreens does not check its index, so one past the end falls back to the first screen: index
  // 2 with two screens gives screen 0.
  return screens_[mainScreenIndex_ < screens_.size() ? mainScreenIndex_ : 0];
}

}  // namespace quillmere
