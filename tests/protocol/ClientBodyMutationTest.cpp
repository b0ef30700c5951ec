// A bounded, deterministic random-mutation run over client bodies: envelopes of every kind and
// bare control messages, mutated as bytes and as JSON trees. Classification must never throw, and
// whatever decodes must survive writing and reading again unchanged. Run it under the sanitizers
// as well; it is sized to stay fast there.

#include "protocol/RemoteClientEnvelope.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "protocol/RemoteControlMessage.h"

namespace quillmere {
namespace {

// With a fixed seed and a single generator, the same build repeats the same run, so the iteration
// number in a failure message is enough to reach that body again. Adding, removing or reordering
// random draws changes every body that follows.
constexpr std::uint64_t kSeed = 0x5eed'c11e'b0d1'0001;
// The minimum counts at the end of the test are fractions of this, so they scale when the run is
// made longer or shorter.
constexpr int kIterations = 20000;
// Applies to each of the two corpora separately. A full corpus keeps changing by overwriting
// random entries, so memory stays bounded.
constexpr std::size_t kCorpusLimit = 512;
// Stands for a string that the text pass replaces with invalid UTF-8 (a tree cannot hold it).
constexpr const char* kInvalidUtf8Marker = "@@invalid-utf8@@";
// Stands for a deeply nested copy of the value it replaced.
constexpr const char* kNestedMarker = "@@nested@@";

// Each body here must classify as valid, which the test asserts before mutating anything. The
// first seven carry their payload under a member named after their kind. The other nine are bare
// control messages, each of a different kind, and the last expectation of the test counts on that
// number.
const std::vector<std::string>& seedBodies() {
  static const std::vector<std::string> seeds = {
      R"({"kind":"pairingRequest","pairingRequest":{"offerID":"O1","phoneIdentity":{"id":"P1",
          "displayName":"Ana","kind":"iPhone","symbolName":"iphone"},"requestedAt":"2025-03-01T08:30:00Z",
          "proof":"cHJvb2Y"}})",
      R"({"kind":"authRequest","authRequest":{"pairID":"D1","peerDeviceID":"P1","nonce":"bm9uY2U",
          "serverNonce":"c2VydmVy","proof":"cHJvb2Y"}})",
      R"({"kind":"control","control":{"kind":"pointerDown","normalizedX":0.5,"normalizedY":0.25,
          "sequenceNumber":1,"scrollDeltaX":0,"scrollDeltaY":0}})",
      R"({"kind":"clipboard","clipboard":{"kind":"plainText","text":"copied ✓","sequenceNumber":2}})",
      R"({"kind":"unlockRequest","unlockRequest":{"password":"correct horse","sequenceNumber":3}})",
      R"({"kind":"pushRegistration","pushRegistration":{"registration":{"handle":"h-1","secret":"c2VjcmV0"}}})",
      R"({"kind":"pushRegistration","pushRegistration":{}})",
      R"({"kind":"scroll","normalizedX":0.1,"normalizedY":0.9,"sequenceNumber":4,"scrollDeltaX":-2.5,
          "scrollDeltaY":40,"scrollPhase":"momentumChanged"})",
      R"({"kind":"keyChord","normalizedX":0,"normalizedY":0,"sequenceNumber":5,"scrollDeltaX":0,
          "scrollDeltaY":0,"key":"leftArrow","modifiers":["command","shift"]})",
      R"({"kind":"selectWindow","normalizedX":0,"normalizedY":0,"sequenceNumber":6,"scrollDeltaX":0,
          "scrollDeltaY":0,"windowID":4294967295})",
      R"({"kind":"startStream","normalizedX":0,"normalizedY":0,"sequenceNumber":7,"scrollDeltaX":0,
          "scrollDeltaY":0,"networkProfile":"cellular"})",
      R"({"kind":"resizeWindow","normalizedX":0,"normalizedY":0,"sequenceNumber":8,"scrollDeltaX":0,
          "scrollDeltaY":0,"windowWidthScale":0.5,"windowHeightScale":1.25,"rememberWindowSize":true})",
      R"({"kind":"performDeviceAction","normalizedX":0,"normalizedY":0,"sequenceNumber":9,"scrollDeltaX":0,
          "scrollDeltaY":0,"deviceActionIndex":-1,"deviceControlsGeneration":18446744073709551615,
          "deviceActionLabel":"Home"})",
      R"({"kind":"selectDevice","normalizedX":0,"normalizedY":0,"sequenceNumber":10,"scrollDeltaX":0,
          "scrollDeltaY":0,"windowID":7,"deviceIdentifier":"dev-1"})",
      R"({"kind":"searchInstalledApps","normalizedX":0,"normalizedY":0,"sequenceNumber":11,"scrollDeltaX":0,
          "scrollDeltaY":0,"text":"  Safari\n"})",
      R"({"kind":"performMenuItem","normalizedX":0,"normalizedY":0,"sequenceNumber":12,"scrollDeltaX":0,
          "scrollDeltaY":0,"menuItemID":"File/Open","menuGeneration":3})",
  };
  return seeds;
}

