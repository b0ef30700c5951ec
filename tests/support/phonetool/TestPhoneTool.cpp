// The test phone on the command line, for trying a running host by hand: it pairs through a
// pairing link that the person at the host approves, keeps its keys in a file, and on later runs
// lists the windows, writes a window's picture as PNG, taps and types. It connects to 127.0.0.1
// only, whatever address the link names.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "base/Uuid.h"
#include "control/PNGImage.h"
#include "protocol/PairingRecords.h"
#include "protocol/RemoteClientEnvelope.h"
#include "protocol/RemoteControlMessage.h"
#include "protocol/VideoMessages.h"
#include "protocol/WindowListMessages.h"
#include "support/H264Decoder.h"
#include "support/PhoneSocket.h"
#include "support/PhoneVisits.h"
#include "support/TestPhone.h"
#include "support/TextFile.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = RemoteControlMessage::Kind;

// The last resort for the port: `pair` falls back to it when there is neither a --port nor a
// readable port in the link.
constexpr std::uint16_t kDefaultPort = 58224;

constexpr const char* kUsage =
    "Usage: quillmere_test_phone COMMAND KEYS ... [--port N]\n"
    "  pair KEYS LINK            pair through a pairing link (waits for the approval on the host)\n"
    "                            and keep the keys in the file KEYS\n"
    "  windows KEYS              list the windows: id, title, subtitle, application\n"
    "  stream KEYS WINDOW PNG    stream the window and write its first picture as PNG\n"
    "  tap KEYS WINDOW X Y [PNG] stream the window and tap it at X, Y (0 to 1 across and down);\n"
    "                            PNG: the picture a second later\n"
    "  type KEYS WINDOW TEXT [PNG]  stream the window and type TEXT into it (a newline is Return)\n"
    "  The host is reached on 127.0.0.1 at the link's port (else 58224); --port overrides it.\n";

// Returns 2, for a command line that does not fit, where `complain` returns 1 for a command that
// was understood and failed. A calling script can tell the two apart.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int complain(const std::string& message) {
  std::fprintf(stderr, "quillmere_test_phone: %s\n", message.c_str());
  return 1;
}

// Takes the text only as a whole: "12" gives 12 and "0x1f" gives 31, while "", "0x" and "12a" give
// nothing. A value that does not fit T gives nothing either, so 70000 is refused for a 16-bit
// port.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  int base = 10;
  // `from_chars` does not take a 0x prefix even in base 16, so it is cut off here.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // `from_chars` stops without an error at the first character it cannot use, so only the
  // comparison with the end refuses "12a".
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> fraction(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // For an empty text `strtod` gives 0 and leaves `end` at the terminator, which would pass as a
  // valid 0 without the first test. The range is tested in the positive and then negated so that
  // "nan", which `strtod` accepts, is refused too: each comparison with it is false.
  if (text.empty() || *end != '\0' || !(value >= 0 && value <= 1)) return std::nullopt;
  return value;
}

// What the phone keeps of a pairing.
struct Keys {
  LocalDeviceIdentity identity;
  std::string pairID;
  std::string sharedSecret;
  // Where later visits connect, unless --port says otherwise.
  std::uint16_t port = kDefaultPort;
};

// On failure returns nothing and leaves in `problem` a full sentence for `complain`.
std::optional<Keys> readKeys(const fs::path& path, std::string& problem) {
  std::error_code error;
  // Tested apart from the parsing so that a first-time user is told to pair rather than shown a
  // parse error.
  if (!fs::exists(path, error)) {
    problem = "cannot read the keys in " + path.string() + ": the file is missing (pair first)";
    return std::nullopt;
  }
  auto json = parseJson(test::readTextFile(path));
  if (!json) {
    problem = "cannot read the keys in " + path.string() + ": " + json.error().message;
    return std::nullopt;
  }
  ObjectReader reader(*json, "Keys");
  Keys keys;
  keys.identity = reader.required<LocalDeviceIdentity>("identity");
  keys.pairID = reader.required<std::string>("pairID");
  keys.sharedSecret = reader.required<std::string>("sharedSecret");
  keys.port = reader.required<std::uint16_t>("port");
  // The single check for all four fields: none of the `required` calls above is tested by itself,
  // so `keys` counts only once `finish` has returned it.
  auto read = reader.finish(std::move(keys));
  if (!read) {
    problem = "cannot read the keys in " + path.string() + ": " + read.error().message;
    return std::nullopt;
  }
  return std::move(read).value();
}

