/*
 * Seals and opens numbered records between two ends of a session, and checks that altered,
 * misplaced or foreign records are refused without moving a counter. Inputs builds both ends from
 * the same five texts: a RemoteSessionCryptoBox on one side, and on the other a box of the
 * opposite direction or the separate TestPhoneCrypto. A record is an 8-byte sequence number, the
 * ciphertext and a 16-byte tag. Each end counts what it seals and what it opens, so the order of
 * calls matters. Small helpers read or replace the sequence number to forge records.
 */
#include "pairing/RemoteSessionCryptoBox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "pairing/Crypto.h"
#include "support/TestPhoneCrypto.h"

namespace quillmere {
namespace {

using Direction = RemoteSessionCryptoBox::Direction;
// The counters hold the next number to use, so the highest number a record can carry is kMax - 1;
// after it the counter rests at kMax.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Both ends must be built from equal values or they can't open each other's records. Each call to
// box() or phone() gives a new end with its own counters at 0, and tests change a field of a copy
// to get a different session.
struct Inputs {
  std::string pairID = "6F1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
  std::string peerDeviceID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  std::string sharedSecret = "q8Ea1s7HcM8o4VjM6vHz5dJq0tBj9hBr7wCk3iHoBrT";
  std::string clientNonce = "Zr4c0mWq8yNf2bXk6hTj1A";
  std::string serverNonce = "Pd7s3LvB9nQe5gKa1uRw0C";