// Names a mutation may put in place of a string: every case and member name of these records,
// other spellings of some, and names of other records.
const std::vector<std::string>& namePool() {
  // Taking the names from the enum tables brings new cases into the pool without an edit here. A
  // name that appears in several tables stays in several times and is simply picked more often.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const char* n : EnumCases<RemoteClientEnvelope::Kind>::names) all.emplace_back(n);
    for (const char* n : EnumCases<RemoteControlMessage::Kind>::names) all.emplace_back(n);
    for (const char* n : EnumCases<RemoteControlMessage::Modifier>::names) all.emplace_back(n);
    for (const char* n : EnumCases<RemoteControlMessage::Key>::names) all.emplace_back(n);
    for (const char* n : EnumCases<RemoteControlMessage::ScrollPhase>::names) all.emplace_back(n);
    for (const char* n : {"kind",
                          "normalizedX",
                          "normalizedY",
                          "sequenceNumber",
                          "text",
                          "key",
                          "modifiers",
                          "windowID",
                          "scrollDeltaX",
                          "scrollDeltaY",
                          "windowWidthScale",
                          "deviceActionIndex",
                          "password",
                          "registration",
                          "handle",
                          "secret",
                          "requestedAt",
                          "phoneIdentity",
                          "plainText",
                          "PlainText",
                          "Control",
                          "PointerDown",
                          "iPhone",
                          "cellular",
                          "left",
                          "2025-03-01T08:30:00Z",
                          "2025-03-01T08:30:00.5Z",
                          "",
                          " "}) {
      all.emplace_back(n);
    }
    return all;
  }();
  return names;
}

// The values sit on and just past integer limits: 4294967295 is the largest 32-bit unsigned number
// and 4294967296 is one more. Some are stored as doubles on purpose, such as 1.0, a whole number
// in floating-point form, and 2^64, which no 64-bit integer can hold.
const std::vector<Json>& extremeNumbers() {
  static const std::vector<Json> numbers = {
      Json(0),
      Json(-1),
      Json(-0.0),
      Json(1.5),
      Json(1.0),
      Json(0.1),
      Json(4294967295u),
      Json(4294967296u),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(18446744073709551616.0),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::int64_t>::max()),
      Json(9223372036854775808.0),
      Json(1e308),
      Json(-1e308),
      Json(5e-324),
      Json(-4294967296.0),
  };
  return numbers;
}

// Used in two ways: mutateBytes splices a sequence in raw at any position, while mutateTree puts
// it between quotes, so that the text around it stays well-formed JSON.
const std::vector<std::string>& invalidUtf8() {
  static const std::vector<std::string> sequences = {
      "\xff", "\xc3", "\xc3\x28", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf8\x88\x80\x80\x80", "\xf4\x90\x80\x80",
  };
  return sequences;
}

// Raw fragments a byte-level mutation may insert.
const std::vector<std::string>& fragments() {
  // The NUL piece is built with a count because a plain "\0" literal would convert to an empty
  // string. Pieces with a doubled backslash are the text of a JSON escape, not the character it
  // denotes.
  static const std::vector<std::string> pieces = {
      "{",
      "}",
      "[",
      "]",
      "\"",
      ",",
      ":",
      "\\",
      "\\u0000",
      "\\ud800",
      "\\uDC00\\ud800",
      "null",
      "true",
      "-",
      "0",
      "1e400",
      "-1e400",
      "1.",
      ".5",
      "01",
      "1E+2",
      "-0",
      "NaN",
      "Infinity",
      std::string(1, '\0'),
      "\t",
      "\xef\xbb\xbf",
      "18446744073709551616",
      "4294967296",
      "[[[[[[[[",
      "]]]]]]]]",
  };
  return pieces;
}