// Written beside the target and renamed over it, readable by the owner only.
bool writeKeys(const fs::path& path, const Keys& keys) {
  const std::string text = dumpJson(ObjectWriter()
                                        .set("identity", keys.identity)
                                        .set("pairID", keys.pairID)
                                        .set("sharedSecret", keys.sharedSecret)
                                        .set("port", keys.port)
                                        .build());
  // In the same directory as the target, hence on the same file system, where a rename replaces
  // the old file in one step. A reader finds the old keys or the new ones, not half a file.
  const fs::path temporary = path.string() + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, since part of the JSON would be useless.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // `fsync` stands first so that it runs in either case, and `&& written` keeps an earlier
  // failure. It comes before the rename so that the name does not lead to contents that are not
  // yet on disk.
  written = ::fsync(fd) == 0 && written;
  ::close(fd);
  std::error_code error;
  if (written) fs::rename(temporary, path, error);
  if (!written || error) fs::remove(temporary, error);
  return written && !error;
}

// The port of a link's endpoint hint ("host:port", an IPv6 host without brackets).
std::optional<std::uint16_t> endpointPort(std::string_view endpoint) {
  // The last colon, because an IPv6 host has colons of its own: "::1:58224" gives 58224. A hint
  // that ends in its colon gives nothing, as `number` refuses an empty text.
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return number<std::uint16_t>(endpoint.substr(colon + 1));
}

int pair(const fs::path& keysPath, const std::string& link, std::optional<std::uint16_t> port) {
  // Each pairing makes a new device ID, so pairing again presents a new phone to the host instead
  // of renewing the earlier one.
  TestPhone phone(LocalDeviceIdentity{makeUUIDString(), "Test Phone", QuillmereDeviceKind::iPhone, "iphone"});
  if (!phone.scan(link)) return complain("not a pairing link: " + link);
  // An explicit --port wins, then the link's port, then the default. The host part of the endpoint
  // is not used.
  const std::uint16_t hostPort = port.value_or(endpointPort(phone.scannedLink()->endpoint).value_or(kDefaultPort));
  auto socket = sendPairingRequest(hostPort, phone);
  if (!socket) return complain("the pairing request did not reach the host on 127.0.0.1:" + std::to_string(hostPort));
  std::printf("Waiting for the approval on the host...\n");
  // Into a pipe or a file stdout is buffered in blocks, and the line would stay unseen during the
  // wait it announces.
  std::fflush(stdout);
  // The host answers once the person decides, however long that takes.
  socket->setReceivePatience(0s);
  // No session is passed, since none exists before the pairing is complete; `Visit::next` passes
  // its own.
  auto reply = nextOfKind(*socket, nullptr, 11);
  if (!reply) return complain("the host closed the connection without an answer");
  auto response = decodeJson<PairingResponse>(reply->text());
  if (!response) return complain("the answer does not decode: " + reply->text());
  // Nothing is written to the keys file before this succeeds, so a refusal leaves the keys of an
  // earlier pairing as they were.
  if (!phone.completePairing(*response)) {
    std::printf("Not paired: %s%s%s\n", std::string(caseName(response->status)).c_str(), response->message ? ": " : "",
                response->message.value_or("").c_str());
    return 1;
  }
  // The port the host's profile names is kept in preference to the one just used; 0 there means
  // that it names none, and `hostPort` is kept.
  Keys keys{phone.identity(), *phone.pairID(), phone.sharedSecret(),
            phone.hostProfile()->port != 0 ? phone.hostProfile()->port : hostPort};
  if (!writeKeys(keysPath, keys)) return complain("cannot write the keys to " + keysPath.string());
  std::printf("Paired with %s as %s; the keys are in %s\n", phone.hostProfile()->macDisplayName.c_str(),
              phone.identity().displayName.c_str(), keysPath.c_str());
  return 0;
}

// One authenticated visit of a paired phone.
class Visit {
 public:
  // The pairing has to be adopted before `authenticate`, which works with the phone's keys. A
  // failure leaves `session_` null instead of throwing.
  Visit(const Keys& keys, std::uint16_t port) : phone_(keys.identity), socket_(port) {
    phone_.adoptPairing(keys.pairID, keys.sharedSecret);
    session_ = authenticate(socket_, phone_);
  }

  // To be asked before anything is sent: `send` dereferences the session without a test.
  bool ready() const { return session_ != nullptr; }

