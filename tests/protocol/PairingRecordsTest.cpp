/*
 * Checks how pairing records are written to and read from JSON, and how a pairing offer becomes a
 * link. Golden cases fix the written form, round trips show that reading restores the record, and
 * a table of small bodies states which inputs are accepted. Dates here are ISO 8601 text in whole
 * seconds, so a fraction does not survive storage. A device stored without endpoint hints gets
 * them from its last endpoint while it is read; the last test follows that change through reading,
 * writing and reading again. The builders at the top supply the records that several tests share.
 */
#include "protocol/PairingRecords.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "protocol/RecordFixtures.h"

namespace quillmere {
namespace {

// 2025-03-01T08:30:00Z and 2025-03-02T09:15:42Z.
constexpr double kPairedAt = 1740817800;
// Both times are whole seconds, which lets records that use them compare equal after a round trip.
constexpr double kSeenAt = 1740906942;

LocalDeviceIdentity phoneIdentity() {
  return {"phone-identity-1", "Ada's Phone", QuillmereDeviceKind::iPhone, "iphone"};
}

PairedDevice sampleDevice() {
  // Describes a device that has just been paired: lastSeenAt, lastEndpoint, endpointHints and
  // isRevoked keep their defaults, so the golden and round-trip tests also cover those.
  PairedDevice d;
  d.id = "6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
  d.peerDeviceID = "phone-identity-1";
  d.displayName = "Ada's Phone";
  d.kind = QuillmereDeviceKind::iPhone;
  d.symbolName = "iphone";
  d.sharedSecret = "c2VjcmV0";
  d.pairedAt = Date{kPairedAt};
  return d;
}

PairingHostProfile sampleProfile() {
  return {"MAC-ID", "Studio Mac", "studio.local", "desktopcomputer", {"192.168.1.10:49152", "100.64.0.7:49152"}, 49152};
}

template <class T>
Json encoded(const T& value) {
  auto json = toJsonChecked(value);
  EXPECT_TRUE(json.has_value());
  // A failed conversion has already been reported above; the null value then fails the caller's
  // comparison instead of dereferencing an empty optional.
  return json.value_or(Json());
}

TEST(PairingRecordsTest, GoldenJson) {
  PairedDevice accepted = sampleDevice();
  // The shared secret is a plain string, not an optional one, so clearing it leaves
  // "sharedSecret":"" in the accepted response rather than removing the member.
  accepted.sharedSecret.clear();

  struct Case {
    const char* name;
    Json actual;
    const char* expected;
  };
  // Response members that are unset disappear: an accepted response has no message, while a
  // rejected or expired one has neither device nor profile. Dates appear as UTC text ending in Z.
  const std::vector<Case> cases = {
      {"identity", encoded(LocalDeviceIdentity{"HOST-UUID", "Studio Mac", QuillmereDeviceKind::mac, "desktopcomputer"}),
       R"({"id":"HOST-UUID","displayName":"Studio Mac","kind":"mac","symbolName":"desktopcomputer"})"},
      {"host profile", encoded(sampleProfile()),
       R"({"macDeviceID":"MAC-ID","macDisplayName":"Studio Mac","macHostName":"studio.local",
           "macSymbolName":"desktopcomputer","endpointHints":["192.168.1.10:49152","100.64.0.7:49152"],"port":49152})"},
      {"pairing request", encoded(PairingRequest{"offer-1", phoneIdentity(), Date{kPairedAt}, "proof-1"}),
       R"({"offerID":"offer-1","requestedAt":"2025-03-01T08:30:00Z","proof":"proof-1",
           "phoneIdentity":{"id":"phone-identity-1","displayName":"Ada's Phone","kind":"iPhone","symbolName":"iphone"}})"},
      {"accepted response",
       encoded(PairingResponse{PairingResponse::Status::accepted, accepted, sampleProfile(), std::nullopt}),
       R"({"status":"accepted",
           "pairedDevice":{"id":"6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","peerDeviceID":"phone-identity-1",
             "displayName":"Ada's Phone","kind":"iPhone","symbolName":"iphone","sharedSecret":"",
             "pairedAt":"2025-03-01T08:30:00Z","endpointHints":[],"isRevoked":false},
           "hostProfile":{"macDeviceID":"MAC-ID","macDisplayName":"Studio Mac","macHostName":"studio.local",
             "macSymbolName":"desktopcomputer","endpointHints":["192.168.1.10:49152","100.64.0.7:49152"],"port":49152}})"},
      {"rejected response",
       encoded(PairingResponse{PairingResponse::Status::rejected, std::nullopt, std::nullopt, "Pairing was declined."}),
       R"({"status":"rejected","message":"Pairing was declined."})"},
      {"expired response",
       encoded(PairingResponse{PairingResponse::Status::expired, std::nullopt, std::nullopt, "The code expired."}),
       R"({"status":"expired","message":"The code expired."})"},
      {"challenge", encoded(PairingAuthChallenge{"AAECAwQFBgcICQoLDA0ODw"}),
       R"({"serverNonce":"AAECAwQFBgcICQoLDA0ODw"})"},
      {"auth request", encoded(PairingAuthRequest{"pair", "peer", "nonce", "server", "proof"}),
       R"({"pairID":"pair","peerDeviceID":"peer","nonce":"nonce","serverNonce":"server","proof":"proof"})"},
      {"auth accepted", encoded(PairingAuthStatus{PairingAuthStatus::Status::accepted, std::nullopt}),
       R"({"status":"accepted"})"},
      {"auth rejected", encoded(PairingAuthStatus{PairingAuthStatus::Status::rejected, "Pair again."}),
       R"({"status":"rejected","message":"Pair again."})"},
      // Never seen: no lastSeenAt or lastEndpoint member at all, yet hints and isRevoked always.
      {"new paired device", encoded(sampleDevice()),
       R"({"id":"6F1C2E0A-3B4D-4E5F-8A9B-0C1D2E3F4A5B","peerDeviceID":"phone-identity-1","displayName":"Ada's Phone",
           "kind":"iPhone","symbolName":"iphone","sharedSecret":"c2VjcmV0","pairedAt":"2025-03-01T08:30:00Z",
           "endpointHints":[],"isRevoked":false})"},
  };
  for (const auto& c : cases) {
    // Parsed values are compared, not text, so line breaks and indentation in the expected
    // literals do not count.
    EXPECT_EQ(Json::parse(c.expected), c.actual) << c.name;
  }
}