  RemoteSessionCryptoBox box(Direction direction) const {
    return RemoteSessionCryptoBox(direction, pairID, peerDeviceID, sharedSecret, clientNonce, serverNonce);
  }
  TestPhoneCrypto phone() const {
    return TestPhoneCrypto(pairID, peerDeviceID, sharedSecret, clientNonce, serverNonce);
  }
};

// The number is big-endian: leading bytes 00 00 00 00 00 00 01 02 give 0x0102, or 258. A record
// shorter than 8 bytes makes at() throw.
std::uint64_t sequenceOf(const Bytes& record) {
  std::uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s = (s << 8) | record.at(i);
  return s;
}

// Fills from byte 7 back to byte 0, lowest byte first, so 258 puts 02 in byte 7 and 01 in byte 6.
// Ciphertext and tag stay as they were, which is what makes the result a forgery when the number
// changes. The record must have at least 8 bytes, as the index isn't checked.
Bytes withSequence(std::uint64_t sequence, const Bytes& record) {
  Bytes out = record;
  for (int i = 7; i >= 0; --i, sequence >>= 8) out[i] = static_cast<std::uint8_t>(sequence);
  return out;
}

// Puts a number in front of a body sealed directly with the cipher, so a test can choose key,
// nonce and associated data one by one.
Bytes recordOf(std::uint64_t sequence, const Bytes& ciphertextAndTag) {
  Bytes out(8);
  out.insert(out.end(), ciphertextAndTag.begin(), ciphertextAndTag.end());
  return withSequence(sequence, out);
}

TEST(RemoteSessionCryptoBoxTest, RecordsRoundTripBetweenHostAndPhoneInOrder) {
  Inputs in;
  auto host = in.box(Direction::hostToClient);
  auto phone = in.phone();

  for (std::uint64_t i = 0; i < 3; ++i) {
    auto message = toBytes("host record " + std::to_string(i));
    auto record = host.seal(message);
    ASSERT_TRUE(record);
    EXPECT_EQ(sequenceOf(*record), i);
    // Encryption adds no padding: "host record 0" has 13 bytes, so its record has 8 + 13 + 16 =
    // 37.
    EXPECT_EQ(record->size(), 8 + message.size() + 16);
    EXPECT_EQ(phone.open(*record), message);

    auto reply = toBytes("phone record " + std::to_string(i));
    // Replies are numbered from 0 as well, because each direction has its own counter.
    EXPECT_EQ(host.open(phone.seal(reply)), reply);
  }
  EXPECT_EQ(host.nextOutboundSequence(), 3u);
  EXPECT_EQ(host.nextInboundSequence(), 3u);
}

TEST(RemoteSessionCryptoBoxTest, EmptyPlaintextSealsToTwentyFourBytes) {
  Inputs in;
  auto host = in.box(Direction::hostToClient);
  auto phone = in.phone();
  auto record = host.seal({});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 24u);
  auto opened = phone.open(*record);
  // A refusal and an opened empty record both carry no bytes; only whether the optional holds a
  // value tells them apart.
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  auto fromPhone = host.open(phone.seal({}));
  ASSERT_TRUE(fromPhone);
  EXPECT_TRUE(fromPhone->empty());
}

TEST(RemoteSessionCryptoBoxTest, PhoneBoxSealsExactlyWhatTheIndependentPhoneSeals) {
  Inputs in;
  auto phoneBox = in.box(Direction::clientToHost);
  auto phone = in.phone();
  auto message = toBytes("same bytes from both phone implementations");
  // The bytes can be equal because sealing uses no randomness and both ends are at sequence 0.
  EXPECT_EQ(phoneBox.seal(message), phone.seal(message));

  auto host = in.box(Direction::hostToClient);
  auto record = host.seal(message);
  ASSERT_TRUE(record);
  // Having sealed a record doesn't stop this box from expecting inbound number 0.
  EXPECT_EQ(phoneBox.open(*record), message);
}

// The bytes step by 31 modulo 256, so seed 1 gives 1, 32, 63 and so on. As 31 is odd, the pattern
// repeats only after 256 bytes, which keeps neighbouring 64-byte cipher blocks different.
Bytes payloadOfSize(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

// The box keeps its ciphers across records; the phone seals and opens each record with a
// cipher set up for it alone, so any state carried from one record to the next shows here.
TEST(RemoteSessionCryptoBoxTest, RecordsOfEverySizeMatchTheOneShotCipherAsTheSequenceAdvances) {
  Inputs in;
  auto host = in.box(Direction::hostToClient);
  auto phoneBox = in.box(Direction::clientToHost);
  auto phone = in.phone();
  // ChaCha20 works in 64-byte blocks, hence the sizes 63, 64 and 65. The 1 and 0 at the end follow
  // the longest message, where leftovers of a longer record would show.
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 4097, 25000, 1, 0};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    auto message = payloadOfSize(sizes[i], static_cast<std::uint8_t>(i));
    auto record = phoneBox.seal(message);
    ASSERT_TRUE(record) << sizes[i];
    EXPECT_EQ(sequenceOf(*record), i);
    // The phone must seal exactly once per round, or its counter would fall out of step with
    // phoneBox.
    EXPECT_EQ(*record, phone.seal(message)) << sizes[i];
    EXPECT_EQ(host.open(*record), message) << sizes[i];

    // The second argument reserves 4 bytes in front of the record, so the phone is given the view
    // that starts after them.
    auto reply = host.seal(message, 4);
    ASSERT_TRUE(reply) << sizes[i];
    EXPECT_EQ(phone.open(ByteView(*reply).subspan(4)), message) << sizes[i];
  }
}

