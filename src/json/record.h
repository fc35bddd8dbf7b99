// Typed records read through field tables.
//
// A record reader is declared, not written out: a table of fields, each a JSON key, the member it
// fills and how present it must be, while the member's type picks the value rule (std::string: a
// JSON string; bool: true or false; int32_t, int64_t: a whole number in range; std::vector: an array read
// element by element; std::optional: null or missing gives no value; Patch: null clears).
//
//   constexpr json::Field<Item> kItemFields[] = {
//       json::field<&Item::id>("id"),
//       json::field<&Item::tags, read_tag>("tags"),  // a list names its element reader
//   };
//   constexpr json::Record<Item> kItem{"Item", kItemFields};
//   Result<Item> item = json::read_record(reader, kItem);
//
// A record is read from an object (keys exact, in any order; unknown keys read for syntax and
// dropped; a known key repeated is "duplicate field `{}`" before its value; after the closing brace
// the first required field not seen, in table order, is "missing field `{}`") or from an array of
// its fields in table order. Each member is read where it stands, so a bad value wins over a field
// missing at the end.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/patch.h"
#include "json/reader.h"

namespace vellumark::json {

// Which shape the record being read has; a Patch member reads null differently in the two.
enum class Form { kObject, kArray };

enum class Presence {
  // The key must be there, with a value of the member's type (null is a wrong type).
  kRequired,
  // Missing or null gives no value (std::optional and Patch members).
  kOptional,
  // Missing keeps the member's default; null is refused. In the array form such fields may be left
  // off at the end.
  kDefaulted,
};

template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  Status (*read)(Reader& reader, R& record, Form form);
};

template <class R>
struct Record {
  // The type's name; errors describe the record as "struct {name}".
  std::string_view name;
  std::span<const Field<R>> fields;
};

// Reads an array whose every element is read by `read_element`; anything but an array is
// "invalid type: {}, expected a sequence". The first element that fails fails the list.
template <class E>
Result<std::vector<E>> read_list(Reader& reader, Result<E> (*read_element)(Reader&)) {
  VM_TRY(reader.begin_array("a sequence"));
  std::vector<E> list;
  while (true) {
    auto more = reader.next_element();
    if (!more.ok()) return std::move(more).error();
    if (!*more) return list;
    auto element = read_element(reader);
    if (!element.ok()) return std::move(element).error();
    list.push_back(std::move(element).value());
  }
}

namespace detail {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Value = T;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsPatch = false;
template <class T>
inline constexpr bool kIsPatch<Patch<T>> = true;
template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;

template <class T, auto ReadElement>
Status read_value(Reader& reader, T& out, Form form) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int32_t> ||
                std::is_same_v<T, int64_t>) {
    auto value = [&] {
      if constexpr (std::is_same_v<T, std::string>) return reader.read_text();
      if constexpr (std::is_same_v<T, bool>) return reader.read_boolean();
      if constexpr (std::is_same_v<T, int32_t>) return reader.read_i32();
      if constexpr (std::is_same_v<T, int64_t>) return reader.read_i64();
    }();
    if (!value.ok()) return std::move(value).error();
    out = std::move(value).value();
    return ok_status();
  } else if constexpr (kIsList<T>) {
    static_assert(!std::is_same_v<decltype(ReadElement), std::nullptr_t>, "a list field names its element reader");
    auto list = read_list(reader, ReadElement);
    if (!list.ok()) return std::move(list).error();
    out = std::move(list).value();
    return ok_status();
  } else if constexpr (kIsOptional<T>) {
    auto is_null = reader.read_null();
    if (!is_null.ok()) return std::move(is_null).error();
    if (*is_null) {
      out.reset();
      return ok_status();
    }
    typename T::value_type value{};
    VM_TRY((read_value<typename T::value_type, ReadElement>(reader, value, form)));
    out = std::move(value);
    return ok_status();
  } else if constexpr (kIsPatch<T>) {
    auto is_null = reader.read_null();
    if (!is_null.ok()) return std::move(is_null).error();
    if (*is_null) {
      // The page's array form has no way to say "clear": its null means not given.
      const bool keeps = form == Form::kArray && reader.context() == Context::kArguments;
      out = keeps ? T::keep() : T::clear();
      return ok_status();
    }
    auto value = reader.read_text();
    if (!value.ok()) return std::move(value).error();
    out = T::set(std::move(value).value());
    return ok_status();
  } else {
    static_assert(sizeof(T) == 0, "no JSON rule for this member type");
  }
}

