/*
 * Serves and reads the X11 CLIPBOARD selection as plain text, on one thread that does all the work
 * with its connection. Calls from other threads are queued as tasks, wake that thread and block
 * until their result is set. Text the host sets stays here and goes out when another client asks
 * for it, in pieces when it is too long for one request. A read asks the current owner to convert
 * the selection and goes on answering other clients while it waits. Ownership and the change count
 * follow the server's events, so calls that use them make a round trip first.
 */
#include "platform/linux/X11Pasteboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/Utf8.h"
#include "platform/linux/X11DisplayConnection.h"
#include "platform/linux/X11Replies.h"

namespace quillmere {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Bytes of a ChangeProperty request besides its data.
constexpr std::size_t kChangePropertyHeader = 24;

// X timestamps and sequence numbers wrap; the later of two is the one less than half a turn ahead.
bool notBefore(std::uint32_t time, std::uint32_t reference) { return static_cast<std::int32_t>(time - reference) >= 0; }

// A Latin-1 byte is its own code point: 0xE9 becomes U+00E9, two bytes in UTF-8. The loop variable
// is unsigned because a negative char would widen to a wrong code point.
std::string latin1TextToUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) appendUTF8(out, c);
  return out;
}

// The text as Latin-1 bytes; nothing when a code point lies beyond it.
std::optional<std::string> utf8ToLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t codePoint : decodeUTF8(text)) {
    // One code point too many refuses the whole text instead of dropping a character: U+00E9
    // becomes the byte E9, but a text with the euro sign (U+20AC) has no Latin-1 form.
    if (codePoint > 0xff) return std::nullopt;
    out.push_back(static_cast<char>(codePoint));
  }
  return out;
}

// Property data of format 32 is handed to xcb as four-byte words in native byte order, so six
// atoms make 24 bytes.
std::string words(const std::vector<std::uint32_t>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(std::uint32_t));
}

int millisecondsLeftUntil(SteadyClock::time_point deadline) {
  // Rounded up, so 0.3 ms left waits 1 ms instead of polling with zero until the time has passed.
  // A past deadline gives 0; a distant one is cut to a minute, after which the caller's loop works
  // it out again.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

// The values index both kAtomNames and Core::atoms, so a new atom needs its name at the same place
// in the list, and count has to stay last.
enum class Atom : std::size_t {
  clipboard,
  targets,
  timestamp,
  utf8String,
  textPlainUTF8,
  text,
  incr,
  transfer,
  stamp,
  count
};

constexpr std::array<std::string_view, static_cast<std::size_t>(Atom::count)> kAtomNames =
    {"CLIPBOARD", "TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "INCR",
     // Where the owners' answers are put, and what is touched to learn the server's time.
     "_QUILLMERE_CLIPBOARD", "_QUILLMERE_TIMESTAMP"};

}  // namespace

struct X11Pasteboard::Core {
  // One answer to another client: its type, format and bytes.
  struct Answer {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 8;
    // Shared, not copied, with a transfer under way, so the text going out stays whole when the
    // host replaces or loses the selection.
    std::shared_ptr<const std::string> bytes;
  };

  // The host's text going out to another client in pieces.
  struct Transfer {
    xcb_window_t requestor = XCB_WINDOW_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
    Answer answer;
    std::size_t offset = 0;
    bool finished = false;  // the last, empty piece is out
    // Moved forward with each piece sent; a requestor that stops asking is dropped once it passes.
    SteadyClock::time_point deadline;
    // The watches that hear of it once the whole text is out.
    std::vector<std::function<void()>> fetched{};
  };

  // Someone waiting for another client to take the host's text.
  struct FetchWatch {
    // Requests stamped earlier were not made for it (a clipboard manager copying the new content).
    xcb_timestamp_t since = XCB_CURRENT_TIME;
    // Runs on the pasteboard's thread. It must not call the pasteboard's methods, which would wait
    // for a task that only this same thread can run.
    std::function<void()> fetched;
  };

  // What the owner made of one conversion request.
  struct Conversion {
    // For a text target, refused lets readAs go on to the next form, while silent and tooLarge end
    // the read.
    enum class Outcome { data, refused, silent, tooLarge } outcome = Outcome::refused;
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string bytes;
  };

