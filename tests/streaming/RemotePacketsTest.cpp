/*
 * Pins down the bytes a host sends to a phone: a big-endian length of four bytes, one kind byte,
 * then a body of JSON, a binary frame, a PNG mask or a JPEG. Most tests build a packet, split it
 * again with parseHostPacket and compare the decoded body with the record or picture it came from.
 * The framing tests go one step further and pass packets through prepareOutboundPacket to a phone
 * double that shares the host box's secrets, where sealed packets have to be opened in the order
 * they were sealed. The replaced global operator new feeds two thread-local numbers, which one
 * test reads through a scoped counter to limit copies of a frame.
 */
#include "streaming/RemotePackets.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include "pairing/RemoteSessionCryptoBox.h"
#include "support/TestPhoneCrypto.h"

// Counts the allocations of at least a given size that this thread makes while a counter lives:
// a frame packet must be built with one copy of the frame.
namespace {
// Zero means that nothing is counted, which is the state outside a counter's lifetime. Being
// thread-local, both numbers ignore what other threads allocate. They are plain integers, so
// updating them inside operator new cannot allocate and recurse.
thread_local std::size_t largeAllocationThreshold = 0;
thread_local int largeAllocationCount = 0;
}  // namespace

// Every unaligned form goes through malloc and free, so that allocation and release always match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (largeAllocationThreshold != 0 && size >= largeAllocationThreshold) ++largeAllocationCount;
  // malloc(0) may return null, which the throwing form below would take for exhausted memory, so a
  // request for no bytes asks for one.
  return std::malloc(size == 0 ? 1 : size);
}
// The throwing and array forms all end in the nothrow form above, so an allocation is counted once
// whichever form made it.
void* operator new(std::size_t size) {
  if (void* pointer = operator new(size, std::nothrow)) return pointer;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
// The sized forms drop the size because free finds the block from the pointer alone.
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
#pragma GCC diagnostic pop

namespace quillmere {
namespace {

// Counting runs from construction to destruction on the constructing thread. Counters must not be
// nested: an inner one resets the shared count, and its destructor sets the threshold to zero,
// which also stops the outer one.
class LargeAllocationCounter {
 public:
  explicit LargeAllocationCounter(std::size_t threshold) {
    largeAllocationCount = 0;
    largeAllocationThreshold = threshold;
  }
  ~LargeAllocationCounter() { largeAllocationThreshold = 0; }
  LargeAllocationCounter(const LargeAllocationCounter&) = delete;
  LargeAllocationCounter& operator=(const LargeAllocationCounter&) = delete;
  int count() const { return largeAllocationCount; }
};

// Takes ints so that character literals, hex bytes and sums can stand in one list without
// narrowing errors. The cast keeps the low eight bits, so a value above 255 would be cut without
// notice.
Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

std::string bodyText(const HostPacketView& view) { return std::string(asText(view.body)); }

// Used where whole bodies or single members are compared as JSON. A body that does not parse fails
// the test here and yields a default Json, so the caller's comparison still runs.
Json bodyJson(const Packet& packet) {
  auto view = parseHostPacket(packet);
  EXPECT_TRUE(view);
  auto parsed = parseJson(bodyText(*view));
  EXPECT_TRUE(parsed);
  return parsed ? *parsed : Json();
}

// 2025-03-01T08:30:00Z.
const Date kSampleDate{1740817800.0};

PairedDevice samplePairedDevice() {
  PairedDevice device;
  device.id = "8C2F0E3A-2B1C-4D5E-9F60-718293A4B5C6";
  device.peerDeviceID = "phone-1";
  device.displayName = "Ada's iPhone";
  device.kind = QuillmereDeviceKind::iPhone;
  device.symbolName = "iphone";
  device.sharedSecret = "c2VjcmV0";
  device.pairedAt = kSampleDate;
  // One minute after pairedAt, so that a mix-up of the two date fields shows in the encoded text.
  device.lastSeenAt = kSampleDate.adding(60);
  return device;
}

// One JSON kind: how to build its packet from a sample record, and whether a body decodes back
// to that record.
struct MessageCase {
  RemotePacketKind kind;
  // The kind is an argument rather than fixed inside, so that a test can also ask for the record
  // under a kind that is not its own.
  std::function<std::optional<Packet>(RemotePacketKind)> build;
  std::function<bool(std::string_view)> decodesToSample;
};

// PacketKindOf supplies the kind, so the list of samples never states it. Both lambdas hold their
// own copy of the record, because the cases outlive the local variables they are made from.
template <PacketRecord T>
MessageCase messageCase(T record) {
  return MessageCase{
      PacketKindOf<T>::value,
      [record](RemotePacketKind kind) { return makeMessagePacket(kind, record); },
      [record](std::string_view body) {
        // A body that does not decode counts as a mismatch, the same as one that decodes to other
        // values.
        auto decoded = decodeJson<T>(body);
        return decoded && *decoded == record;
      },
  };
}

// One sample for each record type that travels as JSON. A new JSON kind needs an entry here as
// well as a new count in the test that expects 21: the kinds run from 0 to 25, and five of those
// 26 are not JSON.
std::vector<MessageCase> everyMessageKind() {
  RemoteWindowSummary window;
  window.id = 7;
  window.title = "Notes";
  window.subtitle = "Notes";
  RemoteVideoFormatMessage format{1280, 720, bytesOf({0x67, 1}), bytesOf({0x68, 2})};
  DeveloperActivityEvent activity;
  activity.id = "E1";
  activity.kind = "buildFinished";
  // The fraction and the offset are there on purpose: if the text were read as a date and written
  // anew in another form, the decoded record would no longer equal this one.
  activity.timestamp = "2025-03-01T08:30:00.123+01:00";
  RemoteHostInfoMessage info;
  info.displayName = "Studio";
  info.hostName = "studio";
  info.symbolName = "macstudio";
  PairingResponse response;
  response.status = PairingResponse::Status::accepted;
  response.pairedDevice = samplePairedDevice();
  RemoteMenuTreeMessage menu;
  menu.windowID = 7;
  menu.appName = "Notes";
  menu.generation = 3;
  RemoteMenuCommandResultMessage command;
  command.status = RemoteMenuCommandResultMessage::Status::performed;
  command.message = "Done.";
  RemoteFocusedInputMessage focused;
  focused.windowID = 7;
  focused.normalizedFrame = Rect{0.25, 0.5, 0.5, 0.125};
  RemoteStreamInterruptionMessage interruption;
  interruption.appName = "Notes";
  interruption.startedAt = kSampleDate;
  RemoteUnlockResultMessage unlock;
  unlock.status = RemoteUnlockResultMessage::Status::unlocked;
  unlock.message = "Unlocked.";
  RemoteInstalledAppsMessage apps;
  apps.query = "no";
  apps.apps.push_back({"com.example.notes", "Notes", std::nullopt});
  RemoteAppLaunchStatusMessage launch;
  launch.bundleIdentifier = "com.example.notes";
  launch.name = "Notes";
  launch.status = RemoteAppLaunchStatusMessage::Status::running;
  RemoteDeviceControlsMessage controls;
  controls.windowID = 7;
  controls.actions.push_back({0, "Home", "house", std::nullopt, 1.5, 0});

  return {
      messageCase(RemoteWindowListMessage{{window}}),
      messageCase(format),
      messageCase(RemoteStreamDiagnosticsMessage{}),
      messageCase(activity),
      messageCase(info),
      messageCase(RemoteAppIconMessage{"com.example.notes", bytesOf({0x89, 'P', 'N', 'G'})}),
      messageCase(response),
      messageCase(PairingAuthStatus{PairingAuthStatus::Status::accepted, std::nullopt}),
      messageCase(RemoteClipboardMessage{RemoteClipboardMessage::ContentKind::plainText, "hello", 4}),
      messageCase(PairingAuthChallenge{"bm9uY2U"}),
      messageCase(menu),
      messageCase(command),
      messageCase(RemoteHostDisconnectMessage{"The Mac host is quitting."}),
      messageCase(focused),
      messageCase(interruption),
      messageCase(RemoteHostSessionStatusMessage{true, false, false, "Locked."}),
      messageCase(unlock),
      messageCase(apps),
      messageCase(launch),
      messageCase(RemoteHandoffTargetMessage{"token", 7u, "Notes"}),
      messageCase(controls),
  };
}

TEST(RemotePacketsTest, EmptyPacketsAreExactlyFiveBytesAndOnlyForTheirKinds) {
  // Walks the whole range of kinds by number, so a kind that starts to accept an empty body by
  // mistake is caught.
  for (int k = 0; k <= kLastRemotePacketKind; ++k) {
    const auto kind = static_cast<RemotePacketKind>(k);
    auto packet = makeEmptyPacket(kind);
    if (kind == RemotePacketKind::streamReset) {
      ASSERT_TRUE(packet);
      // The length counts what follows it, here the kind byte alone, so it is 1 and the packet has
      // 4 + 1 = 5 bytes.
      EXPECT_EQ(*packet, bytesOf({0, 0, 0, 1, 8}));
    } else {
      EXPECT_FALSE(packet) << k;
    }
  }
  // An empty mask has a maker of its own, because makeEmptyPacket refuses kind 5 in the loop
  // above.
  EXPECT_EQ(makeEmptyMaskPacket(), bytesOf({0, 0, 0, 1, 5}));
}

TEST(RemotePacketsTest, EveryJsonKindCarriesItsKindByteAndDecodesBack) {
  auto cases = everyMessageKind();
  ASSERT_EQ(cases.size(), 21u);
  std::vector<bool> seen(kLastRemotePacketKind + 1, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    seen[static_cast<std::size_t>(c.kind)] = true;
    auto packet = c.build(c.kind);
    // The optional is dereferenced next, so a missing packet has to end the test here rather than
    // be merely recorded.
    ASSERT_TRUE(packet);
    auto view = parseHostPacket(*packet);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->kind, c.kind);
    EXPECT_TRUE(c.decodesToSample(bodyText(*view)));

    // The record decides the kind: packing it under any other kind byte gives nothing.
    const auto other = static_cast<RemotePacketKind>((static_cast<int>(c.kind) + 1) % (kLastRemotePacketKind + 1));
    // The neighbouring kind wraps round at the end of the table: kind 25 is tried as (25 + 1) % 26
    // = 0, which is still a kind within range.
    EXPECT_FALSE(c.build(other));
  }
  // The samples must leave these five out. Kinds 1, 4, 5 and 8 are covered by the wallpaper,
  // frame, mask and stream reset tests instead.
  for (int k : {0, 1, 4, 5, 8}) EXPECT_FALSE(seen[static_cast<std::size_t>(k)]) << k;
}

TEST(RemotePacketsTest, DateFormFollowsTheKind) {
  // Only the pairing kinds (11, 12, 14) write ISO-8601 text; of those only the pairing response
  // holds dates. Every other kind with a date writes seconds since 2001; the developer-activity
  // timestamp is the writer's own text and passes unchanged.
  PairingResponse response;
  response.status = PairingResponse::Status::accepted;
  response.pairedDevice = samplePairedDevice();
  RemoteStreamInterruptionMessage interruption;
  interruption.appName = "Notes";
  interruption.startedAt = kSampleDate;
  DeveloperActivityEvent activity;
  activity.id = "E1";
  activity.kind = "buildFinished";
  // Digits only, so that a writer which took the text for a number or a date would change it. The
  // expected value is the JSON string, not the number.
  activity.timestamp = "1740817800";

  struct Case {
    std::optional<Packet> packet;
    std::string pointer;
    Json expected;
  };
  // Seconds since 2001 are Unix seconds less 978307200, so the sample date becomes 1740817800 -
  // 978307200 = 762510600. The pairing response appears twice because each row checks a single
  // member, found by its JSON pointer.
  const std::vector<Case> cases = {
      {makeMessagePacket(RemotePacketKind::pairingResponse, response), "/pairedDevice/pairedAt",
       "2025-03-01T08:30:00Z"},
      {makeMessagePacket(RemotePacketKind::pairingResponse, response), "/pairedDevice/lastSeenAt",
       "2025-03-01T08:31:00Z"},
      {makeMessagePacket(RemotePacketKind::streamInterruption, interruption), "/startedAt", 762510600.0},
      {makeMessagePacket(RemotePacketKind::developerActivity, activity), "/timestamp", "1740817800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    ASSERT_TRUE(c.packet);
    Json body = bodyJson(*c.packet);
    // Json::at throws when the path is absent, so a missing member is reported here first.
    ASSERT_TRUE(body.contains(Json::json_pointer(c.pointer)));
    EXPECT_EQ(body.at(Json::json_pointer(c.pointer)), c.expected);
  }

  // Comparing the whole body also fixes the member names and rules out extra members, which the
  // pointer checks above would not notice.
  EXPECT_EQ(bodyJson(*makeMessagePacket(RemotePacketKind::authStatus,
                                        PairingAuthStatus{PairingAuthStatus::Status::rejected, "No."})),
            Json::parse(R"({"status":"rejected","message":"No."})"));
  EXPECT_EQ(bodyJson(*makeMessagePacket(RemotePacketKind::authChallenge, PairingAuthChallenge{"abc"})),
            Json::parse(R"({"serverNonce":"abc"})"));
}

TEST(RemotePacketsTest, RecordWithNonFiniteNumberGivesNoPacket) {
  // JSON has no form for NaN or infinity. Such a record must yield no packet at all, rather than
  // one whose number has turned into something else.
  RemoteStreamDiagnosticsMessage nanFPS;
  nanFPS.captureFPS = std::nan("");
  RemoteStreamDiagnosticsMessage infiniteRate;
  infiniteRate.bitrateMbps = std::numeric_limits<double>::infinity();
  RemoteDeviceControlsMessage nested;
  // The bad number sits in an element of an array, and in the next record inside a rectangle, so a
  // check of the top-level members alone would not pass.
  nested.actions.push_back({0, "Home", std::nullopt, std::nullopt, -std::numeric_limits<double>::infinity(), 0});
  RemoteFocusedInputMessage rect;
  rect.normalizedFrame = Rect{0, std::nan(""), 1, 1};

  EXPECT_FALSE(makeMessagePacket(RemotePacketKind::streamDiagnostics, nanFPS));
  EXPECT_FALSE(makeMessagePacket(RemotePacketKind::streamDiagnostics, infiniteRate));
  EXPECT_FALSE(makeMessagePacket(RemotePacketKind::deviceControls, nested));
  EXPECT_FALSE(makeMessagePacket(RemotePacketKind::focusedInput, rect));
}

TEST(RemotePacketsTest, FramePacketCarriesTheBinaryFrame) {
  RemoteVideoFrameMessage frame{true, 1.5, 1.0 / 60, bytesOf({0, 0, 0, 2, 0x65, 0x88})};
  auto packet = makeFramePacket(frame);
  ASSERT_TRUE(packet);
  // The length is 1 kind byte, 21 bytes of fixed fields and 6 bytes of data, 28 in all, followed
  // by kind 4.
  EXPECT_EQ(Bytes(packet->begin(), packet->begin() + 5), bytesOf({0, 0, 0, 1 + 21 + 6, 4}));
  auto view = parseHostPacket(*packet);
  ASSERT_TRUE(view);
  auto decoded = RemoteVideoFrameMessage::fromBinaryPayload(view->body);
  ASSERT_TRUE(decoded);
  // 1.0 / 60 has no exact binary value, so this equality holds only if the duration comes back
  // without further rounding.
  EXPECT_EQ(*decoded, frame);
}

TEST(RemotePacketsTest, AFramePacketCopiesTheFrameOnce) {
  // The frame is 4 MiB against a threshold of 1 MiB, so a buffer that holds the frame is counted
  // while small helper allocations are not. It is built before the counter starts, which keeps its
  // own allocation out of the result.
  RemoteVideoFrameMessage frame{false, 2.0, 1.0 / 60, Bytes(std::size_t{4} << 20, 0x5a)};
  int frameSizedAllocations = 0;
  std::optional<Packet> packet;
  {
    LargeAllocationCounter counter(std::size_t{1} << 20);
    packet = makeFramePacket(frame);
    frameSizedAllocations = counter.count();
  }
  // Checked after the counter is gone, so the test macros are not measured. Two would mean that
  // the body was built apart and then copied, or that the packet's buffer had to grow.
  EXPECT_EQ(frameSizedAllocations, 1);
  ASSERT_TRUE(packet);
  auto view = parseHostPacket(*packet);
  ASSERT_TRUE(view);
  // A failed decode is compared as an empty frame, which differs from the sample and so fails
  // without dereferencing nothing.
  EXPECT_EQ(RemoteVideoFrameMessage::fromBinaryPayload(view->body).valueOr({}), frame);
}

TEST(RemotePacketsTest, ParsingRefusesMalformedPackets) {
  struct Case {
    Bytes bytes;
    bool valid;
  };
  // The length has to match exactly, neither more nor less than what follows. Parsing looks no
  // further than the kind: the body "ab" of kind 25 is accepted although it is not JSON, and its
  // length is 1 + 2 = 3.
  const std::vector<Case> cases = {
      {bytesOf({0, 0, 0, 1, 8}), true},     {bytesOf({0, 0, 0, 3, 25, 'a', 'b'}), true},
      {bytesOf({0, 0, 0, 1, 26}), false},    // kind beyond the table
      {bytesOf({0, 0, 0, 2, 8}), false},     // length promises more than there is
      {bytesOf({0, 0, 0, 1, 8, 0}), false},  // bytes after the packet
      {bytesOf({0, 0, 0, 0}), false},        // no kind byte
      {bytesOf({0, 0, 1}), false},          {Bytes{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHostPacket(c.bytes).has_value(), c.valid) << toHex(c.bytes);
}

class RemotePacketsFramingTest : public ::testing::Test {
 protected:
  // Both ends are built from the same five strings, which is what lets the phone open what the
  // host seals. The fixture is made anew for each test, so sequence numbers start again from zero.
  RemoteSessionCryptoBox host{RemoteSessionCryptoBox::Direction::hostToClient,
                              "pair-1",
                              "phone-1",
                              "shared-secret",
                              "client-nonce",
                              "server-nonce"};
  TestPhoneCrypto phone{"pair-1", "phone-1", "shared-secret", "client-nonce", "server-nonce"};

  // What the phone makes of one frame: length checked, opened when sealed, split.
  std::optional<std::pair<RemotePacketKind, Bytes>> receive(const Bytes& frame, bool sealed) {
    if (frame.size() < 4) return std::nullopt;
    // Each byte is widened before its shift: left as an int, a first byte of 128 or more would be
    // shifted into the sign bit.
    const std::uint32_t length = (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
                                 (std::uint32_t{frame[2]} << 8) | frame[3];
    if (length != frame.size() - 4) return std::nullopt;
    ByteView payload = ByteView(frame).subspan(4);
    // Declared outside the branch because payload becomes a view of these bytes and is still read
    // after the branch ends.
    std::optional<Bytes> opened;
    if (sealed) {
      opened = phone.open(payload);
      if (!opened) return std::nullopt;
      payload = *opened;
    }
    // The length is already gone at this point, so the payload starts at the kind byte and takes
    // the parser for payloads, not the one for whole packets.
    auto view = parseHostPayload(payload);
    if (!view) return std::nullopt;
    // The body is copied because the view may point into the opened bytes, which end with this
    // call.
    return std::pair{view->kind, Bytes(view->body.begin(), view->body.end())};
  }
};

TEST_F(RemotePacketsFramingTest, ClearFrameIsThePacketItself) {
  auto status = *makeMessagePacket(RemotePacketKind::authStatus,
                                   PairingAuthStatus{PairingAuthStatus::Status::accepted, {}});
  auto frame = prepareOutboundPacket(status, &host, false);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, status);
  EXPECT_EQ(host.nextOutboundSequence(), 0u);  // a box that is present is not touched
  auto received = receive(*frame, false);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->first, RemotePacketKind::authStatus);
}

TEST_F(RemotePacketsFramingTest, AuthStatusInClearThenEverythingSealedInOrder) {
  const std::vector<std::pair<Packet, bool>> sent = {
      {*makeMessagePacket(RemotePacketKind::authStatus, PairingAuthStatus{PairingAuthStatus::Status::accepted, {}}),
       false},
      {*makeMessagePacket(RemotePacketKind::hostInfo, makeHostInfoMessage({"Studio", "studio", {}, false, true, {}})),
       true},
      {*makeEmptyPacket(RemotePacketKind::streamReset), true},
      {makeEmptyMaskPacket(), true},
      {*makeFramePacket({true, 0, 0, bytesOf({0, 0, 0, 1, 0x65})}), true},
  };
  for (const auto& [packet, seal] : sent) {
    auto frame = prepareOutboundPacket(packet, &host, seal);
    ASSERT_TRUE(frame);
    // The four length bytes stay outside the seal, while the kind byte goes inside it. A stream
    // reset has a payload of 1, so its clear frame is 5 bytes and its sealed frame is larger by
    // exactly kMinimumRecordSize.
    const std::size_t payloadSize = packet.size() - 4;
    EXPECT_EQ(frame->size(), 4 + payloadSize + (seal ? RemoteSessionCryptoBox::kMinimumRecordSize : 0));
    auto received = receive(*frame, seal);
    ASSERT_TRUE(received);
    auto original = parseHostPacket(packet);
    EXPECT_EQ(received->first, original->kind);
    EXPECT_EQ(received->second, Bytes(original->body.begin(), original->body.end()));
  }
  // Five packets were received but only four were sealed: the clear auth status uses no sequence
  // number on either side.
  EXPECT_EQ(phone.nextReceiveSequence(), 4u);
}

TEST_F(RemotePacketsFramingTest, PacketsThatCannotBePreparedGiveNothing) {
  const Packet reset = *makeEmptyPacket(RemotePacketKind::streamReset);
  RemoteSessionCryptoBox exhausted{RemoteSessionCryptoBox::Direction::hostToClient,
                                   "pair-1",
                                   "phone-1",
                                   "shared-secret",
                                   "client-nonce",
                                   "server-nonce"};
  // With the outbound sequence at its largest value the box refuses to seal, since counting on
  // would wrap round and use numbers again.
  exhausted.setSequencesForTesting(std::numeric_limits<std::uint64_t>::max(), 0);

  struct Case {
    const char* name;
    Packet packet;
    RemoteSessionCryptoBox* box;
    bool seal;
  };
  const std::vector<Case> cases = {
      {"sealed without a box", reset, nullptr, true},
      {"box refuses", reset, &exhausted, true},
      {"shorter than the length", bytesOf({0, 0, 1}), &host, false},
      {"empty", Bytes{}, &host, true},
  };
  for (const auto& c : cases) EXPECT_FALSE(prepareOutboundPacket(c.packet, c.box, c.seal)) << c.name;
  // The empty packet was to be sealed with this box, so it must be refused before a sequence
  // number is taken for it.
  EXPECT_EQ(host.nextOutboundSequence(), 0u);
}

// --- Images ---------------------------------------------------------------------------------

Image solidImage(int width, int height, std::array<std::uint8_t, 4> bgra, std::size_t padding = 0,
                 AlphaInfo alpha = AlphaInfo::premultipliedFirst) {
  Image image;
  image.width = width;
  image.height = height;
  // Rows are padded to show that readers step by bytesPerRow and not by the width: 4 pixels with 8
  // bytes of padding make rows of 4 * 4 + 8 = 24 bytes.
  image.bytesPerRow = static_cast<std::size_t>(width) * 4 + padding;
  image.alpha = alpha;
  // Padding bytes are transparent so that reading them would show as a mask.
  std::vector<std::uint8_t> pixels(image.bytesPerRow * static_cast<std::size_t>(height), 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::copy(bgra.begin(), bgra.end(), pixels.begin() + static_cast<std::ptrdiff_t>(y * image.bytesPerRow + 4 * x));
    }
  }
  image.pixels = PixelBytes::of(std::move(pixels));
  return image;
}

// Writes to a fresh buffer, so the image passed in keeps its pixels and calls can be nested to
// change several. The position must lie inside the image, as nothing checks it.
Image withAlphaAt(Image image, int x, int y, std::uint8_t alpha) {
  std::vector<std::uint8_t> pixels(image.pixels->begin(), image.pixels->end());
  // Alpha is the fourth byte of a BGRA pixel. For (1, 1) in rows of 24 bytes that is 24 + 4 + 3 =
  // 31.
  pixels[static_cast<std::size_t>(y) * image.bytesPerRow + 4 * static_cast<std::size_t>(x) + 3] = alpha;
  image.pixels = PixelBytes::of(std::move(pixels));
  return image;
}

// Rows follow each other without padding, so pixel (x, y) starts at (y * width + x) * 4.
struct DecodedPNG {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

std::optional<DecodedPNG> decodePNG(ByteView data) {
  png_image png{};
  // libpng checks the version before it reads, so it has to be set first.
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return std::nullopt;
  // Set between the two read calls: the first one fills in the file's own format, and both
  // PNG_IMAGE_SIZE and the second read go by this field. Whatever form the file has, the caller
  // gets four bytes a pixel.
  png.format = PNG_FORMAT_RGBA;
  DecodedPNG out{png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  return out;
}

TEST(RemotePacketsMaskTest, MaskExistsOnlyWhereSomethingIsTransparent) {
  const auto opaque = solidImage(4, 3, {10, 20, 30, 255}, 8);
  auto otherFormat = withAlphaAt(opaque, 1, 1, 0);
  // This image and the truncated one both contain a clear pixel, so they would have a mask if they
  // were readable. Getting none shows that they were refused, not that they were found opaque.
  otherFormat.format = PixelFormat::other;
  auto truncated = withAlphaAt(opaque, 1, 1, 0);
  // Four rows of 24 bytes need 96 bytes, while the buffer holds 3 * 24 = 72.
  truncated.height = 4;  // rows promised that the buffer does not hold
  const auto noAlphaInfo = solidImage(4, 3, {10, 20, 30, 0}, 0, AlphaInfo::noneSkipFirst);

  struct Case {
    const char* name;
    Image image;
    bool fromImage;
    bool fromPixelBuffer;
  };
  const std::vector<Case> cases = {
      {"opaque, transparent row padding ignored", opaque, false, false},
      {"one pixel at 254", withAlphaAt(opaque, 3, 2, 254), true, true},
      {"one pixel clear", withAlphaAt(opaque, 0, 0, 0), true, true},
      {"pixel format the host does not read", otherFormat, false, false},
      {"buffer shorter than its rows", truncated, false, false},
      {"empty", Image{}, false, false},
      // An image without alpha draws opaque; a BGRA capture buffer always has its byte 3 as alpha.
      {"image without alpha info", noAlphaInfo, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskFromImage(c.image).has_value(), c.fromImage) << c.name;
    EXPECT_EQ(maskFromPixelBuffer(c.image).has_value(), c.fromPixelBuffer) << c.name;
  }
}

TEST(RemotePacketsMaskTest, MaskIsFullSizeWhiteWithTheSourceAlpha) {
  // The three changed pixels cover nearly opaque, half transparent and fully clear alpha, and the
  // 12 bytes of padding make the source rows 32 bytes long.
  auto image = withAlphaAt(withAlphaAt(solidImage(5, 3, {200, 100, 50, 255}, 12), 4, 2, 254), 1, 0, 0);
  image = withAlphaAt(image, 2, 1, 128);

  for (const auto& packet : {maskFromImage(image), maskFromPixelBuffer(image)}) {
    ASSERT_TRUE(packet);
    auto view = parseHostPacket(*packet);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->kind, RemotePacketKind::videoMask);
    auto decoded = decodePNG(view->body);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->width, 5u);
    ASSERT_EQ(decoded->height, 3u);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 5; ++x) {
        const std::uint8_t alpha = image.row(y)[4 * x + 3];
        // The colour is not scaled by alpha: a pixel at 128 reads back as white with alpha 128. A
        // fully clear pixel reads back as black.
        const std::uint8_t colour = alpha == 0 ? 0 : 255;
        const auto* px = &decoded->rgba[static_cast<std::size_t>(y * 5 + x) * 4];
        EXPECT_EQ(Bytes(px, px + 4), bytesOf({colour, colour, colour, alpha})) << x << "," << y;
      }
    }
  }
}

TEST(RemotePacketsMaskTest, AMaskLargerThanThePictureIsTransparentBeyondIt) {
  // Opaque by a different rule for each maker: the image has no alpha, so its zero fourth byte is
  // ignored, while the buffer needs 255 there.
  const auto opaqueImage = solidImage(3, 3, {10, 20, 30, 0}, 4, AlphaInfo::noneSkipFirst);
  const auto opaqueBuffer = solidImage(3, 3, {10, 20, 30, 255}, 4);
  for (const auto& packet : {maskFromImage(opaqueImage, 4, 4), maskFromPixelBuffer(opaqueBuffer, 4, 4)}) {
    ASSERT_TRUE(packet);
    auto view = parseHostPacket(*packet);
    ASSERT_TRUE(view);
    auto decoded = decodePNG(view->body);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->width, 4u);
    ASSERT_EQ(decoded->height, 4u);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        // The picture lies unscaled in the top left corner of the mask, so in a 4 by 4 mask the
        // fourth column and the fourth row are clear although every source pixel is opaque.
        const std::uint8_t value = x < 3 && y < 3 ? 255 : 0;
        const auto* px = &decoded->rgba[static_cast<std::size_t>(y * 4 + x) * 4];
        EXPECT_EQ(Bytes(px, px + 4), bytesOf({value, value, value, value})) << x << "," << y;
      }
    }
  }
  EXPECT_FALSE(maskFromPixelBuffer(opaqueBuffer, 3, 3));  // the picture's own size: opaque
  // The mask must cover the picture in both directions: 2 by 4 is taller than the picture but
  // narrower, and so gives nothing.
  EXPECT_FALSE(maskFromPixelBuffer(opaqueBuffer, 2, 4));  // smaller than the picture
}