// Holds the one random generator of the run. The test draws its own choices from it too, so
// mutations and corpus selection form a single repeatable sequence.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Returns a value from 0 to n - 1, or 0 without drawing when n is 0. A plain remainder is used
  // because the results of the standard distributions differ between library implementations. The
  // slight bias does not matter here.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  // below(100) gives 0 to 99, so chance(30) holds for the 30 values 0 to 29.
  bool chance(unsigned percent) { return below(100) < percent; }

  // The list must not be empty: below(0) returns 0, and items[0] would then be out of range. The
  // result refers into the list, so copy it before the list changes.
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

  // A body that no longer parses as JSON cannot be mutated as a tree and falls through to the byte
  // mutation. The body is therefore moved only on that last path, after mutateTree has merely read
  // it.
  std::string mutate(std::string body, const std::vector<std::string>& corpus) {
    if (chance(55)) {
      if (auto mutated = mutateTree(body, corpus)) return *mutated;
    }
    return mutateBytes(std::move(body), corpus);
  }

 private:
  std::string mutateBytes(std::string body, const std::vector<std::string>& corpus) {
    switch (below(7)) {
      case 0:
        // Flips exactly one bit of one byte. The check for an empty body is needed because earlier
        // erasures can leave nothing to index.
        if (!body.empty()) body[below(body.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:
        // The extra 1 makes the end of the body a possible position, so a piece can also be
        // appended, even to an empty body.
        body.insert(below(body.size() + 1), pick(fragments()));
        break;
      case 2:
        if (!body.empty()) {
          std::size_t at = below(body.size());
          // erase stops at the end of the string, so the count needs no clamping: in a 10-byte
          // body, erasing 5 bytes at 8 removes 2.
          body.erase(at, 1 + below(8));
        }
        break;
      case 3: {
        const std::string& other = pick(corpus);
        // The start may equal the size of the other body, which leaves an empty slice. With 10
        // bytes and a start of 7, the length is 0 to 3, so the slice stays inside.
        std::size_t from = below(other.size() + 1);
        std::size_t length = below(other.size() - from + 1);
        std::size_t at = below(body.size() + 1);
        // Half the time the head of this body is joined to the tail of the other one; otherwise a
        // slice of the other is inserted and all of this body is kept.
        if (chance(50)) {
          body = body.substr(0, at) + other.substr(from);
        } else {
          body.insert(at, other.substr(from, length));
        }
        break;
      }
      case 4:
        if (!body.empty()) {
          std::size_t at = below(body.size());
          // Repeats up to 16 bytes in place: "abc" at 1 becomes "abcbc". substr makes a copy
          // first, so the string is not inserted from its own changing buffer.
          body.insert(at, body.substr(at, 1 + below(16)));
        }
        break;
      case 5:
        body.insert(below(body.size() + 1), pick(invalidUtf8()));
        break;
      case 6: {
        // Opening and closing brackets match in number, so a body that was valid JSON stays valid
        // and only gets 1 to 100 levels deeper.
        std::size_t depth = 1 + below(100);
        body = std::string(depth, '[') + body + std::string(depth, ']');
        break;
      }
    }
    return body;
  }

  // Lists the node itself and then everything below it, by recursion. Object keys are not nodes;
  // only their values are listed. The pointers lead into the tree and go stale once a node above
  // them is replaced.
  static void collect(Json& node, std::vector<Json*>& nodes) {
    nodes.push_back(&node);
    if (node.is_structured()) {
      for (auto& child : node) collect(child, nodes);
    }
  }

  // The default branch takes two of the six draws, so about a third of the values are subtrees of
  // other bodies. The result may be the invalid UTF-8 marker, so a caller has to run the text pass
  // after writing the tree.
  Json randomValue(const std::vector<std::string>& corpus) {
    switch (below(6)) {
      case 0:
        return pick(extremeNumbers());
      case 1:
        return pick(namePool());
      case 2: {
        static const std::vector<Json> plain = {nullptr,
                                                true,
                                                false,
                                                Json::array(),
                                                Json::object(),
                                                Json::array({nullptr}),
                                                Json("x"),
                                                Json::array({"command"}),
                                                Json::object({{"kind", "control"}})};
        return pick(plain);
      }
      case 3:
        return kInvalidUtf8Marker;
      default: {
        // A whole subtree of another body, so payloads travel between envelopes.
        Json other = Json::parse(pick(corpus), nullptr, false);
        if (other.is_discarded()) return nullptr;
        std::vector<Json*> nodes;
        collect(other, nodes);
        // Returns a copy, which is needed because the picked node belongs to the local tree.
        return *pick(nodes);
      }
    }
  }

  // Changes one node, writes the tree as text and then swaps the markers for content the tree
  // could not carry. Returns nothing if the body is not JSON, which sends mutate to the byte path.
  std::optional<std::string> mutateTree(const std::string& body, const std::vector<std::string>& corpus) {
    Json tree = Json::parse(body, nullptr, false);
    if (tree.is_discarded()) return std::nullopt;
    std::vector<Json*> nodes;
    collect(tree, nodes);
    // The root is among the candidates, so the whole body can turn into a number, a string or
    // null. Only one node is changed per call, because replacing it invalidates the collected
    // pointers below it.
    Json& node = *pick(nodes);
    switch (below(7)) {
      case 0:
        node = randomValue(corpus);
        break;
      case 1:
        node = pick(extremeNumbers());
        break;
      case 2:
        // Changes the case of the first letter of a string value, for example "control" to
        // "Control", to check that names are matched exactly. Other nodes, and empty strings, get
        // a name from the pool instead.
        if (node.is_string() && !node.get_ref<const std::string&>().empty()) {
          std::string text = node.get<std::string>();
          char& first = text[0];
          first = static_cast<char>(std::isupper(static_cast<unsigned char>(first)) ? std::tolower(first)
                                                                                    : std::toupper(first));
          node = text;
        } else {
          node = pick(namePool());
        }
        break;
      case 3:
        node = kInvalidUtf8Marker;
        break;
      case 4:
        if (node.is_object() && !node.empty()) {
          auto it = node.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(below(node.size())));
          // The key is copied because the element being erased owns it.
          std::string key = it.key();
          node.erase(key);
        } else {
          node = nullptr;
        }
        break;
      case 5:
        if (node.is_object()) {
          // Adds a member, or overwrites the one already there when the picked name is in use.
          node[pick(namePool())] = randomValue(corpus);
        } else {
          node = randomValue(corpus);
        }
        break;
      case 6: {
        // Nested as text: building it as a tree would copy the subtree at every level.
        std::size_t depth = 1 + below(70);
        bool arrays = chance(50);
        std::string open;
        std::string close;
        for (std::size_t i = 0; i < depth; ++i) {
          // At depth 2 in object form, a node 5 becomes {"k":{"k":5}}. The opening and closing
          // parts grow together, so they always match.
          open += arrays ? "[" : "{\"k\":";
          close += arrays ? ']' : '}';
        }
        // The node must be written out before the marker replaces it, or its content would be
        // lost.
        nested_ = open + dumpJson(node) + close;
        node = kNestedMarker;
        break;
      }
    }
    std::string text = dumpJson(tree);
    // The replacement is asked for at each occurrence, so several markers in one body can receive
    // different sequences.
    replaceMarker(text, kInvalidUtf8Marker, [&] { return "\"" + pick(invalidUtf8()) + "\""; });
    replaceMarker(text, kNestedMarker, [&] { return nested_; });
    return text;
  }

  template <class Replacement>
  static void replaceMarker(std::string& text, const char* marker, Replacement replacement) {
    // The quotes are part of the search, so only a string that consists of the marker alone is
    // replaced, and the replacement has to bring its own quotes if it needs them.
    const std::string quoted = std::string("\"") + marker + "\"";
    for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at)) {
      std::string with = replacement();
      text.replace(at, quoted.size(), with);
      // Continues after the inserted text, so that the search ends even if a replacement contains
      // the marker.
      at += with.size();
    }
  }

  std::mt19937_64 rng_;
  // Carries the nested text from the mutation that places the marker to the text pass of the same
  // call.
  std::string nested_;
};