  static Conversion failed(Conversion::Outcome outcome) {
    Conversion conversion;
    conversion.outcome = outcome;
    return conversion;
  }

  Core(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window, std::uint8_t xfixesEvents, Limits limits)
      : connection(connection), root(root), window(window), xfixesEvents(xfixesEvents), limits(limits) {
    // The server gives its limit in units of four bytes: 65535 means 262140 bytes, hence pieces of
    // 262116. The floor of 4096 keeps the subtraction from wrapping and leaves room for a TARGETS
    // or TIMESTAMP answer in one request.
    std::size_t requestBytes = std::size_t{xcb_get_setup(connection)->maximum_request_length} * 4;
    pieceBytes = std::max<std::size_t>(requestBytes, 4096) - kChangePropertyHeader;
  }

  ~Core() {
    if (thread.joinable()) {
      // The flag is set before the descriptor is written, so the woken thread finds it. The join
      // comes before the closes and the disconnect because the thread uses those descriptors and
      // the connection until it returns.
      stopping = true;
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(stopFd, &one, sizeof one);
      thread.join();
    }
    if (wakeFd >= 0) ::close(wakeFd);
    if (stopFd >= 0) ::close(stopFd);
    xcb_disconnect(connection);
  }

  xcb_atom_t atom(Atom which) const { return atoms[static_cast<std::size_t>(which)]; }
  bool connected() const { return xcb_connection_has_error(connection) == 0; }

  // ---- calls from other threads