TEST(RemotePacketsImageTest, WallpaperIsAJpegOfTheImageSize) {
  const auto image = solidImage(17, 9, {0, 0, 255, 255}, 4);  // red, odd sizes, padded rows
  auto packet = makeImagePacket(RemotePacketKind::wallpaper, image);
  ASSERT_TRUE(packet);
  auto view = parseHostPacket(*packet);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, RemotePacketKind::wallpaper);

  tjhandle decompressor = tjInitDecompress();
  ASSERT_NE(decompressor, nullptr);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // The cast suits TurboJPEG signatures that take a non-const source; the decoder only reads from
  // it.
  auto* jpeg = const_cast<unsigned char*>(view->body.data());
  ASSERT_EQ(tjDecompressHeader3(decompressor, jpeg, view->body.size(), &width, &height, &subsampling, &colorspace), 0);
  EXPECT_EQ(width, 17);
  EXPECT_EQ(height, 9);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width * height * 3));
  // A pitch of zero means rows without padding, which matches the buffer of 17 * 9 * 3 = 459
  // bytes.
  ASSERT_EQ(tjDecompress2(decompressor, jpeg, view->body.size(), rgb.data(), width, 0, height, TJPF_RGB, 0), 0);
  tjDestroy(decompressor);
  // JPEG is lossy, so the colour is checked within bounds. The source is BGRA, and with red and
  // blue swapped the high value would turn up in rgb[2].
  EXPECT_GT(rgb[0], 230);
  EXPECT_LT(rgb[1], 25);
  EXPECT_LT(rgb[2], 25);
}