TEST(PairingRecordsTest, RecordsReadBackEqual) {
  // Fills every field that sampleDevice() leaves at its default, so the two devices together cover
  // optional members both present and absent.
  PairedDevice seen = sampleDevice();
  seen.lastSeenAt = Date{kSeenAt};
  seen.lastEndpoint = "10.0.0.4:50000";
  seen.endpointHints = {"10.0.0.4:50000", "100.64.0.9:50000"};
  seen.isRevoked = true;

  // If reading fails, valueOr({}) gives a default record, which differs from the expected one, so
  // the failure shows up as a mismatch.
  EXPECT_EQ(fromJson<PairedDevice>(toJson(seen)).valueOr({}), seen);
  EXPECT_EQ(fromJson<PairedDevice>(toJson(sampleDevice())).valueOr({}), sampleDevice());
  PairingRequest request{"offer-1", phoneIdentity(), Date{kPairedAt}, "proof"};
  EXPECT_EQ(fromJson<PairingRequest>(toJson(request)).valueOr({}), request);
  // Nests a device and a profile, which shows that the inner records survive inside an outer one.
  PairingResponse response{PairingResponse::Status::accepted, seen, sampleProfile(), std::nullopt};
  EXPECT_EQ(fromJson<PairingResponse>(toJson(response)).valueOr({}), response);
}

// Hides the record type behind one function signature, so a single table can mix cases for
// different records; only success or failure is kept, not the decoded value.
template <class T>
std::function<bool(std::string_view)> decodesAs() {
  return [](std::string_view body) { return decodeJson<T>(body).ok(); };
}