// Unlike a refusal in a fresh session, this keeps one box refusing and opening record after
// record, so a cipher left unusable by a refusal would fail the next genuine record.
TEST(RemoteSessionCryptoBoxTest, GenuineRecordsStillOpenAfterTamperedOnesAreRefused) {
  struct Tamper {
    const char* name;
    std::function<void(Bytes&)> change;
  };
  // With an empty message there is no ciphertext and r[8] is the first byte of the tag, so the
  // second change still alters the record.
  const std::vector<Tamper> tampers{
      {"tag bit", [](Bytes& r) { r.back() ^= 0x01; }},
      {"first ciphertext bit", [](Bytes& r) { r[8] ^= 0x80; }},
      {"tag zeroed", [](Bytes& r) { std::fill(r.end() - 16, r.end(), 0); }},
  };
  Inputs in;
  auto host = in.box(Direction::hostToClient);
  auto phone = in.phone();
  for (std::size_t size : {0, 1, 64, 25000, 65, 0}) {
    auto message = payloadOfSize(size, static_cast<std::uint8_t>(size));
    // Sealed once and opened last in each round, so the phone's counter and the host's move on
    // together.
    auto genuine = phone.seal(message);
    auto sequence = sequenceOf(genuine);
    for (const auto& t : tampers) {
      auto forged = genuine;
      t.change(forged);
      EXPECT_FALSE(host.open(forged)) << t.name << ", " << size;
      EXPECT_EQ(host.nextInboundSequence(), sequence) << t.name << ", " << size;
    }
    // The number is the one expected, but the body was sealed for the next one. Nonce and
    // associated data depend on the number, so the tag doesn't verify.
    EXPECT_FALSE(host.open(withSequence(sequence, phone.sealAt(sequence + 1, message)))) << size;
    EXPECT_EQ(host.open(genuine), message) << size;
    EXPECT_EQ(host.nextInboundSequence(), sequence + 1);
  }
}

TEST(RemoteSessionCryptoBoxTest, AMovedBoxCarriesOnAndTheBoxMovedFromRefuses) {
  Inputs in;
  auto phone = in.phone();
  // One record each way between `box` and the phone.
  auto exchange = [&phone](RemoteSessionCryptoBox& box, std::string_view text) {
    auto message = toBytes(text);
    auto record = box.seal(message);
    return record && phone.open(*record) == message && box.open(phone.seal(message)) == message;
  };
  auto first = in.box(Direction::hostToClient);
  ASSERT_TRUE(exchange(first, "0"));

  RemoteSessionCryptoBox moved(std::move(first));
  EXPECT_TRUE(exchange(moved, "1"));

  // The target of the assignment starts with a different secret. The exchange after it can work
  // only if the keys moved over along with the counters.
  Inputs otherSession = in;
  otherSession.sharedSecret.back() ^= 0x01;
  auto assigned = otherSession.box(Direction::hostToClient);
  assigned = std::move(moved);
  EXPECT_TRUE(exchange(assigned, "2"));
  // One exchange before the first move and one after each of the two moves make three records each
  // way.
  EXPECT_EQ(assigned.nextOutboundSequence(), 3u);
  EXPECT_EQ(assigned.nextInboundSequence(), 3u);

  // Offered records they would otherwise take, the boxes moved from still refuse them.
  for (auto* from : {&first, &moved}) {
    EXPECT_FALSE(from->seal(toBytes("stale")));
    // The record carries the number the box itself reports as next, so a wrong number can't be the
    // reason for the refusal. sealAt() leaves the phone's own counter alone.
    EXPECT_FALSE(from->open(phone.sealAt(from->nextInboundSequence(), toBytes("stale"))));
  }
}

TEST(RemoteSessionCryptoBoxTest, ABoxCannotOpenItsOwnRecords) {
  Inputs in;
  for (auto direction : {Direction::hostToClient, Direction::clientToHost}) {
    auto box = in.box(direction);
    auto peer = in.box(direction == Direction::hostToClient ? Direction::clientToHost : Direction::hostToClient);
    auto record = box.seal(toBytes("hello"));
    ASSERT_TRUE(record);
    // The record has number 0, which the box does expect inbound, so the refusal comes from the
    // separate keys of the two directions. The peer opening it below shows that the record itself
    // is sound.
    EXPECT_FALSE(box.open(*record));
    EXPECT_EQ(box.nextInboundSequence(), 0u);
    EXPECT_EQ(peer.open(*record), toBytes("hello"));
  }
}