TEST(RemotePacketsImageTest, OnlyTheWallpaperKindIsBuilt) {
  const auto image = solidImage(2, 2, {1, 2, 3, 255});
  for (int k = 0; k <= kLastRemotePacketKind; ++k) {
    // Masks are pictures too, but kind 5 is refused here as well: they have makers of their own.
    EXPECT_EQ(makeImagePacket(static_cast<RemotePacketKind>(k), image).has_value(), k == 1) << k;
  }
  auto other = image;
  other.format = PixelFormat::other;
  EXPECT_FALSE(makeImagePacket(RemotePacketKind::wallpaper, other));
  EXPECT_FALSE(makeImagePacket(RemotePacketKind::wallpaper, Image{}));
}

// --- Host info ------------------------------------------------------------------------------

TEST(RemotePacketsHostInfoTest, NamesModelAndSymbol) {
  struct Case {
    HostInfoInputs inputs;
    std::string displayName;
    std::optional<std::string> model;
    std::string symbol;
  };
  // An absent or empty name gives way to the host name, and a development build adds " (Dev)" to
  // whichever was chosen. The symbol comes from a known model or from words in the name, so
  // "Office Mac mini" gives macmini without a model. Otherwise it is macbook, as for the name
  // "Studio" alone.
  const std::vector<Case> cases = {
      {{"Studio", "studio.local", std::nullopt, true, true, {}}, "Studio (Dev)", std::nullopt, "macbook"},
      {{"Studio", "studio.local", std::nullopt, false, true, {}}, "Studio", std::nullopt, "macbook"},
      {{std::nullopt, "studio.local", std::nullopt, true, true, {}}, "studio.local (Dev)", std::nullopt, "macbook"},
      {{"", "box", std::nullopt, false, true, {}}, "box", std::nullopt, "macbook"},
      {{"Office", "office", "Mac14,13", false, true, {}}, "Office", "Mac14,13", "macstudio"},
      {{"Office Mac mini", "office", std::nullopt, true, true, {}}, "Office Mac mini (Dev)", std::nullopt, "macmini"},
      {{"Office", "office", "Mac16,10", false, true, {}}, "Office", "Mac16,10", "macbook"},
  };
  for (const auto& c : cases) {
    auto info = makeHostInfoMessage(c.inputs);
    EXPECT_EQ(info.displayName, c.displayName);
    EXPECT_EQ(info.hostName, c.inputs.hostName);
    EXPECT_EQ(info.modelIdentifier, c.model);
    EXPECT_EQ(info.symbolName, c.symbol) << c.displayName;
    EXPECT_EQ(info.supportsWindowResize, true);
    EXPECT_EQ(info.supportsAppLaunch, true);
    EXPECT_EQ(info.supportsDeviceControls, true);
    EXPECT_EQ(info.supportsHandoff, true);
  }
}