// A decoded body, written again and classified again, comes back as the same form and value.
template <class T>
void expectRoundTrip(const T& value, int iteration, const std::string& body) {
  // Compares values, not text, because a body may hold unknown members or another spelling of a
  // number that writing does not bring back. A value that decodes but cannot be written, such as
  // an infinite number, fails at the first check.
  auto encoded = encodeJson(value);
  ASSERT_TRUE(encoded.has_value()) << "iteration " << iteration << ": " << body;
  ClientBody again = classifyClientBody(*encoded);
  const T* reread = std::get_if<T>(&again);
  ASSERT_NE(reread, nullptr) << "iteration " << iteration << ": " << body << "\nwritten as " << *encoded;
  ASSERT_TRUE(*reread == value) << "iteration " << iteration << ": " << body << "\nwritten as " << *encoded;
}

TEST(ClientBodyMutationTest, MutatedBodiesNeverThrowAndWhatDecodesRoundTrips) {
  Mutator mutator(kSeed);
  // Envelopes survive mutation far more often than bare control messages (an envelope without
  // its payload still decodes), so each form keeps its own corpus and both are mutated alike.
  enum Form { envelopeForm, controlForm };
  std::array<std::vector<std::string>, 2> corpora;
  for (const auto& seed : seedBodies()) {
    ClientBody classified = classifyClientBody(seed);
    ASSERT_FALSE(std::holds_alternative<InvalidClientBody>(classified)) << seed;
    // Sorted by what the classifier returns, with the enum as index, so the loop below can file
    // decoded bodies in the same way.
    corpora[std::holds_alternative<RemoteClientEnvelope>(classified) ? envelopeForm : controlForm].push_back(seed);
  }
  // The corpora drift as mutated bodies replace entries. This untouched copy lets 30 percent of
  // the iterations start again from an original body.
  const std::array<std::vector<std::string>, 2> seeds = corpora;

  int envelopes = 0;
  int controls = 0;
  int invalid = 0;
  std::set<RemoteClientEnvelope::Kind> envelopeKinds;
  std::set<RemoteControlMessage::Kind> controlKinds;

  for (int i = 0; i < kIterations; ++i) {
    const std::size_t form = mutator.below(2);
    std::string body = mutator.chance(30) ? mutator.pick(seeds[form]) : mutator.pick(corpora[form]);
    // Mostly one mutation, so that many bodies still decode and reach the deeper checks.
    for (std::size_t n = mutator.chance(25) ? 2 + mutator.below(2) : 1; n > 0; --n) {
      // The second corpus is drawn independently of the form being mutated, so parts of envelopes
      // end up in control messages and the reverse.
      body = mutator.mutate(std::move(body), corpora[mutator.below(2)]);
    }

    ClientBody classified = classifyClientBody(body);
    std::size_t decodedForm = envelopeForm;
    if (auto* refused = std::get_if<InvalidClientBody>(&classified)) {
      ++invalid;
      // This reason means an exception was caught inside: decoding threw.
      ASSERT_NE(refused->reason, "unreadable body") << "iteration " << i << ": " << body;
      // Refused bodies do not enter a corpus, so later iterations build on bodies that decode.
      continue;
    } else if (auto* envelope = std::get_if<RemoteClientEnvelope>(&classified)) {
      ++envelopes;
      envelopeKinds.insert(envelope->kind);
      expectRoundTrip(*envelope, i, body);
    } else {
      auto& control = std::get<RemoteControlMessage>(classified);
      ++controls;
      controlKinds.insert(control.kind);
      expectRoundTrip(control, i, body);
      decodedForm = controlForm;
    }
    // A failed ASSERT inside expectRoundTrip returns only from that helper. Without this check the
    // loop would go on and add the failing body to a corpus.
    ASSERT_FALSE(HasFatalFailure());

    // A body is filed under the form it decoded as, which may differ from the form it started
    // from.
    auto& corpus = corpora[decodedForm];
    if (corpus.size() < kCorpusLimit) {
      corpus.push_back(std::move(body));
    } else {
      corpus[mutator.below(corpus.size())] = std::move(body);
    }
  }

  // The run is only worth something if the mutations reach every outcome often.
  EXPECT_GT(envelopes, kIterations / 40);
  // At 20000 iterations this and the envelope check ask for more than 500 each, and the next line
  // for more than 4000 refusals.
  EXPECT_GT(controls, kIterations / 40);
  EXPECT_GT(invalid, kIterations / 5);
  // Every envelope kind has to decode at least once, so a kind added to the enum probably needs a
  // seed body of its own.
  EXPECT_EQ(envelopeKinds.size(), EnumCases<RemoteClientEnvelope::Kind>::names.size());
  EXPECT_GE(controlKinds.size(), 9u);
}

}  // namespace
}  // namespace quillmere
