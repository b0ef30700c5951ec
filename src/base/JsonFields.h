#pragma once

// A record's JSON members declared once, in one list that both the strict reader and the writer
// walk. The record lists its members in reading order:
//
//   static auto jsonFields() {
//     return std::tuple{jsonField("id", &Record::id), jsonField("title", &Record::title)};
//   }
//
// and fromJson<Record> and toJson (base/Json.h) read and write it through readJsonFields and
// writeJsonFields.
// A plain member is required; a std::optional one is optional (absent and null read as none, and
// none is left out). The first member that fails names the error, as with ObjectReader.

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/Date.h"
#include "base/Json.h"
#include "base/Result.h"

namespace quillmere {

template <class Record, class Member>
struct JsonField {
  std::string_view key;
  Member Record::*member;
};

// Optional on the wire, always written: an absent or null member reads as `fallback`.
template <class Record, class Member>
struct JsonDefaultedField {
  std::string_view key;
  Member Record::*member;
  Member fallback;
};

// A date (Date or std::optional<Date>) in the record's own form.
template <class Record, class Member>
struct JsonDateField {
  std::string_view key;
  Member Record::*member;
  DateForm form;
};

// An optional member also read under an older spelling of its key, when the current one is
// absent; written under the current key only.
template <class Record, class Member>
struct JsonAliasedField {
  std::string_view key;
  std::string_view oldKey;
  std::optional<Member> Record::*member;
};

template <class Record, class Member>
constexpr JsonField<Record, Member> jsonField(std::string_view key, Member Record::*member) {
  return {key, member};
}

template <class Record, class Member>
JsonDefaultedField<Record, Member> jsonField(std::string_view key, Member Record::*member,
                                             std::type_identity_t<Member> fallback) {
  return {key, member, std::move(fallback)};
}

template <class Record, class Member>
constexpr JsonDateField<Record, Member> jsonDateField(std::string_view key, Member Record::*member, DateForm form) {
  return {key, member, form};
}

template <class Record, class Member>
constexpr JsonAliasedField<Record, Member> jsonAliasedField(std::string_view key, std::string_view oldKey,
                                                            std::optional<Member> Record::*member) {
  return {key, oldKey, member};
}

namespace json_fields_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Record, class Member>
void read(ObjectReader& r, Record& record, const JsonField<Record, Member>& field) {
  if constexpr (IsOptional<Member>::value) {
    record.*field.member = r.optional<typename Member::value_type>(field.key);
  } else {
    record.*field.member = r.required<Member>(field.key);
  }
}

template <class Record, class Member>
void read(ObjectReader& r, Record& record, const JsonDefaultedField<Record, Member>& field) {
  record.*field.member = r.optional<Member>(field.key).value_or(field.fallback);
}

template <class Record, class Member>
void read(ObjectReader& r, Record& record, const JsonDateField<Record, Member>& field) {
  if constexpr (IsOptional<Member>::value) {
    record.*field.member = r.optionalDate(field.key, field.form);
  } else {
    record.*field.member = r.requiredDate(field.key, field.form);
  }
}

template <class Record, class Member>
void read(ObjectReader& r, Record& record, const JsonAliasedField<Record, Member>& field) {
  record.*field.member = r.has(field.key) ? r.optional<Member>(field.key) : r.optional<Member>(field.oldKey);
}

template <class Record, class Member>
void write(ObjectWriter& w, const Record& record, const JsonField<Record, Member>& field) {
  if constexpr (IsOptional<Member>::value) {
    w.setOptional(field.key, record.*field.member);
  } else {
    w.set(field.key, record.*field.member);
  }
}

template <class Record, class Member>
void write(ObjectWriter& w, const Record& record, const JsonDefaultedField<Record, Member>& field) {
  w.set(field.key, record.*field.member);
}

template <class Record, class Member>
void write(ObjectWriter& w, const Record& record, const JsonDateField<Record, Member>& field) {
  if constexpr (IsOptional<Member>::value) {
    w.setOptionalDate(field.key, record.*field.member, field.form);
  } else {
    w.setDate(field.key, record.*field.member, field.form);
  }
}

template <class Record, class Member>
void write(ObjectWriter& w, const Record& record, const JsonAliasedField<Record, Member>& field) {
  w.setOptional(field.key, record.*field.member);
}

}  // namespace json_fields_detail

// Reads the declared members in order. A record with a rule beyond its members (a member derived
// from another when absent) applies it in `static void afterJsonRead(T&, const ObjectReader&)`.
template <JsonFieldRecord T>
Result<T, DecodeError> readJsonFields(JsonRef json, std::string_view typeName) {
  ObjectReader r(json, typeName);
  T record;
  std::apply([&](const auto&... field) { (json_fields_detail::read(r, record, field), ...); }, T::jsonFields());
  if constexpr (requires { T::afterJsonRead(record, r); }) {
    T::afterJsonRead(record, r);
  }
  return r.finish(std::move(record));
}

template <JsonFieldRecord T>
Json writeJsonFields(const T& record) {
  ObjectWriter w;
  std::apply([&](const auto&... field) { (json_fields_detail::write(w, record, field), ...); }, T::jsonFields());
  return w.build();
}

}  // namespace quillmere
