#pragma once

// The one way outside JSON is read and our JSON is written. nlohmann/json parses and builds;
// everything that turns a JSON value into a typed field goes through the strict readers here,
// because nlohmann's own conversions wrap -1 to 4294967295 and truncate 1.5 to 1.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Bytes.h"
#include "base/ClientJson.h"
#include "base/Date.h"
#include "base/Result.h"
#include "base/SecretString.h"

namespace quillmere {

using Json = nlohmann::json;

// A read-only view of a value of either JSON type: our own (Json) or a client body's (ClientJson).
// The readers below take it, so one record reader serves both; it never copies the value.
class JsonRef {
 public:
  JsonRef(const Json& value) : value_(&value) {}
  JsonRef(const ClientJson& value) : value_(&value) {}

  // Calls `f` with the value as its own type.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit([&](auto* value) -> decltype(auto) { return f(*value); }, value_);
  }

 private:
  std::variant<const Json*, const ClientJson*> value_;
};

// A rectangle in points or pixels; JSON form [[x, y], [width, height]].
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct DecodeError {
  std::string message;
  bool operator==(const DecodeError&) const = default;
};

// Thrown only inside encoding, and caught by encodeJson: a value that cannot be written so that
// it reads back. A non-finite double (nlohmann would silently write null), or a date outside the
// years an ISO-8601 reader takes.
struct UnwritableValue {};
struct NonFiniteNumber : UnwritableValue {};
struct UnwritableDate : UnwritableValue {};

// Enumerations travel as their case names. A record's enumeration declares its names once:
//   template <> struct EnumCases<Kind> { static constexpr std::array names{"a", "b"}; };
// with the enumerators numbered 0, 1, ... in the same order.
template <class E>
struct EnumCases;

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
  EnumCases<E>::names;
};

template <JsonEnum E>
std::string_view caseName(E value) {
  auto index = static_cast<std::size_t>(value);
  return index < EnumCases<E>::names.size() ? std::string_view(EnumCases<E>::names[index]) : std::string_view("?");
}