TEST(RemoteSessionCryptoBoxTest, RecordSkippedAheadIsRefusedUntilTheGapIsFilled) {
  Inputs in;
  auto host = in.box(Direction::hostToClient);
  auto phone = in.phone();
  auto r0 = phone.seal(toBytes("0"));
  auto r1 = phone.seal(toBytes("1"));
  auto r2 = phone.seal(toBytes("2"));
  EXPECT_TRUE(host.open(r0));
  // The refusal leaves the counter at 1, so the same bytes of r2 open later, once r1 has been
  // taken.
  EXPECT_FALSE(host.open(r2));
  EXPECT_EQ(host.open(r1), toBytes("1"));
  EXPECT_EQ(host.open(r2), toBytes("2"));
}

// Each case forges a record while the host expects sequence 1 from the phone; the host must
// refuse it, keep both counters, and still open the genuine next record.
TEST(RemoteSessionCryptoBoxTest, RefusedRecordsLeaveBothCountersUnchanged) {
  // Holds both ends so that a forger can use the phone's keys or make the host seal. The record in
  // first has already been opened, which makes it the replay.
  struct Session {
    RemoteSessionCryptoBox host;
    TestPhoneCrypto phone;
    Bytes first;
  };
  const auto payload = toBytes("a control message");
  struct Case {
    const char* name;
    std::function<Bytes(Session&)> forge;
  };
  const std::vector<Case> cases{
      {"replay of the record already opened", [](Session& s) { return s.first; }},
      {"skips ahead", [&](Session& s) { return s.phone.sealAt(2, payload); }},
      {"empty", [](Session&) { return Bytes{}; }},
      {"23 bytes",
       [&](Session& s) {
         // One byte less than the 24 that number and tag need together. The full record has 8 + 17
         // + 16 = 41.
         auto r = s.phone.sealAt(1, payload);
         return Bytes(r.begin(), r.begin() + 23);
       }},
      {"tag cut by one byte",
       [&](Session& s) {
         auto r = s.phone.sealAt(1, payload);
         r.pop_back();
         return r;
       }},
      {"one byte appended",
       [&](Session& s) {
         auto r = s.phone.sealAt(1, payload);
         r.push_back(0);
         return r;
       }},
      {"expected sequence spliced onto another record's body",
       [&](Session& s) { return withSequence(1, s.phone.sealAt(2, payload)); }},
      {"ciphertext bit flipped",
       [&](Session& s) {
         auto r = s.phone.sealAt(1, payload);
         r[8] ^= 0x80;
         return r;
       }},
      {"tag bit flipped",
       [&](Session& s) {
         auto r = s.phone.sealAt(1, payload);
         r.back() ^= 0x01;
         return r;
       }},
      {"the host's own record", [&](Session& s) { return *s.host.seal(payload); }},
      {"associated data of the other direction",
       [&](Session& s) {
         // Key and nonce are right for phone to host and only the associated data is wrong. This
         // case and the next two each change a single element, so each shows that element is bound
         // on its own.
         auto body = crypto::chacha20Poly1305Seal(s.phone.clientToHostKey(), s.phone.nonce(false, 1),
                                                  TestPhoneCrypto::associatedData(true, 1), payload);
         return recordOf(1, *body);
       }},
      {"nonce prefix of the other direction",
       [&](Session& s) {
         // Only the nonce belongs to the other direction here.
         auto body = crypto::chacha20Poly1305Seal(s.phone.clientToHostKey(), s.phone.nonce(true, 1),
                                                  TestPhoneCrypto::associatedData(false, 1), payload);
         return recordOf(1, *body);
       }},
      {"key of the other direction",
       [&](Session& s) {
         // Only the key belongs to the other direction here.
         auto body = crypto::chacha20Poly1305Seal(s.phone.hostToClientKey(), s.phone.nonce(false, 1),
                                                  TestPhoneCrypto::associatedData(false, 1), payload);
         return recordOf(1, *body);
       }},
  };

  Inputs in;
  for (const auto& c : cases) {
    Session s{in.box(Direction::hostToClient), in.phone(), {}};
    s.first = s.phone.seal(toBytes("first"));
    ASSERT_TRUE(s.host.open(s.first)) << c.name;
    // Uses up outbound number 0, so the record the host seals for its own case carries 1, the
    // number it expects inbound.
    ASSERT_TRUE(s.host.seal(toBytes("out")));

    auto forged = c.forge(s);
    // Read after forging, because one case makes the host seal and so moves this counter.
    auto outbound = s.host.nextOutboundSequence();
    EXPECT_FALSE(s.host.open(forged)) << c.name;
    EXPECT_EQ(s.host.nextInboundSequence(), 1u) << c.name;
    EXPECT_EQ(s.host.nextOutboundSequence(), outbound) << c.name;

    // sealAt() didn't advance the phone, so its next ordinary record still has number 1.
    auto genuine = s.phone.seal(payload);
    ASSERT_EQ(sequenceOf(genuine), 1u);
    EXPECT_EQ(s.host.open(genuine), payload) << c.name;
    EXPECT_EQ(s.host.nextInboundSequence(), 2u) << c.name;
  }
}

