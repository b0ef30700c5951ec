#include "base/Json.h"

#include "base/Base64.h"

namespace quillmere {

namespace json_detail {

bool readInteger(const Json& value, long double low, long double high, long double& out) {
  long double number = 0;
  if (value.is_number_unsigned()) {
    number = static_cast<long double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    number = static_cast<long double>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    double d = value.get<double>();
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

}  // namespace json_detail

bool JsonValue<std::string>::read(const Json& value, std::string& out, std::string& error) {
  if (!value.is_string()) {
    error = "expected text";
    return false;
  }
  out = value.get_ref<const std::string&>();
  return true;
}

bool JsonValue<bool>::read(const Json& value, bool& out, std::string& error) {
  if (!value.is_boolean()) {
    error = "expected true or false";
    return false;
  }
  out = value.get<bool>();
  return true;
}

bool JsonValue<double>::read(const Json& value, double& out, std::string& error) {
  if (!value.is_number()) {
    error = "expected a number";
    return false;
  }
  double d = value.get<double>();
  if (!std::isfinite(d)) {
    error = "expected a finite number";
    return false;
  }
  out = d;
  return true;
}

bool JsonValue<Bytes>::read(const Json& value, Bytes& out, std::string& error) {
  if (!value.is_string()) {
    error = "expected base64 text";
    return false;
  }
  auto decoded = base64Decode(value.get_ref<const std::string&>());
  if (!decoded) {
    error = "invalid base64";
    return false;
  }
  out = std::move(*decoded);
  return true;
}

Json JsonValue<Bytes>::write(const Bytes& value) { return base64Encode(value); }

bool JsonValue<Rect>::read(const Json& value, Rect& out, std::string& error) {
  auto pair = [&](const Json& p, double& a, double& b) {
    return p.is_array() && p.size() == 2 && JsonValue<double>::read(p[0], a, error) &&
           JsonValue<double>::read(p[1], b, error);
  };
  Rect r;
  if (!value.is_array() || value.size() != 2 || !pair(value[0], r.x, r.y) || !pair(value[1], r.width, r.height)) {
    error = "expected [[x, y], [width, height]]";
    return false;
  }
  out = r;
  return true;
}

Json JsonValue<Rect>::write(const Rect& value) {
  return Json::array({Json::array({JsonValue<double>::write(value.x), JsonValue<double>::write(value.y)}),
                      Json::array({JsonValue<double>::write(value.width), JsonValue<double>::write(value.height)})});
}

ObjectReader::ObjectReader(const Json& value, std::string_view typeName) : typeName_(typeName) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    error_ = typeName_ + ": expected an object";
  }
}

const Json* ObjectReader::find(std::string_view key) const {
  if (!object_) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

void ObjectReader::fail(std::string message) {
  if (!error_) error_ = typeName_ + ": " + message;
}

void ObjectReader::failMember(std::string_view key, std::string_view why) {
  if (!error_) error_ = typeName_ + "." + std::string(key) + ": " + std::string(why);
}

std::optional<Date> ObjectReader::readDate(const Json& value, DateForm form, std::string& error) {
  if (form == DateForm::iso8601) {
    if (!value.is_string()) {
      error = "expected an ISO-8601 date";
      return std::nullopt;
    }
    auto date = parseISO8601(value.get_ref<const std::string&>());
    if (!date) error = "invalid ISO-8601 date";
    return date;
  }
  double seconds = 0;
  if (!JsonValue<double>::read(value, seconds, error)) return std::nullopt;
  return Date::fromReferenceSeconds(seconds);
}

Date ObjectReader::requiredDate(std::string_view key, DateForm form) {
  const Json* member = find(key);
  if (!member) {
    failMember(key, "missing");
    return {};
  }
  std::string error;
  auto date = readDate(*member, form, error);
  if (!date) {
    failMember(key, error);
    return {};
  }
  return *date;
}

std::optional<Date> ObjectReader::optionalDate(std::string_view key, DateForm form) {
  const Json* member = find(key);
  if (!member) return std::nullopt;
  std::string error;
  auto date = readDate(*member, form, error);
  if (!date) failMember(key, error);
  return date;
}

Json writeDate(Date value, DateForm form) {
  if (form == DateForm::iso8601) {
    auto text = formatISO8601(value);
    if (!text) throw UnwritableDate{};
    return std::move(*text);
  }
  return JsonValue<double>::write(value.referenceSeconds());
}

ObjectWriter& ObjectWriter::setDate(std::string_view key, Date value, DateForm form) {
  object_[std::string(key)] = writeDate(value, form);
  return *this;
}

ObjectWriter& ObjectWriter::setOptionalDate(std::string_view key, const std::optional<Date>& value, DateForm form) {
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

bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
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
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<Json, DecodeError> parseJson(std::string_view text) {
  // The parser takes a NUL byte for the end of the text; JSON never holds a raw one.
  if (text.find('\0') != std::string_view::npos) return fail(DecodeError{"not valid JSON"});
  if (!nestingWithinLimit(text)) return fail(DecodeError{"nesting too deep"});
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(DecodeError{"not valid JSON"});
  return value;
}

std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace quillmere
