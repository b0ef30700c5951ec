#pragma once

// Control messages from the phones, from their arrival on the main executor to their handling:
// the order they are handled in while some of that handling waits for work off the main thread,
// the gate that refuses input while the session is locked, the visit over the decoded command, the
// input path, and the two reads that follow input (the focused field and, after a copy or cut, the
// clipboard). What follows each kind beside its handling is in protocol/ControlCommands.h.
//
// A message whose handling waits for work off the main thread (a clipboard read or write, the
// discovery a selection needs) holds back the messages after it until that work is done, so
// everything the host sends for them comes after what it sends for that one, and input never goes
// to a window before the selection that precedes it has landed. The main thread goes on meanwhile.
//
// Confined to the main executor. The input path's completions come back by posting to the main
// executor, and the delayed reads and the drain of held messages are posted there, each holding
// the dispatcher weakly, so one that finds it gone does nothing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/Clock.h"
#include "base/Executor.h"
#include "control/RemoteInputInjectionService.h"
#include "protocol/ControlCommands.h"
#include "protocol/HostStateMessages.h"

namespace quillmere {

class ControlDispatcher final : public std::enable_shared_from_this<ControlDispatcher> {
  struct PassKey {};

 public:
  // Tells the server the message no longer waits.
  using Completion = std::function<void()>;

  // What the dispatcher itself needs of the host: the session's status for the gate, and the input
  // path with the reads that follow input.
  class Context {
   public:
    virtual ~Context() = default;
    // Whether input passes now, and what a client refused is sent again to learn why.
    virtual const RemoteHostSessionStatusMessage& hostSessionStatus() const = 0;
    virtual void publishHostSessionStatus(const RemoteHostSessionStatusMessage& status) = 0;
    // Hands input to the input path for the selected window; false, and the delivery dropped
    // unrun, when no window is selected.
    virtual bool postInput(control::Input input, RemoteInputInjectionService::Delivery delivery) = 0;
    // The connection asks for `windowID`: what it typed for another window is not typed into it.
    virtual void selectionRequested(const std::string& connectionID, std::uint32_t windowID) = 0;
    virtual void sendFocusedInput() = 0;
    // Reads the clipboard off the main thread and sends it when someone else changed it; then
    // `done`, on the main thread.
    virtual void publishClipboardIfChanged(std::function<void()> done) = 0;
    // Puts the text on the clipboard, then pastes it through sendToInputPath; `done` from there.
    virtual void pasteText(const std::string& connectionID, control::PasteText paste, const Completion& done) = 0;
  };

  struct Environment {
    std::shared_ptr<Executor> mainExecutor;
    Clock& clock;
  };

  static constexpr double kFocusedInputRecheckSeconds = 0.12;
  static constexpr double kClipboardRecheckSeconds = 0.18;
  // How long one turn of the main executor may spend on held messages before it lets other work in.
  static constexpr double kHeldMessagesSliceSeconds = 0.004;

  // The commands the dispatcher carries out itself (through its context, or not at all: the stream
  // server answers key-frame requests and handoff resolutions); no concern may handle them.
  using OwnCommands = std::tuple<control::Input, control::PasteText, control::RequestKeyFrame, control::ResolveHandoff,
                                 control::RequestFocusedInput>;

  // A dispatcher that hands every other command to the one of `concerns` that implements its
  // control::Handler. A command that none of them handles, or two do, does not compile.
  template <class... Concern>
  static std::shared_ptr<ControlDispatcher> create(Environment environment, Context& context, Concern&... concerns) {
    static_assert(everyCommandHasItsHandler<Concern...>(static_cast<control::Command*>(nullptr)));
    auto dispatcher = std::make_shared<ControlDispatcher>(PassKey{}, std::move(environment), context);
    (dispatcher->addHandlers(concerns), ...);
    return dispatcher;
  }
  ControlDispatcher(PassKey, Environment environment, Context& context);
  ControlDispatcher(const ControlDispatcher&) = delete;
  ControlDispatcher& operator=(const ControlDispatcher&) = delete;