  template <class Work>
  auto perform(Work work) -> decltype(work()) {
    using Value = decltype(work());
    // Held by a shared pointer because std::function takes only copyable callables and a promise
    // can only be moved.
    auto promise = std::make_shared<std::promise<Value>>();
    auto future = promise->get_future();
    {
      std::lock_guard guard(tasksLock);
      // A failure (out of memory, say) reaches the caller as if the call had run on its thread.
      tasks.emplace_back([promise, work = std::move(work)]() mutable {
        try {
          promise->set_value(work());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
    }
    wake();
    // Returns only when the task has run, which is why callers can let a task capture their
    // arguments by reference.
    return future.get();
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
  }

  void runTasks() {
    std::deque<std::function<void()>> ready;
    {
      std::lock_guard guard(tasksLock);
      // Taken out in one go so the tasks run without the lock: a read can wait long for another
      // client, and other threads can still queue calls meanwhile.
      ready.swap(tasks);
    }
    for (auto& task : ready) task();
  }

  // ---- the thread

  void run() {
    while (true) {
      // The order matters. Events already in xcb's queue do not make the socket readable, so they
      // are handled before the poll, and the flush comes after everything that may have written
      // requests; otherwise the thread could sleep with answers unsent.
      runTasks();
      dispatchPending();
      dropStalledTransfers();
      xcb_flush(connection);
      // Telling makes a round trip that may bring in new requests, so the loop starts over instead
      // of going to sleep.
      if (!fetchedNow.empty()) {
        tellFetches();
        continue;
      }
      if (stopping) break;
      std::array<pollfd, 3> waits{pollfd{wakeFd, POLLIN, 0}, pollfd{stopFd, POLLIN, 0},
                                  pollfd{xcb_get_file_descriptor(connection), POLLIN, 0}};
      // No limit while nothing is going out; otherwise the nearest transfer deadline, so a stalled
      // transfer is dropped on time.
      int timeout = -1;
      for (const auto& transfer : transfers) {
        int left = millisecondsLeftUntil(transfer.deadline);
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
      // A broken connection stays readable for ever; then only calls wake the thread.
      ::poll(waits.data(), connected() ? 3 : 2, timeout);
      if (waits[0].revents & POLLIN) {
        // Reading resets the counter, without which poll would return at once for ever. The tasks
        // are taken after this, so one queued in between is either picked up there or leaves the
        // descriptor readable again.
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wakeFd, &count, sizeof count);
      }
    }
    // Calls queued since the last turn still run, or their callers would wait for ever. With
    // stopping set, waitFor returns at once, so a read among them does not wait for an owner.
    runTasks();
  }

  void dispatchPending() {
    while (XReply<xcb_generic_event_t> event{xcb_poll_for_event(connection)}) dispatch(event.get());
  }

  // Waits for the first event `wanted` accepts, handling every other one as usual; null when none
  // comes before the deadline or the pasteboard is closing.
  template <class Wanted>
  XReply<xcb_generic_event_t> waitFor(Wanted wanted, SteadyClock::time_point deadline) {
    while (connected() && !stopping) {
      // Arrived events are looked at before the deadline, so an answer already here counts even
      // when time is up. The others are dispatched, so the host's own text is still served during
      // a read.
      while (XReply<xcb_generic_event_t> event{xcb_poll_for_event(connection)}) {
        if (wanted(event.get())) return event;
        dispatch(event.get());
      }
      xcb_flush(connection);
      int left = millisecondsLeftUntil(deadline);
      if (left <= 0) break;
      // The wake descriptor is left out: queued calls wait for the running one. The stop
      // descriptor is never drained, so it ends this wait and any later one.
      std::array<pollfd, 2> waits{pollfd{xcb_get_file_descriptor(connection), POLLIN, 0}, pollfd{stopFd, POLLIN, 0}};
      ::poll(waits.data(), waits.size(), left);
    }
    return nullptr;
  }

  // Every event the server has sent so far is handled once this returns.
  void roundTrip() {
    // The focus itself is not used. The server handles a connection's requests in order, so by the
    // time this reply is in, the events sent before it are in xcb's queue.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    dispatchPending();
  }

  // A current server time, learnt from the notice of a property change of ours, as ICCCM asks
  // for selection requests instead of CurrentTime.
  xcb_timestamp_t serverTime() {
    // Appending zero elements leaves the property's value as it is but still raises a notice,
    // whose time dispatch stores here. If none comes, CurrentTime is the fallback.
    stampTime.reset();
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, atom(Atom::stamp), XCB_ATOM_INTEGER, 32, 0, nullptr);
    roundTrip();
    return stampTime.value_or(XCB_CURRENT_TIME);
  }

  void dispatch(xcb_generic_event_t* event) {
    // The top bit marks events that a client sent with SendEvent, as selection answers are: 0x9F
    // becomes 31, SelectionNotify. Errors arrive with type 0, such as a write to a requestor
    // window that is gone, and match no case below.
    std::uint8_t type = event->response_type & 0x7f;
    if (type == xfixesEvents + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* notice = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
      // The host's own changes are counted here too, not in take or clear, which is why both end
      // with a round trip before they return.
      if (notice->selection == atom(Atom::clipboard)) ++count;
      return;
    }
    switch (type) {
      case XCB_SELECTION_REQUEST:
        answerRequest(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        // A notice sent before the host last took the selection belongs to an older ownership.
        if (clear->selection == atom(Atom::clipboard) && notBefore(event->full_sequence, ownSequence)) disown();
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* notice = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (notice->window == window && notice->atom == atom(Atom::stamp)) {
          stampTime = notice->time;
        } else if (notice->state == XCB_PROPERTY_DELETE) {
          // A requestor that has read a piece deletes it to get the next. Other deletions, such as
          // those a read makes on its own window, match no transfer and have no effect.
          sendNextPiece(notice->window, notice->atom);
        }
        break;
      }
      default:
        break;
    }
  }

  // ---- the host as owner

  void disown() {
    // Transfers are left running: each holds its own reference to the bytes, so a requestor
    // halfway through still gets the rest of the text.
    owned = false;
    utf8.reset();
    latin1.reset();
    watches.clear();
  }

  // The watches a request for `target` at `time` is a fetch for: the text itself, asked for since
  // the watch began.
  std::vector<std::function<void()>> fetchesBy(xcb_atom_t target, xcb_timestamp_t time) const {
    std::vector<std::function<void()>> fetched;
    // Asking what is on offer, or since when, does not take the text.
    if (target == atom(Atom::targets) || target == atom(Atom::timestamp)) return fetched;
    for (const FetchWatch& watch : watches) {
      // CurrentTime says nothing about when the request was made, so it counts. A watch stays in
      // place after a hit and can hear of several fetches.
      if (time == XCB_CURRENT_TIME || notBefore(time, watch.since)) fetched.push_back(watch.fetched);
    }
    return fetched;
  }

  // Tells the watches of the fetches answered so far, once the server has carried out the answers:
  // what the watcher does next (a key on another connection) comes after them.
  void tellFetches() {
    // Moved out first, because the round trip can answer more requests and add to fetchedNow;
    // those are told on the loop's next turn.
    auto told = std::move(fetchedNow);
    fetchedNow.clear();
    roundTrip();
    for (auto& fetched : told) fetched();
  }

  std::optional<Answer> answerFor(xcb_atom_t target) const {
    if (target == atom(Atom::targets)) {
      std::vector<std::uint32_t> offered = {atom(Atom::targets), atom(Atom::timestamp), atom(Atom::utf8String),
                                            atom(Atom::textPlainUTF8), atom(Atom::text)};
      // Offered only when the whole text fits Latin-1, in step with the refusal of STRING below.
      if (latin1) offered.push_back(XCB_ATOM_STRING);
      return Answer{XCB_ATOM_ATOM, 32, std::make_shared<const std::string>(words(offered))};
    }
    if (target == atom(Atom::timestamp)) {
      return Answer{XCB_ATOM_INTEGER, 32, std::make_shared<const std::string>(words({ownedTime}))};
    }
    if (target == atom(Atom::utf8String) || target == atom(Atom::textPlainUTF8)) return Answer{target, 8, utf8};
    if (target == XCB_ATOM_STRING) {
      if (!latin1) return std::nullopt;
      return Answer{XCB_ATOM_STRING, 8, latin1};
    }
    // TEXT leaves the encoding to the owner: the plainest one that holds the text.
    if (target == atom(Atom::text)) {
      return latin1 ? Answer{XCB_ATOM_STRING, 8, latin1} : Answer{atom(Atom::utf8String), 8, utf8};
    }
    return std::nullopt;
  }

  void answerRequest(const xcb_selection_request_event_t& request) {
    xcb_selection_notify_event_t reply{};
    reply.response_type = XCB_SELECTION_NOTIFY;
    reply.time = request.time;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    // None tells the requestor that it was refused; the real property is filled in only after an
    // answer has been put there.
    reply.property = XCB_ATOM_NONE;
    // Requestors from before ICCCM name no property; the target then serves as one.
    xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;

    // A request stamped before the host took the selection was meant for the owner before it, so
    // it is refused.
    bool current = request.time == XCB_CURRENT_TIME || notBefore(request.time, ownedTime);
    std::optional<Answer> answer;
    if (owned && request.owner == window && request.selection == atom(Atom::clipboard) && current) {
      answer = answerFor(request.target);
    }
    if (answer) {
      std::size_t size = answer->bytes->size();
      auto fetched = fetchesBy(request.target, request.time);
      if (size <= pieceBytes) {
        // The length counts elements, not bytes: six atoms are 24 bytes at format 32, so 24 / 4 =
        // 6, while text at format 8 counts its bytes.
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, answer->type,
                            answer->format, static_cast<std::uint32_t>(size / (answer->format / 8)),
                            answer->bytes->data());
        fetchedNow.insert(fetchedNow.end(), fetched.begin(), fetched.end());
      } else {
        // The requestor deletes the INCR property to ask for the first piece, then each piece
        // for the next; its property notices tell us when.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Selected before the INCR property is written; a quick requestor could otherwise delete
        // it unnoticed, and the transfer would stall until its deadline.
        xcb_change_window_attributes(connection, request.requestor, XCB_CW_EVENT_MASK, &mask);
        std::uint32_t lowerBound = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, atom(Atom::incr), 32, 1,
                            &lowerBound);
        // A repeated request for the same window and property replaces the transfer under way;
        // with both in the list, sendNextPiece would keep finding the older one.
        std::erase_if(transfers, [&](const Transfer& transfer) {
          return transfer.requestor == request.requestor && transfer.property == property;
        });
        transfers.push_back({request.requestor, property, *answer, 0, false,
                             SteadyClock::now() + limits.requestorPatience, std::move(fetched)});
      }
      reply.property = property;
    }
    xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&reply));
  }

  void sendNextPiece(xcb_window_t requestor, xcb_atom_t property) {
    auto transfer = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& candidate) {
      return candidate.requestor == requestor && candidate.property == property;
    });
    if (transfer == transfers.end()) return;
    if (transfer->finished) {
      finishTransfer(transfer);
      return;
    }
    const std::string& bytes = *transfer->answer.bytes;
    // With pieces of 262116 bytes, a text of 600000 goes out as 262116, 262116, 75768 and then 0;
    // the empty piece tells the requestor that the text is complete. The byte count serves as the
    // element count because only text, of format 8, is long enough to come this way.
    std::size_t piece = std::min(pieceBytes, bytes.size() - transfer->offset);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, transfer->answer.type,
                        transfer->answer.format, static_cast<std::uint32_t>(piece), bytes.data() + transfer->offset);
    transfer->offset += piece;
    transfer->finished = piece == 0;
    transfer->deadline = SteadyClock::now() + limits.requestorPatience;
    if (transfer->finished) {
      // A long text counts as fetched only here, with its end sent; a transfer dropped on the way
      // is not reported.
      fetchedNow.insert(fetchedNow.end(), transfer->fetched.begin(), transfer->fetched.end());
      finishTransfer(transfer);
    }
  }

  void finishTransfer(std::list<Transfer>::iterator transfer) {
    xcb_window_t requestor = transfer->requestor;
    transfers.erase(transfer);
    // The event mask is set for the window, not for one property, so it must stay while another
    // transfer to the same requestor still depends on deletion notices.
    bool stillUsed = std::any_of(transfers.begin(), transfers.end(),
                                 [&](const Transfer& other) { return other.requestor == requestor; });
    if (!stillUsed) {
      const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(connection, requestor, XCB_CW_EVENT_MASK, &none);
    }
  }

  void dropStalledTransfers() {
    auto now = SteadyClock::now();
    for (auto transfer = transfers.begin(); transfer != transfers.end();) {
      // Taken before the call, since finishTransfer erases this element; the list's other
      // iterators stay valid.
      auto next = std::next(transfer);
      if (transfer->deadline <= now) finishTransfer(transfer);
      transfer = next;
    }
  }

  // ---- calls, on the thread

  std::int64_t currentCount() {
    // On a broken connection the last count known is still given.
    if (connected()) roundTrip();
    return count;
  }

  std::int64_t clear() {
    if (!connected()) return count;
    xcb_timestamp_t time = serverTime();
    // Leaves the clipboard without an owner, whichever client held it. The host's text is then
    // dropped at once, without waiting for a SelectionClear.
    xcb_set_selection_owner(connection, XCB_WINDOW_NONE, atom(Atom::clipboard), time);
    disown();
    roundTrip();
    return count;
  }

  bool take(const std::string& text) {
    if (!connected()) return false;
    // Watches belong to the text being replaced, so they end even if taking the selection then
    // fails.
    watches.clear();
    xcb_timestamp_t time = serverTime();
    // The sequence number lets dispatch tell a SelectionClear for an earlier ownership from one
    // that ends this one.
    ownSequence = xcb_set_selection_owner(connection, window, atom(Atom::clipboard), time).sequence;
    auto owner = XReply<xcb_get_selection_owner_reply_t>(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom(Atom::clipboard)), nullptr));
    // The server silently ignores a request stamped earlier than the last change of owner, so only
    // asking who owns the selection shows whether it worked.
    if (!owner || owner->owner != window) {
      disown();
      roundTrip();
      return false;
    }
    owned = true;
    ownedTime = time;
    // Both forms come from the same cleaned-up text, so a STRING requestor gets the same
    // characters as a UTF8_STRING one.
    auto sane = std::make_shared<const std::string>(sanitizeUTF8(text));
    auto asLatin1 = utf8ToLatin1(*sane);
    utf8 = sane;
    latin1 = asLatin1 ? std::make_shared<const std::string>(std::move(*asLatin1)) : nullptr;
    // No event is handled between taking the selection and this point, so early requests find the
    // text and its time already set. This also brings in the notice that counts the change.
    roundTrip();
    return true;
  }

  bool watch(std::int64_t changeCount, std::function<void()> fetched) {
    if (!connected()) return false;
    auto ownsThatWrite = [&] { return owned && count == changeCount; };
    roundTrip();
    if (!ownsThatWrite()) return false;
    xcb_timestamp_t since = serverTime();
    // Learning the time handles events as well, and one of them may say that another client took
    // the clipboard, so the condition is checked again.
    if (!ownsThatWrite()) return false;
    watches.push_back({since, std::move(fetched)});
    return true;
  }

  std::optional<std::string> read() {
    if (!connected()) return std::nullopt;
    xcb_timestamp_t time = serverTime();
    auto owner = XReply<xcb_get_selection_owner_reply_t>(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom(Atom::clipboard)), nullptr));
    // A SelectionClear may have arrived along with the reply; handling it now keeps owned and utf8
    // in line with the owner just learnt.
    dispatchPending();
    if (!owner || owner->owner == XCB_WINDOW_NONE) return std::nullopt;
    if (owner->owner == window) {
      if (!owned || !utf8) return std::nullopt;
      return *utf8;
    }

    // A window for this read alone: an owner still sending pieces of an abandoned read finds it
    // gone instead of writing into the next one.
    xcb_window_t requestor = xcb_generate_id(connection);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, requestor, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    auto text = readAs(requestor, time);
    xcb_destroy_window(connection, requestor);
    return text;
  }

  std::optional<std::string> readAs(xcb_window_t requestor, xcb_timestamp_t time) {
    auto deadline = SteadyClock::now() + limits.whole;
    std::vector<xcb_atom_t> candidates = {atom(Atom::utf8String), atom(Atom::textPlainUTF8), XCB_ATOM_STRING,
                                          atom(Atom::text)};
    Conversion offered = convert(requestor, atom(Atom::targets), time, deadline);
    // An owner that does not answer here is not asked again, as each further form could cost
    // another full wait.
    if (offered.outcome == Conversion::Outcome::silent) return std::nullopt;
    if (offered.outcome == Conversion::Outcome::data && offered.format == 32) {
      std::vector<xcb_atom_t> listed(offered.bytes.size() / 4);
      std::memcpy(listed.data(), offered.bytes.data(), listed.size() * 4);
      // Only removes, so the order of preference stays: the UTF-8 forms before STRING, and TEXT
      // last.
      std::erase_if(candidates,
                    [&](xcb_atom_t target) { return std::find(listed.begin(), listed.end(), target) == listed.end(); });
    } else {
      // An owner that cannot list its targets is asked for the usual text forms outright.
      candidates = {atom(Atom::utf8String), XCB_ATOM_STRING};
    }
    for (xcb_atom_t target : candidates) {
      Conversion content = convert(requestor, target, time, deadline);
      if (content.outcome == Conversion::Outcome::silent || content.outcome == Conversion::Outcome::tooLarge) {
        return std::nullopt;
      }
      // A refused form, or one that is not made of bytes, moves on to the next candidate.
      if (content.outcome != Conversion::Outcome::data || content.format != 8) continue;
      // The type of the answer decides how it is decoded, not the target asked for, since TEXT
      // lets the owner choose. Any other type is passed over.
      if (content.type == atom(Atom::utf8String) || content.type == atom(Atom::textPlainUTF8)) {
        return sanitizeUTF8(content.bytes);
      }
      if (content.type == XCB_ATOM_STRING) return latin1TextToUTF8(content.bytes);
    }
    return std::nullopt;
  }

  // Asks the owner to put the selection as `target` on the requestor window, and reads it.
  Conversion convert(xcb_window_t requestor, xcb_atom_t target, xcb_timestamp_t time,
                     SteadyClock::time_point deadline) {
    xcb_atom_t property = atom(Atom::transfer);
    xcb_convert_selection(connection, requestor, atom(Atom::clipboard), target, property, time);
    // Each wait gets limits.answer afresh but ends with the whole read's deadline, so an owner
    // that sends many small pieces cannot stretch the read without end.
    auto step = [&] { return std::min(deadline, SteadyClock::now() + limits.answer); };
    auto notice = waitFor(
        [&](xcb_generic_event_t* event) {
          if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
          auto* answer = reinterpret_cast<xcb_selection_notify_event_t*>(event);
          // Comparing the target as well keeps a late answer to another conversion of the same
          // read from passing for this one.
          return answer->requestor == requestor && answer->selection == atom(Atom::clipboard) &&
                 answer->target == target;
        },
        step());
    if (!notice) return failed(Conversion::Outcome::silent);
    if (reinterpret_cast<xcb_selection_notify_event_t*>(notice.get())->property == XCB_ATOM_NONE) {
      return failed(Conversion::Outcome::refused);
    }

    Conversion whole;
    switch (readPiece(requestor, property, whole)) {
      case Piece::missing:
        return failed(Conversion::Outcome::refused);
      case Piece::tooLarge:
        return failed(Conversion::Outcome::tooLarge);
      case Piece::read:
        break;
    }
    if (whole.type != atom(Atom::incr)) {
      whole.outcome = Conversion::Outcome::data;
      return whole;
    }
    // Reading the INCR property deleted it, which asks for the first piece; an empty piece ends.
    whole = {};
    while (true) {
      auto next = waitFor(
          [&](xcb_generic_event_t* event) {
            if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
            // Deletions on the same property, our own among them, raise notices too; only a new
            // value is a piece.
            return change->window == requestor && change->atom == property && change->state == XCB_PROPERTY_NEW_VALUE;
          },
          step());
      if (!next) return failed(Conversion::Outcome::silent);
      std::size_t before = whole.bytes.size();
      switch (readPiece(requestor, property, whole)) {
        case Piece::missing:  // a notice that outlived its piece
          continue;
        case Piece::tooLarge:
          return failed(Conversion::Outcome::tooLarge);
        case Piece::read:
          break;
      }
      // Nothing was added, so this was the empty piece that ends the text; the type and format are
      // those of the last piece read.
      if (whole.bytes.size() == before) {
        whole.outcome = Conversion::Outcome::data;
        return whole;
      }
    }
  }

  enum class Piece { missing, tooLarge, read };

  // Appends the property's value to `into`, taking its type and format, and deletes it.
  Piece readPiece(xcb_window_t requestor, xcb_atom_t property, Conversion& into) {
    std::size_t room = limits.maximumBytes - std::min(limits.maximumBytes, into.bytes.size());
    // Asks for slightly more than the room left, so that an excess shows: room for 10 bytes asks
    // for 10 / 4 + 1 = 3 units, or 12 bytes; 11 bytes then fail the length check, and 13 leave one
    // in bytes_after. With no room left one unit is still asked for, so the closing empty piece
    // gets through. The server deletes the property only when it was read to its end.
    auto value = XReply<xcb_get_property_reply_t>(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 1, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                static_cast<std::uint32_t>(
                                                    std::min<std::size_t>(room / 4 + 1, UINT32_MAX))),
                               nullptr));
    if (!value || value->type == XCB_ATOM_NONE) return Piece::missing;
    auto length = static_cast<std::size_t>(xcb_get_property_value_length(value.get()));
    if (value->bytes_after > 0 || length > room) return Piece::tooLarge;
    into.type = value->type;
    into.format = value->format;
    into.bytes.append(static_cast<const char*>(xcb_get_property_value(value.get())), length);
    return Piece::read;
  }

  xcb_connection_t* connection;
  xcb_window_t root;
  xcb_window_t window;
  std::uint8_t xfixesEvents;
  Limits limits;
  std::array<xcb_atom_t, static_cast<std::size_t>(Atom::count)> atoms{};
  std::size_t pieceBytes = 0;
  int wakeFd = -1;  // calls are waiting
  int stopFd = -1;  // the pasteboard is closing

  // Guards tasks alone. The fields above are set before the thread starts.
  std::mutex tasksLock;
  std::deque<std::function<void()>> tasks;
  // Atomic because the destroying thread sets it while the pasteboard's thread reads it.
  std::atomic<bool> stopping{false};
  std::thread thread;

  // Below here, the thread's own.
  std::int64_t count = 0;
  std::optional<xcb_timestamp_t> stampTime;
  bool owned = false;
  xcb_timestamp_t ownedTime = 0;
  std::uint32_t ownSequence = 0;
  std::shared_ptr<const std::string> utf8;
  std::shared_ptr<const std::string> latin1;  // null when the text is not all Latin-1
  std::list<Transfer> transfers;
  std::vector<FetchWatch> watches;
  // Fetches answered and not yet told.
  std::vector<std::function<void()>> fetchedNow;
};