template <JsonEnum E>
std::optional<E> caseFromName(std::string_view name) {
  const auto& names = EnumCases<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (name == names[i]) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A record whose JSON members are declared once, by `static auto jsonFields()`
// (base/JsonFields.h): fromJson and toJson below read and write it by walking that list. One that
// a client sends says so with `static constexpr bool sentByClients = true`.
template <class T>
concept JsonFieldRecord = requires {
  T::jsonFields();
};

// A record with a JSON form of its own writing, for what a member list cannot say:
// `static Result<T, DecodeError> fromJson(const Json&)` and `Json toJson() const`, and
// `fromJson(JsonRef)` beside them when a client sends it.
template <class T>
concept JsonRecord = JsonFieldRecord<T> || requires(const T& value, const Json& json) {
  { T::fromJson(json) } -> std::same_as<Result<T, DecodeError>>;
  { value.toJson() } -> std::same_as<Json>;
};

// A record that a client sends reads from both JSON types. Only these are read from a ClientJson;
// nothing converts a client tree into a Json, whose strings would be freed without being wiped.
template <class T>
concept ClientJsonRecord = JsonRecord<T> &&(
    requires { requires T::sentByClients; } ||
    requires(JsonRef json) {
      { T::fromJson(json) } -> std::same_as<Result<T, DecodeError>>;
    });

template <JsonFieldRecord T>
Result<T, DecodeError> readJsonFields(JsonRef json, std::string_view typeName);
template <JsonFieldRecord T>
Json writeJsonFields(const T& record);

namespace json_detail {

template <class T>
constexpr std::string_view qualifiedTypeName() {
  const std::string_view signature = __PRETTY_FUNCTION__;
  const auto start = signature.find("T = ") + 4;
  return signature.substr(start, signature.find_first_of(";]", start) - start);
}

template <class T>
struct RecordName {
  static constexpr std::string_view scoped = [] {
    auto name = qualifiedTypeName<T>();
    // GCC and Clang spell the anonymous namespace differently.
    for (std::string_view prefix : {"quillmere::", "{anonymous}::", "(anonymous namespace)::"}) {
      if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    }
    return name;
  }();
  static constexpr std::size_t length = [] {
    std::size_t count = scoped.size();
    for (auto at = scoped.find("::"); at != std::string_view::npos; at = scoped.find("::", at + 2)) --count;
    return count;
  }();
  static constexpr std::array<char, length> text = [] {
    std::array<char, length> out{};
    std::size_t written = 0;
    for (std::size_t i = 0; i < scoped.size(); ++i) {
      if (scoped.substr(i, 2) == "::") {
        out[written++] = '.';
        ++i;
      } else {
        out[written++] = scoped[i];
      }
    }
    return out;
  }();
};

}  // namespace json_detail

// The name a record's decode errors start with: its type without the namespace, a nested type
// after its outer one and a dot ("Store.Entry").
template <class T>
constexpr std::string_view jsonRecordName() {
  return {json_detail::RecordName<T>::text.data(), json_detail::RecordName<T>::length};
}

// A record from our own JSON tree. Only a Json itself: a client's tree would convert into one.
template <JsonRecord T, std::same_as<Json> J>
Result<T, DecodeError> fromJson(const J& json) {
  if constexpr (JsonFieldRecord<T>) {
    return readJsonFields<T>(json, jsonRecordName<T>());
  } else {
    return T::fromJson(json);
  }
}

// A record a client sends, from either JSON type.
template <ClientJsonRecord T>
Result<T, DecodeError> fromJson(JsonRef json) {
  if constexpr (JsonFieldRecord<T>) {
    return readJsonFields<T>(json, jsonRecordName<T>());
  } else {
    return T::fromJson(json);
  }
}

template <JsonRecord T>
Json toJson(const T& record) {
  if constexpr (JsonFieldRecord<T>) {
    return writeJsonFields(record);
  } else {
    return record.toJson();
  }
}

// The JSON types the readers take.
template <class J>
concept JsonType = std::same_as<J, Json> || std::same_as<J, ClientJson>;

namespace json_detail {
template <JsonType J>
bool readInteger(const J& value, long double low, long double high, long double& out);
}

// Reads one JSON value (of either JSON type) as T; false (with a reason) when its type or range
// is wrong.
template <class T>
struct JsonValue;

template <>
struct JsonValue<std::string> {
  template <JsonType J>
  static bool read(const J& value, std::string& out, std::string& error);
  static Json write(const std::string& value) { return value; }
};
// Text that is a secret (a password): read in place into wiped memory, with no other copy.
template <>
struct JsonValue<SecretString> {
  template <JsonType J>
  static bool read(const J& value, SecretString& out, std::string& error);
  static Json write(const SecretString& value) { return std::string(value.reveal()); }
};
template <>
struct JsonValue<bool> {
  template <JsonType J>
  static bool read(const J& value, bool& out, std::string& error);
  static Json write(bool value) { return value; }
};
template <>
struct JsonValue<double> {
  template <JsonType J>
  static bool read(const J& value, double& out, std::string& error);
  static Json write(double value) {
    if (!std::isfinite(value)) throw NonFiniteNumber{};
    return value;
  }
};
template <>
struct JsonValue<Bytes> {
  template <JsonType J>
  static bool read(const J& value, Bytes& out, std::string& error);
  static Json write(const Bytes& value);
};
template <>
struct JsonValue<Rect> {
  template <JsonType J>
  static bool read(const J& value, Rect& out, std::string& error);
  static Json write(const Rect& value);
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct JsonValue<T> {
  template <JsonType J>
  static bool read(const J& value, T& out, std::string& error) {
    long double number = 0;
    if (!json_detail::readInteger(value, static_cast<long double>(std::numeric_limits<T>::min()),
                                  static_cast<long double>(std::numeric_limits<T>::max()), number)) {
      error = "expected an integer from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
              std::to_string(std::numeric_limits<T>::max());
      return false;
    }
    // Exact for every value in range: the JSON number was an integer, or a double equal to one.
    if constexpr (std::is_signed_v<T>) {
      out = value.is_number_integer() ? static_cast<T>(value.template get<std::int64_t>()) : static_cast<T>(number);
    } else {
      out = value.is_number_unsigned() ? static_cast<T>(value.template get<std::uint64_t>()) : static_cast<T>(number);
    }
    return true;
  }
  static Json write(T value) { return value; }
};

template <JsonEnum E>
struct JsonValue<E> {
  template <JsonType J>
  static bool read(const J& value, E& out, std::string& error) {
    if (!value.is_string()) {
      error = "expected a case name";
      return false;
    }
    const auto& text = value.template get_ref<const typename J::string_t&>();
    auto parsed = caseFromName<E>(std::string_view(text.data(), text.size()));
    if (!parsed) {
      error = "unknown case name";
      return false;
    }
    out = *parsed;
    return true;
  }
  static Json write(E value) { return std::string(caseName(value)); }
};

template <JsonRecord T>
struct JsonValue<T> {
  template <JsonType J>
  static bool read(const J& value, T& out, std::string& error) {
    Result<T, DecodeError> result = [&]() -> Result<T, DecodeError> {
      if constexpr (std::is_same_v<J, Json>) {
        return fromJson<T>(value);
      } else if constexpr (ClientJsonRecord<T>) {
        return fromJson<T>(JsonRef(value));
      } else {
        // Only readers of our own records get here, and they never hold a client tree.
        return quillmere::fail(DecodeError{"not a record that clients send"});
      }
    }();
    if (!result) {
      error = result.error().message;
      return false;
    }
    out = std::move(result).value();
    return true;
  }
  static Json write(const T& value) { return toJson(value); }
};

template <class T>
struct JsonValue<std::vector<T>> {
  template <JsonType J>
  static bool read(const J& value, std::vector<T>& out, std::string& error) {
    if (!value.is_array()) {
      error = "expected an array";
      return false;
    }
    std::vector<T> result;
    result.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      T element{};
      if (value[i].is_null() || !JsonValue<T>::read(value[i], element, error)) {
        if (value[i].is_null()) error = "null element";
        error = "[" + std::to_string(i) + "]: " + error;
        return false;
      }
      result.push_back(std::move(element));
    }
    out = std::move(result);
    return true;
  }
  static Json write(const std::vector<T>& value) {
    Json array = Json::array();
    for (const auto& element : value) array.push_back(JsonValue<T>::write(element));
    return array;
  }
};

// Objects keyed by text (for example paired-device id to registration).
template <class T>
struct JsonValue<std::map<std::string, T>> {
  template <JsonType J>
  static bool read(const J& value, std::map<std::string, T>& out, std::string& error) {
    if (!value.is_object()) {
      error = "expected an object";
      return false;
    }
    std::map<std::string, T> result;
    for (const auto& [key, element] : value.items()) {
      T decoded{};
      const std::string name(key.data(), key.size());
      if (element.is_null() || !JsonValue<T>::read(element, decoded, error)) {
        if (element.is_null()) error = "null value";
        error = name + ": " + error;
        return false;
      }
      result.emplace(name, std::move(decoded));
    }
    out = std::move(result);
    return true;
  }
  static Json write(const std::map<std::string, T>& value) {
    Json object = Json::object();
    for (const auto& [key, element] : value) object[key] = JsonValue<T>::write(element);
    return object;
  }
};

// Reads the members of one JSON object, of either JSON type. The first failure sticks, and
// finish() reports that one error for the whole record.
class ObjectReader {
 public:
  ObjectReader(JsonRef value, std::string_view typeName);

  // A required member: present, not null and of the right form.
  template <class T>
  T required(std::string_view key) {
    T out{};
    if (!object_) return out;
    object_->visit([&](const auto& object) {
      const auto* member = findIn(object, key);
      if (!member) {
        failMember(key, "missing");
        return;
      }
      std::string error;
      if (!JsonValue<T>::read(*member, out, error)) failMember(key, error);
    });
    return out;
  }

  // An optional member: absent and null both read as no value.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    std::optional<T> out;
    if (!object_) return out;
    object_->visit([&](const auto& object) {
      const auto* member = findIn(object, key);
      if (!member) return;
      T value{};
      std::string error;
      if (!JsonValue<T>::read(*member, value, error)) {
        failMember(key, error);
        return;
      }
      out = std::move(value);
    });
    return out;
  }

  Date requiredDate(std::string_view key, DateForm form);
  std::optional<Date> optionalDate(std::string_view key, DateForm form);

  // Whether the member is present and not null.
  bool has(std::string_view key) const;
  // The member of a Json object when present and not null, for records with rules of their own;
  // a reader of a client body (ClientJson) has no Json members and finds nothing.
  const Json* find(std::string_view key) const;

  void fail(std::string message);
  bool ok() const { return !error_; }

  template <class T>
  Result<T, DecodeError> finish(T value) {
    if (error_) return quillmere::fail(DecodeError{*error_});
    return value;
  }

 private:
  template <JsonType J>
  static const J* findIn(const J& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void failMember(std::string_view key, std::string_view why);
  std::optional<Date> readDate(std::string_view key, DateForm form);

  std::optional<JsonRef> object_;
  std::string typeName_;
  std::optional<std::string> error_;
};

// Builds one JSON object; optional members without a value are left out.
class ObjectWriter {
 public:
  template <class T>
  ObjectWriter& set(std::string_view key, const T& value) {
    object_[std::string(key)] = JsonValue<T>::write(value);
    return *this;
  }
  template <class T>
  ObjectWriter& setOptional(std::string_view key, const std::optional<T>& value) {
    if (value) set(key, *value);
    return *this;
  }
  ObjectWriter& setDate(std::string_view key, Date value, DateForm form);
  ObjectWriter& setOptionalDate(std::string_view key, const std::optional<Date>& value, DateForm form);
  ObjectWriter& setJson(std::string_view key, Json value);

  Json build() { return std::move(object_); }

 private:
  Json object_ = Json::object();
};

// Throws UnwritableValue for a date that would not read back in `form`.
Json writeDate(Date value, DateForm form);

// Parses outside bytes as JSON; never throws. Refuses invalid UTF-8 and nesting deeper than 64.
Result<Json, DecodeError> parseJson(std::string_view text);
// The same for a client body, into the JSON type that leaves none of its text in freed memory.
Result<ClientJson, DecodeError> parseClientJson(std::string_view text);

// Serialises compactly; invalid UTF-8 in text becomes U+FFFD instead of throwing.
std::string dumpJson(const Json& value);

// Decodes a record from outside bytes; never throws.
template <JsonRecord T>
Result<T, DecodeError> decodeJson(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return quillmere::fail(parsed.error());
  return fromJson<T>(*parsed);
}

// Encodes a record; nothing when it holds a value that cannot be written (such a message is not
// sent).
template <JsonRecord T>
std::optional<std::string> encodeJson(const T& value) {
  try {
    return dumpJson(toJson(value));
  } catch (const UnwritableValue&) {
    return std::nullopt;
  }
}

// The same, for a record's JSON tree (for callers that wrap it further).
template <JsonRecord T>
std::optional<Json> toJsonChecked(const T& value) {
  try {
    return toJson(value);
  } catch (const UnwritableValue&) {
    return std::nullopt;
  }
}

}  // namespace quillmere