  // A message from a phone's connection, handled now or after the messages held back before it.
  // `done` tells the server it no longer waits: for input, once the input path has posted it (a
  // text: typed it) or dropped it.
  void dispatchInOrder(const std::string& connectionID, RemoteControlMessage message, const Completion& done);
  // Handles the message now, whatever is held.
  void handle(const std::string& connectionID, RemoteControlMessage message, const Completion& done);
  // The host's own message, with no connection and nobody waiting.
  void handle(RemoteControlMessage message);
  // Runs `work` now, or after the messages held back before it.
  void runInOrder(std::function<void()> work);
  // Each hold keeps the messages that come after it back until its release.
  void holdControlMessages();
  void releaseControlMessages();
  // Hands input to the input path for the selected window; `done` once it is posted, and the
  // reads that follow it after that. A paste's chord goes with the text it pastes.
  void sendToInputPath(const std::string& connectionID, control::Input input, const Completion& done,
                       std::optional<RemoteInputInjectionService::PastedText> pasted = std::nullopt);

  static bool passesLockedInputGate(RemoteControlMessage::Kind kind);
  // Command with C or X alone, letter case aside.
  static bool isCopyOrCutChord(const control::Input& input);

 private:
  // What the reads after input need of it, without the text it typed.
  struct FollowUp {
    RemoteControlMessage::Kind kind;
    bool copiesOrCuts = false;
  };
  void inputPosted(FollowUp followUp, RemoteInputInjectionService::Outcome outcome);
  void scheduleFocusedInputRecheck(RemoteControlMessage::Kind kind);
  void postFocusedInputRecheck(double wait);
  void scheduleClipboardRecheck();
  void postDrain();
  void drainHeldControlMessages();

  template <class Command, class List>
  struct IsOneOf;
  template <class Command, class... Listed>
  struct IsOneOf<Command, std::tuple<Listed...>> : std::bool_constant<(std::is_same_v<Command, Listed> || ...)> {};
  template <class Command>
  static constexpr bool kIsOwnCommand = IsOneOf<Command, OwnCommands>::value;

  // Instantiated once per command, so that a compiler error names the command without its handler.
  template <class Command, class... Concern>
  static constexpr bool hasItsHandler() {
    constexpr std::size_t handlers = (std::size_t{0} + ... + std::is_base_of_v<control::Handler<Command>, Concern>);
    if constexpr (kIsOwnCommand<Command>) {
      static_assert(handlers == 0, "the dispatcher carries this control command out itself");
    } else {
      static_assert(handlers == 1, "a control command needs exactly one concern that handles it");
    }
    return true;
  }
  template <class... Concern, class... Command>
  static constexpr bool everyCommandHasItsHandler(std::variant<Command...>*) {
    return (hasItsHandler<Command, Concern...>() && ...);
  }

  // One slot for each command a concern carries out: carrying out one of the dispatcher's own
  // commands through a handler does not compile.
  template <class Command>
  using HandlerSlot = std::conditional_t<kIsOwnCommand<Command>, std::tuple<>, std::tuple<control::Handler<Command>*>>;
  template <class Commands>
  struct HandlersOf;
  template <class... Command>
  struct HandlersOf<std::variant<Command...>> {
    using type = decltype(std::tuple_cat(std::declval<HandlerSlot<Command>>()...));
  };

  template <class Concern>
  void addHandlers(Concern& concern) {
    std::apply([&](auto*&... handler) { (assignIfHandled(handler, concern), ...); }, handlers_);
  }
  template <class Command, class Concern>
  static void assignIfHandled(control::Handler<Command>*& handler, Concern& concern) {
    if constexpr (std::is_base_of_v<control::Handler<Command>, Concern>) handler = &concern;
  }

  template <class Command>
  void carryOut(const Command& command) {
    std::get<control::Handler<Command>*>(handlers_)->handle(command);
  }

  Environment env_;
  Context& context_;
  HandlersOf<control::Command>::type handlers_{};

  std::size_t holds_ = 0;
  std::deque<std::function<void()>> held_;
  bool drainPosted_ = false;

  // The delayed re-read of the focused field after input, with the requests it covers.
  struct Recheck {
    bool pending = false;
    std::uint64_t requests = 0;
    std::uint64_t covered = 0;
    double latestRequest = 0;
  };
  Recheck focusedInputRecheck_;
};

}  // namespace quillmere