  // The message is taken by value, so the caller's copy stays unnumbered. Numbers start at 1 and
  // go up even when the sending fails, so none is used twice: in a tap the selection is 1, the
  // press 2 and the release 3.
  bool send(RemoteControlMessage message) {
    message.sequenceNumber = ++sequence_;
    RemoteClientEnvelope envelope;
    envelope.kind = RemoteClientEnvelope::Kind::control;
    envelope.control = std::move(message);
    auto body = encodeJson(envelope);
    return body && socket_.write(TestPhoneWire::sealedFrame(*session_, *body));
  }

  std::optional<HostPacket> next(std::uint8_t kind) { return nextOfKind(socket_, session_, kind); }

  // Selects the window, and keeps the pictures of the stream that starts: the pictures of an
  // earlier stream, which the host replays to a new connection, come before its reset.
  bool select(std::uint32_t windowID) {
    // True means only that the request went out. An ID the host does not know shows later, when
    // `watch` brings no picture.
    RemoteControlMessage message;
    message.kind = Kind::selectWindow;
    message.windowID = windowID;
    return send(message);
  }

  // Decodes the stream until `until` passes, or the patience runs out; the latest picture.
  std::optional<DecodedPicture> watch(std::chrono::steady_clock::duration patience,
                                      const std::function<bool(const DecodedPicture&)>& until) {
    // Fixed once, so that a steady flow of packets cannot stretch the wait; the loop works out
    // what is left before each one.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (auto left = patience; left > 0s; left = deadline - std::chrono::steady_clock::now()) {
      // Rounded up because 0 seconds means waiting without end, as `pair` uses it: with 0.4 s left
      // the socket gets 1 s. The watch can therefore overrun its patience by up to a second.
      socket_.setReceivePatience(std::chrono::ceil<std::chrono::seconds>(left));
      auto packet = socket_.nextPacket(session_);
      if (!packet) break;
      // From here to the next format there is no decoder, so frames in between are skipped.
      if (packet->kind == 8) {
        reset_ = true;
        decoder_.reset();
      }
      // A format before the first reset belongs to the replayed earlier stream. Ignoring it leaves
      // `decoder_` null, and that stream's frames fall through the test below.
      if (packet->kind == 3 && reset_) {
        auto format = decodeJson<RemoteVideoFormatMessage>(packet->text());
        decoder_ = format ? H264Decoder::create(format->sps, format->pps) : nullptr;
        if (!decoder_) std::fprintf(stderr, "quillmere_test_phone: a video format without a decoder\n");
      }
      if (packet->kind != 4 || !decoder_) continue;
      auto frame = RemoteVideoFrameMessage::fromBinaryPayload(packet->body);
      if (!frame) {
        std::fprintf(stderr, "quillmere_test_phone: a video frame body does not read\n");
        // Ends the watch instead of skipping the frame, since later H.264 frames may be predicted
        // from the lost one.
        break;
      }
      auto picture = decoder_->decode(frame->data);
      if (!picture) {
        std::fprintf(stderr, "quillmere_test_phone: a video frame does not decode\n");
        break;
      }
      // Decoding can succeed without yielding a picture yet; the loop then goes on to the next
      // frame.
      if (*picture) {
        latest_ = std::move(**picture);
        if (until(*latest_)) break;
      }
    }
    // `latest_` outlives the call: when a second watch sees nothing new, because the window did
    // not change, it returns the picture of the first.
    return latest_;
  }

 private:
  TestPhone phone_;
  PhoneSocket socket_;
  // Not owned: the class never frees it.
  TestPhoneCrypto* session_ = nullptr;
  std::uint64_t sequence_ = 0;
  // Stays true once set, through later calls of `watch` as well.
  bool reset_ = false;
  std::unique_ptr<H264Decoder> decoder_;
  std::optional<DecodedPicture> latest_;
};

bool writePNG(const DecodedPicture& picture, const fs::path& path) {
  std::vector<std::uint8_t> rgba = picture.toBgra();
  // Swaps blue and red, as the PNG encoder is given RGBA: the bytes 10, 20, 30, 255 become 30, 20,
  // 10, 255.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  auto png = encodePNG(rgba, picture.width, picture.height);
  if (!png) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  // Flushed here so that a full disk shows in the result; the destructor would drop the error.
  return static_cast<bool>(out.flush());
}

