/*
 * Converts between JSON and typed values for two tree types, Json and ClientJson. Text is screened
 * for NUL bytes and deep nesting before the parser sees it; ObjectReader then takes members out of
 * the parsed object, and ObjectWriter builds one up. The JsonValue readers set `out` only on
 * success and otherwise explain themselves in `error`. ObjectReader keeps the first failure,
 * prefixed with the type name, and lets later ones pass.
 */
#include "base/Json.h"

#include "base/Base64.h"

namespace quillmere {

namespace {

// Gives both tree types' strings one form without copying. The view points into `value`, so it
// must not outlive it.
template <JsonType J>
std::string_view textOf(const J& value) {
  const auto& text = value.template get_ref<const typename J::string_t&>();
  return {text.data(), text.size()};
}

}  // namespace

namespace json_detail {

// Brings signed, unsigned and floating numbers to one type so that a single range check serves
// them all. Both bounds are allowed: for 0 to 255, 255 passes and 256 does not.
template <JsonType J>
bool readInteger(const J& value, long double low, long double high, long double& out) {
  long double number = 0;
  // Tested first because is_number_integer is true for unsigned values too, and one above the
  // int64 range would come out wrong through get<std::int64_t>.
  if (value.is_number_unsigned()) {
    number = static_cast<long double>(value.template get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    number = static_cast<long double>(value.template get<std::int64_t>());
  } else if (value.is_number_float()) {
    double d = value.template get<double>();
    // An integral double such as 1.0 reads as 1; 1.5 is not an integer.
    if (!std::isfinite(d) || std::trunc(d) != d) return false;
    number = static_cast<long double>(d);
  } else {
    return false;
  }
  if (number < low || number > high) return false;
  out = number;
  return true;
}

// The template's body is visible only here, so each tree type it serves needs its own
// instantiation.
template bool readInteger(const Json&, long double, long double, long double&);
template bool readInteger(const ClientJson&, long double, long double, long double&);

}  // namespace json_detail

template <JsonType J>
bool JsonValue<std::string>::read(const J& value, std::string& out, std::string& error) {
  if (!value.is_string()) {
    error = "expected text";
    return false;
  }
  out = textOf(value);
  return true;
}

template <JsonType J>
bool JsonValue<SecretString>::read(const J& value, SecretString& out, std::string& error) {
  if (!value.is_string()) {
    error = "expected text";
    return false;
  }
  // The view goes straight in, without a temporary std::string that would leave the text behind in
  // freed memory.
  out = SecretString(textOf(value));
  return true;
}

template <JsonType J>
bool JsonValue<bool>::read(const J& value, bool& out, std::string& error) {
  if (!value.is_boolean()) {
    error = "expected true or false";
    return false;
  }
  out = value.template get<bool>();
  return true;
}

template <JsonType J>
bool JsonValue<double>::read(const J& value, double& out, std::string& error) {
  if (!value.is_number()) {
    error = "expected a number";
    return false;
  }
  double d = value.template get<double>();
  // JSON text cannot express infinity or NaN, but a tree built in code can hold them.
  if (!std::isfinite(d)) {
    error = "expected a finite number";
    return false;
  }
  out = d;
  return true;
}

template <JsonType J>
bool JsonValue<Bytes>::read(const J& value, Bytes& out, std::string& error) {
  if (!value.is_string()) {
    error = "expected base64 text";
    return false;
  }
  auto decoded = base64Decode(textOf(value));
  if (!decoded) {
    error = "invalid base64";
    return false;
  }
  out = std::move(*decoded);
  return true;
}

Json JsonValue<Bytes>::write(const Bytes& value) { return base64Encode(value); }

template <JsonType J>
bool JsonValue<Rect>::read(const J& value, Rect& out, std::string& error) {
  // The size is checked before p[0] and p[1] are read, since indexing a const array does no bounds
  // check of its own.
  auto pair = [&](const J& p, double& a, double& b) {
    return p.is_array() && p.size() == 2 && JsonValue<double>::read(p[0], a, error) &&
           JsonValue<double>::read(p[1], b, error);
  };
  // Filled aside, so a value that fails halfway does not leave `out` half changed. [[10, 20],
  // [300, 200]] gives x 10, y 20, width 300 and height 200.
  Rect r;
  if (!value.is_array() || value.size() != 2 || !pair(value[0], r.x, r.y) || !pair(value[1], r.width, r.height)) {
    error = "expected [[x, y], [width, height]]";
    return false;
  }
  out = r;
  return true;
}

// Instantiates the readers defined above for one tree type; a new reader template needs a line
// here, or its users will not link.
#define QUILLMERE_READERS_FOR(J)                                                      \
  template bool JsonValue<std::string>::read(const J&, std::string&, std::string&);   \
  template bool JsonValue<SecretString>::read(const J&, SecretString&, std::string&); \
  template bool JsonValue<bool>::read(const J&, bool&, std::string&);                 \
  template bool JsonValue<double>::read(const J&, double&, std::string&);             \
  template bool JsonValue<Bytes>::read(const J&, Bytes&, std::string&);               \
  template bool JsonValue<Rect>::read(const J&, Rect&, std::string&);
QUILLMERE_READERS_FOR(Json)
QUILLMERE_READERS_FOR(ClientJson)
#undef QUILLMERE_READERS_FOR

Json JsonValue<Rect>::write(const Rect& value) {
  return Json::array({Json::array({JsonValue<double>::write(value.x), JsonValue<double>::write(value.y)}),
                      Json::array({JsonValue<double>::write(value.width), JsonValue<double>::write(value.height)})});
}

// For anything but an object, object_ stays empty and the failure is recorded at once; has, find
// and readDate then give nothing.
ObjectReader::ObjectReader(JsonRef value, std::string_view typeName) : typeName_(typeName) {
  if (value.visit([](const auto& json) { return json.is_object(); })) {
    object_ = value;
  } else {
    error_ = typeName_ + ": expected an object";
  }
}

bool ObjectReader::has(std::string_view key) const {
  return object_ && object_->visit([&](const auto& object) { return findIn(object, key) != nullptr; });
}

// Can only hand out a Json, so over a ClientJson it returns null even for a member that is there.
// Use has to test for presence in either.
const Json* ObjectReader::find(std::string_view key) const {
  if (!object_) return nullptr;
  return object_->visit([&](const auto& object) -> const Json* {
    if constexpr (std::is_same_v<std::decay_t<decltype(object)>, Json>) {
      return findIn(object, key);
    } else {
      return nullptr;
    }
  });
}

void ObjectReader::fail(std::string message) {
  if (!error_) error_ = typeName_ + ": " + message;
}

// For type "Item" and key "start", the text reads "Item.start: missing".
void ObjectReader::failMember(std::string_view key, std::string_view why) {
  if (!error_) error_ = typeName_ + "." + std::string(key) + ": " + std::string(why);
}

// Nothing when the member is absent or null, or (with the failure recorded) unreadable.
std::optional<Date> ObjectReader::readDate(std::string_view key, DateForm form) {
  if (!object_) return std::nullopt;
  return object_->visit([&](const auto& object) -> std::optional<Date> {
    const auto* member = findIn(object, key);
    if (!member) return std::nullopt;
    if (form == DateForm::iso8601) {
      if (!member->is_string()) {
        failMember(key, "expected an ISO-8601 date");
        return std::nullopt;
      }
      auto date = parseISO8601(textOf(*member));
      if (!date) failMember(key, "invalid ISO-8601 date");
      return date;
    }
    double seconds = 0;
    std::string error;
    if (!JsonValue<double>::read(*member, seconds, error)) {
      failMember(key, error);
      return std::nullopt;
    }
    // A stored 0 means 2001-01-01, so it becomes 978307200 seconds since 1970.
    return Date::fromReferenceSeconds(seconds);
  });
}

// On failure this returns 1970-01-01, which looks like a real date; only the recorded failure
// tells them apart.
Date ObjectReader::requiredDate(std::string_view key, DateForm form) {
  if (!has(key)) {
    // Without an object the constructor has already recorded the failure.
    if (object_) failMember(key, "missing");
    return {};
  }
  return readDate(key, form).value_or(Date{});
}

std::optional<Date> ObjectReader::optionalDate(std::string_view key, DateForm form) { return readDate(key, form); }

Json writeDate(Date value, DateForm form) {
  if (form == DateForm::iso8601) {
    auto text = formatISO8601(value);
    // Throws rather than write text that parseISO8601 would refuse, as for a date in the year
    // 10000.
    if (!text) throw UnwritableDate{};
    return std::move(*text);
  }
  return JsonValue<double>::write(value.referenceSeconds());
}

ObjectWriter& ObjectWriter::setDate(std::string_view key, Date value, DateForm form) {
  // The right side is evaluated first, so when writeDate throws, no empty member is left under the
  // key.
  object_[std::string(key)] = writeDate(value, form);
  return *this;
}

ObjectWriter& ObjectWriter::setOptionalDate(std::string_view key, const std::optional<Date>& value, DateForm form) {
  // An empty value writes no member at all, not a null, and an earlier value under the key stays.
  if (value) setDate(key, *value, form);
  return *this;
}

ObjectWriter& ObjectWriter::setJson(std::string_view key, Json value) {
  object_[std::string(key)] = std::move(value);
  return *this;
}

namespace {

// Deep nesting costs recursion when the value is later copied, compared or written;
// no record of ours nests anywhere near this.
constexpr int kMaxDepth = 64;

// Counts brackets in one pass without recursion. It does not check that they match: text with a
// stray closing bracket may pass here, but the parser refuses it.
bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // An escaped character never ends the string: in "a\"[" the inner quote is skipped, so the
      // bracket after it still counts as text.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // 64 levels pass; the 65th bracket opened inside them is refused.
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<DecodeError> refusedBeforeParsing(std::string_view text) {
  // The parser takes a NUL byte for the end of the text; JSON never holds a raw one.
  if (text.find('\0') != std::string_view::npos) return DecodeError{"not valid JSON"};
  if (!nestingWithinLimit(text)) return DecodeError{"nesting too deep"};
  return std::nullopt;
}

}  // namespace

Result<Json, DecodeError> parseJson(std::string_view text) {
  if (auto refused = refusedBeforeParsing(text)) return fail(std::move(*refused));
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, the parser reports bad text as a discarded value, which must not reach
  // the caller as data.
  if (value.is_discarded()) return fail(DecodeError{"not valid JSON"});
  return value;
}

Result<ClientJson, DecodeError> parseClientJson(std::string_view text) {
  if (auto refused = refusedBeforeParsing(text)) return fail(std::move(*refused));
  // Reading through ClientBodyIterator makes the parser's token buffer a vector of ClientByte,
  // whose allocator wipes; plain char pointers would give it an ordinary one.
  ClientJson value = ClientJson::parse(ClientBodyIterator(text.data()), ClientBodyIterator(text.data() + text.size()),
                                       nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(DecodeError{"not valid JSON"});
  return value;
}

// Writes a single line. Bytes that are not valid UTF-8 become the replacement character, where the
// default handler would throw.
std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace quillmere