Result<std::shared_ptr<X11Pasteboard>, std::string> X11Pasteboard::open(const std::string& displayName, Limits limits) {
  auto display = connectToX11Display(displayName);
  if (!display) return fail(display.error());
  xcb_connection_t* connection = display->connection;
  xcb_window_t root = display->screen->root;
  // For failures before a Core exists; from then on ~Core closes the descriptors and the
  // connection.
  auto refuse = [&](std::string why) {
    xcb_disconnect(connection);
    return fail(std::move(why));
  };

  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) return refuse("The X display does not report clipboard changes (XFixes).");
  // XFixes expects a client to agree on a version before its other requests; selection notices are
  // there from version 1 on.
  auto version = XReply<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version_reply(
      connection, xcb_xfixes_query_version(connection, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr));
  if (!version || version->major_version < 1) return refuse("The X display's XFixes is too old.");

  std::array<xcb_intern_atom_cookie_t, kAtomNames.size()> cookies{};
  // All requests go out before the first reply is awaited, so nine atoms cost about one round trip
  // instead of nine.
  for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
    cookies[i] = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(kAtomNames[i].size()), kAtomNames[i].data());
  }
  std::array<xcb_atom_t, kAtomNames.size()> atoms{};
  for (std::size_t i = 0; i < kAtomNames.size(); ++i) {
    auto interned = XReply<xcb_intern_atom_reply_t>(xcb_intern_atom_reply(connection, cookies[i], nullptr));
    if (!interned) return refuse("The X display did not name the clipboard's atoms.");
    atoms[i] = interned->atom;
  }

  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0 || stopFd < 0) {
    // One of the two may have been made although the other failed.
    if (wakeFd >= 0) ::close(wakeFd);
    if (stopFd >= 0) ::close(stopFd);
    return refuse("No event descriptor could be made.");
  }

  // An unmapped window of ours: the selection's owner, and where owners put their answers.
  xcb_window_t window = xcb_generate_id(connection);
  // Without property notices on this window, serverTime would learn no time.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  auto clipboard = atoms[static_cast<std::size_t>(Atom::clipboard)];
  // An owner whose window is destroyed or whose client closes also empties the clipboard, so those
  // cases are reported and counted like a new owner.
  xcb_xfixes_select_selection_input(connection, window, clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  xcb_flush(connection);

  auto core = std::make_unique<Core>(connection, root, window, xfixes->first_event, limits);
  // Filled in before the thread starts, because run reads these fields without a lock.
  core->atoms = atoms;
  core->wakeFd = wakeFd;
  core->stopFd = stopFd;
  core->thread = std::thread([raw = core.get()] { raw->run(); });
  return std::shared_ptr<X11Pasteboard>(new X11Pasteboard(std::move(core)));
}

X11Pasteboard::X11Pasteboard(std::unique_ptr<Core> core) : core_(std::move(core)) {}

// Destroying the Core stops the thread and joins it, so the last reference must not be dropped
// inside a fetched callback: a thread cannot join itself.
X11Pasteboard::~X11Pasteboard() = default;

std::int64_t X11Pasteboard::changeCount() {
  return core_->perform([core = core_.get()] { return core->currentCount(); });
}

std::int64_t X11Pasteboard::clearContents() {
  return core_->perform([core = core_.get()] { return core->clear(); });
}

bool X11Pasteboard::setString(const std::string& text) {
  return core_->perform([core = core_.get(), &text] { return core->take(text); });
}

std::optional<std::string> X11Pasteboard::string() {
  // Waits behind calls queued earlier, then possibly for another client, up to the limits given to
  // open.
  return core_->perform([core = core_.get()] { return core->read(); });
}

bool X11Pasteboard::watchFetch(std::int64_t changeCount, std::function<void()> fetched) {
  // The callback is moved out of this call's parameter, which lives until perform returns; if the
  // watch is refused, it is never called.
  return core_->perform(
      [core = core_.get(), changeCount, &fetched] { return core->watch(changeCount, std::move(fetched)); });
}

}  // namespace quillmere