int listWindows(Visit& visit) {
  RemoteControlMessage request;
  request.kind = Kind::requestWindowList;
  if (!visit.send(request)) return complain("the request could not be sent");
  auto packet = visit.next(2);
  if (!packet) return complain("no window list came");
  auto list = decodeJson<RemoteWindowListMessage>(packet->text());
  if (!list) return complain("the window list does not decode: " + list.error().message);
  for (const auto& window : list->windows) {
    std::printf("%u\t%s\t%s\t%s\n", window.id, window.title.c_str(), window.subtitle.c_str(),
                window.appName.value_or("").c_str());
  }
  return 0;
}

// Needs at least two words, which `main` makes sure of.
int run(const std::vector<std::string>& words, std::optional<std::uint16_t> port) {
  const std::string& command = words[0];
  const fs::path keysPath = words[1];
  // Handled before the keys are read, because pairing is what creates their file.
  if (command == "pair") return words.size() == 3 ? pair(keysPath, words[2], port) : usage();

  const bool streams = command == "stream" || command == "tap" || command == "type";
  if (command != "windows" && !streams) return usage();
  // The number of words without the optional PNG, which makes it the index of that PNG too: "tap
  // KEYS 7 0.5 0.5 out.png" has 6 words, and words[5] is the file.
  const std::size_t fixed = command == "windows" ? 2 : command == "tap" ? 5 : 4;
  const bool takesPicture = command == "tap" || command == "type";
  if (words.size() != fixed && !(takesPicture && words.size() == fixed + 1)) return usage();

  std::string problem;
  auto keys = readKeys(keysPath, problem);
  if (!keys) return complain(problem);
  Visit visit(*keys, port.value_or(keys->port));
  if (!visit.ready()) return complain("the host did not accept this phone");
  if (command == "windows") return listWindows(visit);

  auto windowID = number<std::uint32_t>(words[2]);
  if (!windowID) return complain("not a window id: " + words[2]);
  if (!visit.select(*windowID)) return complain("the selection could not be sent");
  // Any picture will do, so the watch ends at the first. Input is sent only after it, when the
  // window is known to be streaming.
  auto first = visit.watch(30s, [](const DecodedPicture&) { return true; });
  if (!first) return complain("no picture of window " + words[2] + " within 30 seconds (is it in the list?)");
  std::printf("Streaming window %u at %d x %d\n", *windowID, first->width, first->height);
  if (command == "stream") {
    if (!writePNG(*first, words[3])) return complain("cannot write " + words[3]);
    std::printf("Wrote %s\n", words[3].c_str());
    return 0;
  }

  std::vector<RemoteControlMessage> messages;
  if (command == "tap") {
    auto x = fraction(words[3]);
    auto y = fraction(words[4]);
    if (!x || !y) return complain("a point is two numbers from 0 to 1");
    // A tap is a press and a release at the same point, in this order.
    for (auto kind : {Kind::pointerDown, Kind::pointerUp}) {
      RemoteControlMessage tap;
      tap.kind = kind;
      tap.normalizedX = *x;
      tap.normalizedY = *y;
      messages.push_back(tap);
    }
  } else {
    RemoteControlMessage typing;
    typing.kind = Kind::textInput;
    typing.text = words[3];
    messages.push_back(typing);
  }
  for (const auto& message : messages) {
    if (!visit.send(message)) return complain("the input could not be sent");
  }
  std::printf("Sent %s\n", command.c_str());
  // The window's answer shows in the pictures that follow; the connection also stays up until the
  // host has taken the input.
  auto after = visit.watch(1s, [](const DecodedPicture&) { return false; });
  if (words.size() == fixed + 1) {
    if (!after || !writePNG(*after, words[fixed])) return complain("cannot write " + words[fixed]);
    std::printf("Wrote %s\n", words[fixed].c_str());
  }
  return 0;
}

}  // namespace
}  // namespace quillmere

// Options may stand anywhere among the words; what is left keeps its order, which `run` relies on.
int main(int argc, char** argv) {
  std::vector<std::string> words;
  std::optional<std::uint16_t> port;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--port" && i + 1 < argc) {
      port = quillmere::number<std::uint16_t>(argv[++i]);
      // Port 0 parses as a number but cannot be connected to, so it is refused along with text
      // that is no port.
      if (!port || *port == 0) return quillmere::usage();
    } else if (word == "-h" || word == "--help") {
      // Help that was asked for goes to stdout with status 0, unlike `usage`.
      std::fputs(quillmere::kUsage, stdout);
      return 0;
    } else {
      words.emplace_back(word);
    }
  }
  if (words.size() < 2) return quillmere::usage();
  return quillmere::run(words, port);
}