TEST(RemoteSessionCryptoBoxTest, ChangingAnySessionInputChangesTheKeys) {
  struct Case {
    const char* name;
    std::string Inputs::*field;
  };
  const std::vector<Case> cases{
      {"pairing id", &Inputs::pairID},          {"peer device id", &Inputs::peerDeviceID},
      {"shared secret", &Inputs::sharedSecret}, {"client nonce", &Inputs::clientNonce},
      {"server nonce", &Inputs::serverNonce},
  };
  const Inputs in;
  for (const auto& c : cases) {
    // Flipping the lowest bit of the last character keeps the length, as when the pairing id's
    // final 9 becomes 8. Both directions are then tried, since each has its own key.
    Inputs other = in;
    (other.*c.field).back() ^= 0x01;
    auto host = in.box(Direction::hostToClient);
    auto otherPhone = other.phone();
    EXPECT_FALSE(host.open(otherPhone.seal(toBytes("hello")))) << c.name;
    auto record = host.seal(toBytes("hello"));
    ASSERT_TRUE(record);
    EXPECT_FALSE(otherPhone.open(*record)) << c.name;
  }
}

TEST(RemoteSessionCryptoBoxTest, SealRefusesRatherThanWrapTheCounter) {
  Inputs in;
  auto host = in.box(Direction::hostToClient);
  auto phoneBox = in.box(Direction::clientToHost);
  // The first argument is the next outbound number and the second the next inbound one, so the two
  // ends meet at kMax - 1.
  host.setSequencesForTesting(kMax - 1, 0);
  phoneBox.setSequencesForTesting(0, kMax - 1);

  auto last = host.seal(toBytes("last"));
  ASSERT_TRUE(last);
  EXPECT_EQ(sequenceOf(*last), kMax - 1);
  EXPECT_EQ(phoneBox.open(*last), toBytes("last"));

  EXPECT_FALSE(host.seal(toBytes("one too many")));
  // The limit counts records and not bytes, so an empty message is refused too.
  EXPECT_FALSE(host.seal({}));
  EXPECT_EQ(host.nextOutboundSequence(), kMax);
  EXPECT_EQ(host.nextInboundSequence(), 0u);
}

TEST(RemoteSessionCryptoBoxTest, OpenRefusesRatherThanWrapTheCounter) {
  Inputs in;
  auto host = in.box(Direction::hostToClient);
  auto phone = in.phone();
  // Only the inbound counter is moved up; the outbound one stays at 0 and must still be there at
  // the end.
  host.setSequencesForTesting(0, kMax - 1);

  EXPECT_EQ(host.open(phone.sealAt(kMax - 1, toBytes("last"))), toBytes("last"));
  EXPECT_EQ(host.nextInboundSequence(), kMax);

  // Authentic, and carrying the expected number, yet accepting it would leave the counter at 0.
  EXPECT_FALSE(host.open(phone.sealAt(kMax, toBytes("wraps"))));
  EXPECT_EQ(host.nextInboundSequence(), kMax);
  EXPECT_EQ(host.nextOutboundSequence(), 0u);
}

}  // namespace
}  // namespace quillmere