TEST(RemotePacketsHostInfoTest, HandoffShortcutFallsBackToTheDefault) {
  struct Case {
    bool enabled;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  // The modifier flags add up: 1179648 is 131072 for shift plus 1048576 for command. Shift alone
  // or no modifier is not accepted, nor is a negative key code, a missing label or text that is
  // not JSON, and each of these falls back to the default. When handoff is off there is no
  // shortcut, even if a valid one is stored.
  const std::vector<Case> cases = {
      {true, std::nullopt, "⌃⌥⌘H"},
      {false, std::nullopt, std::nullopt},
      {false, R"({"keyCode":40,"modifierFlags":1179648,"keyLabel":"K"})", std::nullopt},
      {true, R"({"keyCode":40,"modifierFlags":1179648,"keyLabel":"K"})", "⇧⌘K"},  // shift + command
      {true, R"({"keyCode":38,"modifierFlags":262144,"keyLabel":"J"})", "⌃J"},    // control only
      {true, R"({"keyCode":38,"modifierFlags":524288,"keyLabel":"J"})", "⌥J"},    // option only
      {true, R"({"keyCode":40,"modifierFlags":131072,"keyLabel":"K"})", "⌃⌥⌘H"},  // shift only
      {true, R"({"keyCode":40,"modifierFlags":0,"keyLabel":"K"})", "⌃⌥⌘H"},
      {true, R"({"keyCode":-1,"modifierFlags":1048576,"keyLabel":"K"})", "⌃⌥⌘H"},
      {true, R"({"keyCode":40,"modifierFlags":1048576})", "⌃⌥⌘H"},
      {true, "{", "⌃⌥⌘H"},
      {true, "", "⌃⌥⌘H"},
  };
  for (const auto& c : cases) {
    auto info = makeHostInfoMessage({"Studio", "studio", std::nullopt, false, c.enabled, c.stored});
    EXPECT_EQ(info.handoffShortcut, c.expected) << c.stored.value_or("(none)");
  }
}

TEST(RemotePacketsTest, DevelopmentBuildIsTheDevSuffix) {
  // The identifier has to end in ".dev", with the dot and in lower case, so a capital D, a longer
  // last part and a bare "dev" do not count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"com.brevon7.quillmere.dev", true},  {"com.brevon7.quillmere", false},          {"", false},
      {"com.brevon7.quillmere.Dev", false}, {"com.brevon7.quillmere.devtools", false}, {"dev", false},
  };
  for (const auto& [identifier, expected] : cases) EXPECT_EQ(isDevelopmentBuild(identifier), expected) << identifier;
}

}  // namespace
}  // namespace quillmere