template <auto Member, auto ReadElement>
Status read_member(Reader& reader, typename MemberOf<decltype(Member)>::Record& record, Form form) {
  return read_value<typename MemberOf<decltype(Member)>::Value, ReadElement>(reader, record.*Member, form);
}

std::string struct_description(std::string_view name);
Error missing_field(const Reader& reader, std::string_view key);
Error duplicate_field(const Reader& reader, std::string_view key);
Error too_few_elements(const Reader& reader, std::size_t count, std::string_view name, std::size_t fields);
// Called with the reader before the first element past the record's fields.
Error too_many_elements(Reader& reader, std::size_t fields);

}  // namespace detail

// A field whose presence follows from its member: optional for std::optional and Patch members,
// required otherwise.
template <auto Member, auto ReadElement = nullptr>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Record> field(std::string_view key) {
  using Value = typename detail::MemberOf<decltype(Member)>::Value;
  constexpr bool kOptional = detail::kIsOptional<Value> || detail::kIsPatch<Value>;
  return {key, kOptional ? Presence::kOptional : Presence::kRequired, &detail::read_member<Member, ReadElement>};
}

// A field that may be missing and then keeps the member's default, but may not be null.
template <auto Member, auto ReadElement = nullptr>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Record> defaulted_field(std::string_view key) {
  return {key, Presence::kDefaulted, &detail::read_member<Member, ReadElement>};
}

// Reads one record at the reader's position, leaving the reader behind it. Any value other than an
// object or an array is "invalid type: {}, expected struct {name}".
template <class R>
Result<R> read_record(Reader& reader, const Record<R>& shape) {
  assert(shape.fields.size() <= 64);
  auto kind = reader.peek();
  if (!kind.ok()) return std::move(kind).error();
  R record{};

  // The kind is known below, so begin_object() and begin_array() never show their expected text.
  if (*kind == Reader::Kind::kObject) {
    VM_TRY(reader.begin_object(shape.name));
    uint64_t seen = 0;
    std::string key;
    while (true) {
      auto more = reader.next_key(key);
      if (!more.ok()) return std::move(more).error();
      if (!*more) break;
      std::size_t index = 0;
      while (index < shape.fields.size() && shape.fields[index].key != key) ++index;
      if (index == shape.fields.size()) {
        VM_TRY(reader.skip_value());
        continue;
      }
      const uint64_t bit = uint64_t{1} << index;
      if ((seen & bit) != 0) return detail::duplicate_field(reader, key);
      seen |= bit;
      VM_TRY(shape.fields[index].read(reader, record, Form::kObject));
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i].presence == Presence::kRequired && (seen & (uint64_t{1} << i)) == 0) {
        return detail::missing_field(reader, shape.fields[i].key);
      }
    }
    return record;
  }

  if (*kind == Reader::Kind::kArray) {
    VM_TRY(reader.begin_array(shape.name));
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      auto more = reader.next_element();
      if (!more.ok()) return std::move(more).error();
      if (!*more) {
        for (std::size_t rest = i; rest < shape.fields.size(); ++rest) {
          if (shape.fields[rest].presence != Presence::kDefaulted) {
            return detail::too_few_elements(reader, i, shape.name, shape.fields.size());
          }
        }
        return record;
      }
      VM_TRY(shape.fields[i].read(reader, record, Form::kArray));
    }
    auto more = reader.next_element();
    if (!more.ok()) return std::move(more).error();
    if (*more) return detail::too_many_elements(reader, shape.fields.size());
    return record;
  }

  return reader.invalid_type(detail::struct_description(shape.name));
}

// Reads a whole text holding one record and nothing after it but white space.
template <class R>
Result<R> read_whole(std::string_view text, const Record<R>& shape) {
  Reader reader(text);
  auto record = read_record(reader, shape);
  if (!record.ok()) return record;
  VM_TRY(reader.finish());
  return record;
}

}  // namespace vellumark::json