// The stored list of devices is an array, not a record.
bool deviceListDecodes(std::string_view body) {
  auto parsed = parseJson(body);
  std::vector<PairedDevice> out;
  std::string error;
  // The check on parsed comes first because the parsed value may be dereferenced only when parsing
  // succeeded.
  return parsed.ok() && JsonValue<std::vector<PairedDevice>>::read(*parsed, out, error);
}

TEST(PairingRecordsTest, DecodeTable) {
  // Members shared by the device cases, without the enclosing braces. isRevoked is left out on
  // purpose, so each case decides whether and how it appears.
  const std::string device =
      R"("id":"D","peerDeviceID":"P","displayName":"N","kind":"iPad","symbolName":"ipad","sharedSecret":"S",)"
      R"("pairedAt":"2025-03-01T08:30:00Z")";
  // The extra members must bring their own leading comma; an empty string gives a device without
  // isRevoked.
  auto deviceWith = [&](const std::string& more) { return "{" + device + more + "}"; };
  // The port is inserted as raw JSON, which lets a case pass 1.5 or quoted text as easily as a
  // valid number.
  auto profileWith = [](const std::string& port) {
    return R"({"macDeviceID":"M","macDisplayName":"N","macHostName":"h","macSymbolName":"s","endpointHints":[],"port":)" +
           port + "}";
  };
  // Date and kind are raw JSON too, so text values carry their own quotes while null and plain
  // numbers do not.
  auto requestWith = [](const std::string& date, const std::string& kind = "\"iPhone\"") {
    return R"({"offerID":"o","proof":"p","phoneIdentity":{"id":"i","displayName":"n","kind":)" + kind +
           R"(,"symbolName":"s"},"requestedAt":)" + date + "}";
  };

  struct Case {
    const char* name;
    std::function<bool(std::string_view)> decode;
    std::string body;
    bool ok;
  };
  // Ports must be whole numbers from 0 to 65535. Request dates need a zone: 09:30:00+01:00 is
  // accepted, but a fraction of a second, a missing zone, a number or null is not. This differs
  // from the stream interruption message, whose date is a number. Kinds and statuses are matched
  // exactly, and "expired" is valid for a pairing response but not for an auth status. A profile
  // must have endpointHints, while a device may omit them but must have a boolean isRevoked. One
  // bad device fails the whole list.
  const std::vector<Case> cases = {
      {"identity", decodesAs<LocalDeviceIdentity>(), R"({"id":"a","displayName":"b","kind":"mac","symbolName":"c"})",
       true},
      {"identity with unknown member", decodesAs<LocalDeviceIdentity>(),
       R"({"id":"a","displayName":"b","kind":"mac","symbolName":"c","extra":[1]})", true},
      {"kind in other capitalisation", decodesAs<LocalDeviceIdentity>(),
       R"({"id":"a","displayName":"b","kind":"iphone","symbolName":"c"})", false},
      {"kind not a case", decodesAs<LocalDeviceIdentity>(),
       R"({"id":"a","displayName":"b","kind":"watch","symbolName":"c"})", false},
      {"kind null", decodesAs<LocalDeviceIdentity>(), R"({"id":"a","displayName":"b","kind":null,"symbolName":"c"})",
       false},
      {"id a number", decodesAs<LocalDeviceIdentity>(), R"({"id":1,"displayName":"b","kind":"mac","symbolName":"c"})",
       false},
      {"identity missing symbol", decodesAs<LocalDeviceIdentity>(), R"({"id":"a","displayName":"b","kind":"mac"})",
       false},
      {"identity not an object", decodesAs<LocalDeviceIdentity>(), R"(["a","b","mac","c"])", false},

      {"port 0", decodesAs<PairingHostProfile>(), profileWith("0"), true},
      {"port 65535", decodesAs<PairingHostProfile>(), profileWith("65535"), true},
      {"port 65536", decodesAs<PairingHostProfile>(), profileWith("65536"), false},
      {"port -1", decodesAs<PairingHostProfile>(), profileWith("-1"), false},
      {"port 1.5", decodesAs<PairingHostProfile>(), profileWith("1.5"), false},
      {"port as text", decodesAs<PairingHostProfile>(), profileWith("\"80\""), false},
      {"profile hints with null", decodesAs<PairingHostProfile>(),
       R"({"macDeviceID":"M","macDisplayName":"N","macHostName":"h","macSymbolName":"s","endpointHints":[null],"port":1})",
       false},
      {"profile without hints", decodesAs<PairingHostProfile>(),
       R"({"macDeviceID":"M","macDisplayName":"N","macHostName":"h","macSymbolName":"s","port":1})", false},

      {"request", decodesAs<PairingRequest>(), requestWith("\"2025-03-01T08:30:00Z\""), true},
      {"request date with offset", decodesAs<PairingRequest>(), requestWith("\"2025-03-01T09:30:00+01:00\""), true},
      {"request date with fraction", decodesAs<PairingRequest>(), requestWith("\"2025-03-01T08:30:00.250Z\""), false},
      {"request date without zone", decodesAs<PairingRequest>(), requestWith("\"2025-03-01T08:30:00\""), false},
      {"request date as a number", decodesAs<PairingRequest>(), requestWith("762503400"), false},
      {"request date null", decodesAs<PairingRequest>(), requestWith("null"), false},
      {"request with a bad phone kind", decodesAs<PairingRequest>(),
       requestWith("\"2025-03-01T08:30:00Z\"", "\"IPHONE\""), false},

      {"auth request", decodesAs<PairingAuthRequest>(),
       R"({"pairID":"a","peerDeviceID":"b","nonce":"c","serverNonce":"d","proof":"e"})", true},
      {"auth request without nonce", decodesAs<PairingAuthRequest>(),
       R"({"pairID":"a","peerDeviceID":"b","serverNonce":"d","proof":"e"})", false},
      {"auth request proof null", decodesAs<PairingAuthRequest>(),
       R"({"pairID":"a","peerDeviceID":"b","nonce":"c","serverNonce":"d","proof":null})", false},

      {"response expired", decodesAs<PairingResponse>(), R"({"status":"expired","message":"m"})", true},
      {"response status capitalised", decodesAs<PairingResponse>(), R"({"status":"Accepted"})", false},
      {"response with a bad device", decodesAs<PairingResponse>(), R"({"status":"accepted","pairedDevice":{"id":"x"}})",
       false},
      {"auth status accepted", decodesAs<PairingAuthStatus>(), R"({"status":"accepted"})", true},
      {"auth status of another record", decodesAs<PairingAuthStatus>(), R"({"status":"expired"})", false},
      {"challenge without nonce", decodesAs<PairingAuthChallenge>(), R"({})", false},

      {"device", decodesAs<PairedDevice>(), deviceWith(R"(,"isRevoked":false)"), true},
      {"device without isRevoked", decodesAs<PairedDevice>(), deviceWith(""), false},
      {"device isRevoked null", decodesAs<PairedDevice>(), deviceWith(R"(,"isRevoked":null)"), false},
      {"device isRevoked as text", decodesAs<PairedDevice>(), deviceWith(R"(,"isRevoked":"false")"), false},
      {"device lastSeenAt null", decodesAs<PairedDevice>(), deviceWith(R"(,"isRevoked":true,"lastSeenAt":null)"), true},
      {"device lastSeenAt not a date", decodesAs<PairedDevice>(),
       deviceWith(R"(,"isRevoked":true,"lastSeenAt":"yesterday")"), false},
      {"device pairedAt 29 February of a common year", decodesAs<PairedDevice>(),
       R"({"id":"D","peerDeviceID":"P","displayName":"N","kind":"iPad","symbolName":"ipad","sharedSecret":"S",)"
       R"("pairedAt":"2025-02-29T08:30:00Z","isRevoked":false})",
       false},
      {"device hints not an array", decodesAs<PairedDevice>(), deviceWith(R"(,"isRevoked":true,"endpointHints":"a:1")"),
       false},
      {"device list with one bad entry", deviceListDecodes,
       "[" + deviceWith(R"(,"isRevoked":false)") + "," + deviceWith("") + "]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.body), c.ok) << c.name;
  }
}

TEST(PairingRecordsTest, MissingEndpointHintsComeFromLastEndpoint) {
  // Leaves the object open, so each case can append its members before the closing brace is added.
  const std::string base =
      R"({"id":"D","peerDeviceID":"P","displayName":"N","kind":"iPhone","symbolName":"s","sharedSecret":"S",)"
      R"("pairedAt":"2025-03-01T08:30:00Z","isRevoked":false)";
  struct Case {
    const char* name;
    std::string members;
    std::vector<std::string> hints;
  };
  // The fallback applies when endpointHints is absent or null, and it depends on lastEndpoint
  // being present, not on its text: an empty last endpoint still gives one empty hint. An array
  // that is present wins even when empty, so a device whose hints were cleared does not get its
  // last endpoint back.
  const std::vector<Case> cases = {
      {"absent, with last endpoint", R"(,"lastEndpoint":"10.0.0.4:50000")", {"10.0.0.4:50000"}},
      {"absent, last endpoint empty", R"(,"lastEndpoint":"")", {""}},
      {"absent, no last endpoint", "", {}},
      {"null, with last endpoint", R"(,"endpointHints":null,"lastEndpoint":"10.0.0.4:50000")", {"10.0.0.4:50000"}},
      {"empty array stays empty", R"(,"endpointHints":[],"lastEndpoint":"10.0.0.4:50000")", {}},
      {"present array is taken as is", R"(,"endpointHints":["b:2","c:3"],"lastEndpoint":"a:1")", {"b:2", "c:3"}},
  };
  for (const auto& c : cases) {
    auto device = decodeJson<PairedDevice>(base + c.members + "}");
    // Must stop the test on failure, since the next line reads the decoded device.
    ASSERT_TRUE(device.ok()) << c.name;
    EXPECT_EQ(device->endpointHints, c.hints) << c.name;
  }
}

TEST(PairingRecordsTest, FractionalSecondsAreLostInStorage) {
  PairedDevice device = sampleDevice();
  // Writing drops the .75 instead of rounding: 1740817800.75 is stored as 08:30:00 and read back
  // as 1740817800, where rounding would have given 1740817801.
  device.pairedAt = Date{kPairedAt + 0.75};
  auto stored = fromJson<PairedDevice>(toJson(device));
  ASSERT_TRUE(stored.ok());
  // The loss makes the whole record unequal, so code that compares a device in memory with its
  // stored copy needs whole-second dates.
  EXPECT_NE(*stored, device);
  EXPECT_EQ(stored->pairedAt, Date{kPairedAt});
}

TEST(PairingRecordsTest, PairingLink) {
  // Builds an offer from the parts that reach the link: the id, the secret, the hints and the
  // expiry. The device names, port and creation time are filled in as well, but the expected links
  // show that they are not carried.
  auto offer = [](std::vector<std::string> hints, double expiry, std::string id = "AAECAwQFBgc",
                  std::string secret = "q89cWjZRsCi51vMuIJrDu25qNeURlEd46eAaTJaDt00") {
    PairingOffer o;
    o.id = std::move(id);
    o.macDeviceID = "MAC";
    o.macDisplayName = "Studio Mac";
    o.macHostName = "studio.local";
    o.macSymbolName = "desktopcomputer";
    o.endpointHints = std::move(hints);
    o.port = 49152;
    o.secret = std::move(secret);
    o.createdAt = Date{expiry - 120};
    o.expiresAt = Date{expiry};
    return o;
  };
  struct Case {
    const char* name;
    PairingOffer offer;
    std::optional<std::string> link;
  };
  const std::string secretPart = "s=w35iSmNKeWw23bIjIUrUv66nDtXTrQl80hNmPLwZs81";
  // Only the first hint is used, and without one the parameter stays as an empty "e=". The expiry
  // is cut toward zero, so 1740817920.999 gives 1740817920 and -1.5 gives -1. Values are
  // percent-encoded where a character would upset the query: "%" becomes "%25" and "&" becomes
  // "%26", while the colons of an address stay as they are. An expiry that is NaN or too large for
  // an integer gives no link at all.
  const std::vector<Case> cases = {
      {"first hint only", offer({"192.168.1.10:49152", "100.64.0.7:49152"}, 1740817920),
       "quillmere://p?o=AAECAwQFBgc&" + secretPart + "&e=192.168.1.10:49152&x=1740817920"},
      {"no hints", offer({}, 1740817920), "quillmere://p?o=AAECAwQFBgc&" + secretPart + "&e=&x=1740817920"},
      {"fraction dropped, not rounded", offer({"h:1"}, 1740817920.999),
       "quillmere://p?o=AAECAwQFBgc&" + secretPart + "&e=h:1&x=1740817920"},
      {"before 1970 truncates toward zero", offer({"h:1"}, -1.5),
       "quillmere://p?o=AAECAwQFBgc&" + secretPart + "&e=h:1&x=-1"},
      {"zone of a link-local address escaped", offer({"fe80::1%en0:49152"}, 10),
       "quillmere://p?o=AAECAwQFBgc&" + secretPart + "&e=fe80::1%25en0:49152&x=10"},
      {"query delimiters in values escaped", offer({"h:1"}, 10, "a&b=c", "x+y#z"),
       "quillmere://p?o=a%26b%3Dc&s=x%2By%23z&e=h:1&x=10"},
      {"expiry not a number", offer({"h:1"}, std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {"expiry out of range", offer({"h:1"}, 1e300), std::nullopt},
  };
  for (const auto& c : cases) {
    // Both sides are optional, so this one comparison also covers the offers that must not produce
    // a link.
    EXPECT_EQ(c.offer.qrPayloadURLString(), c.link) << c.name;
  }
}

TEST(PairingRecordsTest, StoredDeviceListRoundTrip) {
  const std::string text = testing::readProtocolFixture("paired-devices.json");
  // Kept apart from the decoded devices, because the untouched JSON later serves as the basis for
  // the expected output.
  auto stored = parseJson(text);
  ASSERT_TRUE(stored.ok()) << text;

  std::vector<PairedDevice> devices;
  std::string error;
  ASSERT_TRUE(JsonValue<std::vector<PairedDevice>>::read(*stored, devices, error)) << error;
  // Ends the test on a wrong count, since the checks below index all three entries.
  ASSERT_EQ(devices.size(), 3u);

  EXPECT_EQ(devices[0].lastSeenAt, Date{kSeenAt});
  EXPECT_EQ(devices[0].endpointHints, (std::vector<std::string>{"192.168.1.23:51234", "100.101.102.103:51234"}));
  // Stored before hints were kept: its one known endpoint becomes its hint.
  EXPECT_EQ(devices[1].endpointHints, std::vector<std::string>{"fe80::1%en0:50000"});
  EXPECT_EQ(devices[1].kind, QuillmereDeviceKind::iPad);
  EXPECT_TRUE(devices[2].isRevoked);
  EXPECT_FALSE(devices[2].lastSeenAt.has_value());
  EXPECT_TRUE(devices[2].endpointHints.empty());

  // Written back, every entry carries its hints; the unknown member is gone; nothing else changes.
  Json expected = *stored;
  // The second entry is where the fallback becomes permanent: the hint derived from its last
  // endpoint is now written out, so a later read no longer depends on that fallback.
  expected[1]["endpointHints"] = Json::array({"fe80::1%en0:50000"});
  expected[2]["endpointHints"] = Json::array();
  expected[2].erase("formerMember");
  // Writing back the devices unedited shows exactly what a plain load and save does to the stored
  // list.
  Json rewritten = JsonValue<std::vector<PairedDevice>>::write(devices);
  EXPECT_EQ(rewritten, expected);

  std::vector<PairedDevice> again;
  // Goes through real text, not just the JSON value, and must restore the same devices: after the
  // first rewrite, further loads and saves change nothing in them.
  ASSERT_TRUE(JsonValue<std::vector<PairedDevice>>::read(Json::parse(dumpJson(rewritten)), again, error)) << error;
  EXPECT_EQ(again, devices);
}

}  // namespace
}  // namespace quillmere
