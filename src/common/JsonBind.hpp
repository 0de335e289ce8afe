#pragma once

// clang-format off
// Typed JSON binding: a record declares its JSON members once, and one generic writer and one
// generic reader walk that list.
//
//   struct SimAircraft {
//     std::optional<std::string> Title;
//     std::optional<std::string> AtcModel;
//     std::int32_t Engines = 0;
//     std::optional<std::string> Path;  // never part of the JSON
//     friend bool operator==(const SimAircraft&, const SimAircraft&) = default;
//   };
//   AISLEWING_JSON_FIELDS(SimAircraft, Title, AtcModel, Engines, (Path, JsonNever))
//
//   std::string text = ToJson(aircraft);
//     // {"title":"A320","atcModel":null,"engines":2}
//   auto back = FromJson<SimAircraft>(text);  // throws JsonError on bad input
//   auto maybe = FromJson<std::optional<SimAircraft>>("null");
//   auto body = FromJsonValue<HelloBody>(envelope.Body);  // from a free JSON value
//
// Documents are bound straight from the parser's events, without building a tree; free JSON
// values are read from their tree by the same rules. ToJson and AppendJson throw
// JsonWriteError for NaN or an infinity and then leave no text behind.
//
// The macro goes in the record's own namespace, after the record. Members are written in the
// order listed; a member's JSON name is its camelCase form (`LVars` -> "lVars", `OfpId` ->
// "ofpId", `URL` -> "url"). A member may be given in parentheses with one option:
//   (Path, JsonNever)          never written; a JSON member of that name is skipped on reading
//   (NewFlight, JsonWhenTrue)  a flag written only when true
//   (Id, "identifier")         a JSON name of its own
// AISLEWING_JSON_FIELDS_KEEP_NAMES is the same with the member names used as they are;
// AISLEWING_JSON_ARRAY_FIELDS writes the record as an array of its members, in order.
//
// Member types: bool, std::int32_t, std::int64_t, double, std::string, DateTimeOffset,
// JsonValue (free JSON; undefined when missing), JsonObject, enums declared with
// AISLEWING_JSON_ENUM, records, and std::optional, std::vector and OrderedMap<std::string, T> of
// these. A special record writes its own form instead: give it free functions
// `void WriteJson(JsonWriter&, const T&)` and `void ReadJson(const JsonValue&, T&)` in its
// namespace (the reader must replace the whole value).
//
// Reading: names match ignoring case; unknown members are skipped; the last of a repeated member
// counts; missing members keep the record's default member values; numbers are also accepted
// from strings holding a number; integers must be integral and in range; flags only true/false;
// null fails for a flag, number or date-time member and gives the default (empty) value for a
// string, array, map or record member, and nothing for an optional.
//
// Enumerations travel by name:
//   AISLEWING_JSON_ENUM(SimSourceKind, (None, "none"), (Mock, "mock"), (Replay, "replay"))
//   AISLEWING_JSON_ENUM(FlightPhase, PowerOff, AtGate, Boarding)  // names as spelled
// EnumName(value) gives the name; ParseEnum<E>(text) reads one, ignoring ASCII case.
// clang-format on

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/DateTimeOffset.hpp"
#include "common/Json.hpp"
#include "common/JsonReader.hpp"
#include "common/JsonWriter.hpp"
#include "common/OrderedMap.hpp"

namespace aislewing {

struct JsonNeverTag {};
struct JsonWhenTrueTag {};
/// Field option: the member is never written and is skipped when reading.
inline constexpr JsonNeverTag JsonNever{};
/// Field option: a flag written only when it is true.
inline constexpr JsonWhenTrueTag JsonWhenTrue{};

namespace detail {

enum class JsonFieldMark : std::uint8_t { Normal, Never, WhenTrue };

template <typename Record, typename Member, JsonFieldMark Mark>
struct JsonField {
  static constexpr JsonFieldMark FieldMark = Mark;
  using MemberType = Member;
  std::string_view Name;
  Member Record::*Pointer;
  std::string_view JsonName;  // empty: derived from Name
};

template <typename Record, typename Member>
constexpr auto MakeJsonField(std::string_view name, Member Record::*pointer) {
  return JsonField<Record, Member, JsonFieldMark::Normal>{name, pointer, {}};
}
template <typename Record, typename Member>
constexpr auto MakeJsonField(std::string_view name, Member Record::*pointer, JsonNeverTag) {
  return JsonField<Record, Member, JsonFieldMark::Never>{name, pointer, {}};
}
template <typename Record, typename Member>
constexpr auto MakeJsonField(std::string_view name, Member Record::*pointer, JsonWhenTrueTag) {
  static_assert(std::is_same_v<Member, bool>, "JsonWhenTrue is for flags");
  return JsonField<Record, Member, JsonFieldMark::WhenTrue>{name, pointer, {}};
}

template <typename Record, typename Member>
constexpr auto MakeJsonField(std::string_view name, Member Record::*pointer,
                             std::string_view jsonName) {
  return JsonField<Record, Member, JsonFieldMark::Normal>{name, pointer, jsonName};
}

template <std::size_t I, typename Field>
struct JsonFieldSlot {
  Field Value;
};
template <typename Indices, typename... Fields>
struct JsonFieldSlots;
template <std::size_t... I, typename... Fields>
struct JsonFieldSlots<std::index_sequence<I...>, Fields...> : JsonFieldSlot<I, Fields>... {
  constexpr explicit JsonFieldSlots(Fields... fields) : JsonFieldSlot<I, Fields>{fields}... {}
};

/// A record's fields, in their declared order. Not a std::tuple: a tuple's constructors weigh
/// every element against every other as they are instantiated, which made up a large part of
/// compiling the records' readers and writers, and a field list needs none of that.
template <typename... Fields>
struct JsonFieldList : JsonFieldSlots<std::index_sequence_for<Fields...>, Fields...> {
  static constexpr std::size_t Count = sizeof...(Fields);
  constexpr explicit JsonFieldList(Fields... fields)
      : JsonFieldSlots<std::index_sequence_for<Fields...>, Fields...>(fields...) {}
};
template <typename... Fields>
JsonFieldList(Fields...) -> JsonFieldList<Fields...>;

/// The field at `I` of a field list.
template <std::size_t I, typename Field>
constexpr const Field& JsonFieldAt(const JsonFieldSlot<I, Field>& slot) {
  return slot.Value;
}
/// The type of the field at `I` of `List`.
template <std::size_t I, typename List>
using JsonFieldType = std::remove_cvref_t<decltype(JsonFieldAt<I>(std::declval<const List&>()))>;

template <typename Function, typename... Fields, std::size_t... I>
constexpr decltype(auto) ApplyJsonFields(Function&& function, const JsonFieldList<Fields...>& list,
                                         std::index_sequence<I...>) {
  return function(JsonFieldAt<I>(list)...);
}
/// Calls `function` with every field of `list`, in order.
template <typename Function, typename... Fields>
constexpr decltype(auto) ApplyJsonFields(Function&& function, const JsonFieldList<Fields...>& list) {
  return ApplyJsonFields(function, list, std::index_sequence_for<Fields...>{});
}

// Non-template helpers (JsonBind.cpp).
std::string JsonCamelName(std::string_view name);
/// JsonNameEquals for a given name longer than the JSON name: only a non-ASCII letter that
/// upper-cases to an ASCII one (U+017F to S) can make them match.
bool JsonNameEqualsUnicode(std::string_view given, std::string_view jsonName);

/// Whether `size` bytes at `a` and `b` are the same, comparing whole words where there are enough.
inline bool JsonSameBytes(const char* a, const char* b, std::size_t size) {
  const auto load = [](const char* bytes, auto word) {
    std::memcpy(&word, bytes, sizeof word);
    return word;
  };
  if (size >= 8) {
    // Eight bytes at a time; the last eight may overlap the ones before.
    for (std::size_t i = 0; i + 8 < size; i += 8) {
      if (load(a + i, std::uint64_t{}) != load(b + i, std::uint64_t{})) return false;
    }
    return load(a + size - 8, std::uint64_t{}) == load(b + size - 8, std::uint64_t{});
  }
  if (size >= 4) {
    return load(a, std::uint32_t{}) == load(b, std::uint32_t{}) &&
           load(a + size - 4, std::uint32_t{}) == load(b + size - 4, std::uint32_t{});
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

/// Ordinal comparison ignoring case (simple upper-case mappings) of a document's member name
/// with a JSON name of ASCII letters and digits.
inline bool JsonNameEquals(std::string_view given, std::string_view jsonName) {
  if (given.size() == jsonName.size()) {
    // Documents mostly spell names as they are written.
    if (JsonSameBytes(given.data(), jsonName.data(), given.size())) return true;
    for (std::size_t i = 0; i < given.size(); ++i) {
      const char a = given[i];
      const char b = jsonName[i];
      if (a == b) continue;
      const char lower = static_cast<char>(a | 0x20);
      if ((a ^ b) != 0x20 || lower < 'a' || lower > 'z') return false;
    }
    return true;
  }
  // Only a non-ASCII letter that upper-cases to an ASCII one can make a longer name match.
  if (given.size() <= jsonName.size()) return false;
  bool ascii = true;
  for (const char c : given) ascii = ascii && (c & 0x80) == 0;
  if (ascii) return false;
  return JsonNameEqualsUnicode(given, jsonName);
}

/// One scalar as both readers see it: a parser event or a tree node.
struct JsonScalar {
  JsonKind Kind;
  std::string_view Text;  // a number's or string's text
  bool Bool = false;
  /// A number that the parser read as an integer within 64 bits, with its value.
  bool IsInteger = false;
  std::int64_t Integer = 0;
};
inline JsonScalar ScalarOf(const JsonValue& json) {
  switch (json.Kind()) {
    case JsonKind::Bool:
      return {JsonKind::Bool, {}, json.AsBool()};
    case JsonKind::Number:
      return {JsonKind::Number, json.NumberText()};
    case JsonKind::String:
      return {JsonKind::String, json.AsString()};
    default:
      return {json.Kind(), {}};
  }
}
JsonValue JsonValueOf(const JsonScalar& scalar);

[[noreturn]] void ThrowJsonKind(std::string_view wanted, JsonKind actual);
bool ReadJsonBool(const JsonScalar& value);
std::int64_t ReadJsonInteger(const JsonScalar& value, std::int64_t min, std::int64_t max,
                             std::string_view wanted);
double ReadJsonDouble(const JsonScalar& value);
DateTimeOffset ReadJsonDateTime(const JsonScalar& value);
bool JsonEnumTextEquals(std::string_view given, std::string_view name);
[[noreturn]] void ThrowJsonEnum();

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<OrderedMap<std::string, T>> : std::true_type {};

template <typename T>
concept JsonRecord = requires {
  AislewingJsonFields(static_cast<const T*>(nullptr));
};
template <typename T>
concept JsonEnum = std::is_enum_v<T> && requires {
  AislewingJsonEnumNames(static_cast<const T*>(nullptr));
};
template <typename T>
concept JsonCustom = requires(JsonWriter& writer, const JsonValue& json, const T& in, T& out) {
  WriteJson(writer, in);
  ReadJson(json, out);
};
template <typename T>
concept JsonScalarType = std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
    std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, DateTimeOffset> || JsonEnum<T>;
template <typename T>
concept JsonKeepsNames = requires {
  AislewingJsonKeepNames(static_cast<const T*>(nullptr));
};
template <typename T>
concept JsonArrayForm = JsonRecord<T> && requires {
  AislewingJsonArrayForm(static_cast<const T*>(nullptr));
};
/// Throws for an array of a record written as one; `atExtra`: with the path of the extra element.
[[noreturn]] void ThrowJsonArraySize(std::size_t count, bool atExtra = false);

}  // namespace detail

/// The name of an enumerator declared with AISLEWING_JSON_ENUM; empty for an undeclared value.
template <typename E>
requires detail::JsonEnum<E> std::string_view EnumName(E value) {
  for (const auto& [candidate, name] : AislewingJsonEnumNames(static_cast<const E*>(nullptr))) {
    if (candidate == value) return name;
  }
  return {};
}

/// The enumerator named `text`, ignoring ASCII case; nothing for an unknown name.
template <typename E>
requires detail::JsonEnum<E> std::optional<E> ParseEnum(std::string_view text) {
  for (const auto& [value, name] : AislewingJsonEnumNames(static_cast<const E*>(nullptr))) {
    if (detail::JsonEnumTextEquals(text, name)) return value;
  }
  return std::nullopt;
}

namespace detail {

template <typename T>
struct JsonRecordInfo {
  static constexpr auto Fields = AislewingJsonFields(static_cast<const T*>(nullptr));
  static constexpr std::size_t Count = std::remove_const_t<decltype(Fields)>::Count;

  struct NameTable {
    std::array<std::string, Count> Names;     // for matching: "lVars"
    std::array<std::string, Count> Prepared;  // for writing: ,"lVars":
  };

  /// The JSON names, worked out once per record type. Looked up for every member read, so the
  /// building stays out of line.
  static const NameTable& Table() {
    static const NameTable table = MakeTable();
    return table;
  }

  [[gnu::noinline]] static NameTable MakeTable() {
    NameTable result;
    std::size_t i = 0;
    ApplyJsonFields(
        [&](const auto&... field) {
          ((result.Names[i++] = !field.JsonName.empty() ? std::string(field.JsonName)
                                : JsonKeepsNames<T>     ? std::string(field.Name)
                                                        : JsonCamelName(field.Name)),
           ...);
        },
        Fields);
    for (std::size_t j = 0; j < Count; ++j) {
      auto& prepared = result.Prepared[j];
      prepared = ",\"";
      JsonWriter::AppendEscaped(prepared, result.Names[j], JsonEscaping::Strict);
      prepared += "\":";
    }
    return result;
  }
  static const std::array<std::string, Count>& Names() { return Table().Names; }
};

template <typename T>
void JsonWriteValue(JsonWriter& writer, const T& value);
template <typename T>
void JsonReadValue(const JsonValue& json, T& out);

template <typename T, typename Field>
void WriteJsonField(JsonWriter& writer, const T& record, const Field& field,
                    const std::string& name) {
  if constexpr (Field::FieldMark == JsonFieldMark::Never) {
    return;
  } else {
    const auto& member = record.*field.Pointer;
    if constexpr (Field::FieldMark == JsonFieldMark::WhenTrue) {
      if (!member) return;
    }
    writer.PreparedName(name);
    JsonWriteValue(writer, member);
  }
}

template <typename T, std::size_t... I>
void WriteJsonRecord(JsonWriter& writer, const T& record, std::index_sequence<I...>) {
  using Info = JsonRecordInfo<T>;
  const auto& names = Info::Table().Prepared;
  writer.StartObject();
  (WriteJsonField(writer, record, JsonFieldAt<I>(Info::Fields), names[I]), ...);
  writer.EndObject();
}

template <typename T>
void WriteJsonArrayRecord(JsonWriter& writer, const T& record) {
  ApplyJsonFields(
      [](const auto&... field) {
        // Read from the field's type: clang does not take a reference parameter in a constant
        // expression.
        static_assert(
            ((std::remove_cvref_t<decltype(field)>::FieldMark == JsonFieldMark::Normal) && ...),
            "a record written as an array takes no field options");
      },
      JsonRecordInfo<T>::Fields);
  writer.StartArray();
  ApplyJsonFields(
      [&](const auto&... field) { (JsonWriteValue(writer, record.*field.Pointer), ...); },
      JsonRecordInfo<T>::Fields);
  writer.EndArray();
}

template <typename T>
void JsonWriteValue(JsonWriter& writer, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    writer.Bool(value);
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    writer.Int(value);
  } else if constexpr (std::is_same_v<T, double>) {
    writer.Double(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    writer.String(value);
  } else if constexpr (std::is_same_v<T, DateTimeOffset>) {
    writer.DateTime(value);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    writer.Value(value);
  } else if constexpr (std::is_same_v<T, JsonObject>) {
    writer.StartObject();
    for (const auto& member : value) {
      writer.Name(member.Name);
      writer.Value(member.Value);
    }
    writer.EndObject();
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      JsonWriteValue(writer, *value);
    } else {
      writer.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    using Item = typename T::value_type;
    writer.StartArray();
    for (const auto& item : value) JsonWriteValue<Item>(writer, item);
    writer.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    writer.StartObject();
    for (const auto& [key, item] : value) {
      writer.Name(key);
      JsonWriteValue(writer, item);
    }
    writer.EndObject();
  } else if constexpr (JsonEnum<T>) {
    writer.String(::aislewing::EnumName(value));
  } else if constexpr (JsonArrayForm<T>) {
    WriteJsonArrayRecord(writer, value);
  } else if constexpr (JsonRecord<T>) {
    WriteJsonRecord(writer, value, std::make_index_sequence<JsonRecordInfo<T>::Count>{});
  } else if constexpr (JsonCustom<T>) {
    WriteJson(writer, value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
}

/// FindJsonField past its hint, kept out of line so that the usual hit stays small.
template <typename T>
[[gnu::noinline]] std::size_t FindJsonFieldByScan(std::string_view name) {
  using Info = JsonRecordInfo<T>;
  const auto& names = Info::Names();
  for (std::size_t i = 0; i < Info::Count; ++i) {
    if (JsonNameEquals(name, names[i])) return i;
  }
  return Info::Count;
}

/// The index of the field that a document's member name matches, or Count. Members usually come
/// in declared order, so the one after the last match is tried first.
template <typename T>
std::size_t FindJsonField(std::string_view name, std::size_t hint) {
  using Info = JsonRecordInfo<T>;
  if (hint < Info::Count && JsonNameEquals(name, Info::Names()[hint])) return hint;
  return FindJsonFieldByScan<T>(name);
}

template <typename T, std::size_t I>
constexpr bool JsonFieldIsRead() {
  using Field = JsonFieldType<I, std::remove_const_t<decltype(JsonRecordInfo<T>::Fields)>>;
  return Field::FieldMark != JsonFieldMark::Never;
}

template <typename T>
void ReadJsonScalar(const JsonScalar& value, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out = ReadJsonBool(value);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    out = static_cast<std::int32_t>(ReadJsonInteger(value, std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max(),
                                                    "a 32-bit integer"));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out = ReadJsonInteger(value, std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max(), "a 64-bit integer");
  } else if constexpr (std::is_same_v<T, double>) {
    out = ReadJsonDouble(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (value.Kind == JsonKind::String) {
      out.assign(value.Text);
    } else if (value.Kind == JsonKind::Null) {
      out.clear();
    } else {
      ThrowJsonKind("string", value.Kind);
    }
  } else if constexpr (std::is_same_v<T, DateTimeOffset>) {
    out = ReadJsonDateTime(value);
  } else {
    static_assert(JsonEnum<T>);
    if (value.Kind != JsonKind::String) ThrowJsonKind("a name string", value.Kind);
    if (auto parsed = ::aislewing::ParseEnum<T>(value.Text)) {
      out = *parsed;
    } else {
      ThrowJsonEnum();
    }
  }
}

// ---- Reading from a tree (free JSON values) ----

template <typename T>
void JsonReadValue(const JsonValue& json, T& out);

template <typename T, std::size_t I>
void ReadJsonField(const JsonValue& json, T& record) {
  JsonReadValue(json, record.*(JsonFieldAt<I>(JsonRecordInfo<T>::Fields).Pointer));
}

template <typename T>
using JsonFieldReader = void (*)(const JsonValue&, T&);

template <typename T, std::size_t... I>
constexpr std::array<JsonFieldReader<T>, sizeof...(I)> MakeJsonFieldReaders(
    std::index_sequence<I...>) {
  // A never-written member gets no reader: its name is skipped like an unknown one.
  return {(JsonFieldIsRead<T, I>() ? &ReadJsonField<T, I> : nullptr)...};
}

template <typename T>
void ReadJsonRecord(const JsonValue& json, T& out) {
  using Info = JsonRecordInfo<T>;
  static constexpr auto readers = MakeJsonFieldReaders<T>(std::make_index_sequence<Info::Count>{});
  out = T{};
  if constexpr (JsonArrayForm<T>) {
    if (!json.IsArray()) ThrowJsonKind("array", json.Kind());
    const auto& items = json.AsArray();
    if (items.size() < Info::Count) ThrowJsonArraySize(Info::Count);
    // One too many fails at the extra element, as when reading a document.
    if (items.size() > Info::Count) ThrowJsonArraySize(Info::Count, true);
    for (std::size_t i = 0; i < Info::Count; ++i) {
      try {
        readers[i](items[i], out);
      } catch (const JsonError& error) {
        throw error.Within("[" + std::to_string(i) + "]");
      }
    }
    return;
  }
  if (json.IsNull()) return;
  if (!json.IsObject()) ThrowJsonKind("object", json.Kind());
  std::size_t next = 0;
  for (const auto& member : json.AsObject()) {
    const auto index = FindJsonField<T>(member.Name, next);
    if (index == Info::Count || readers[index] == nullptr) continue;
    next = index + 1;
    try {
      readers[index](member.Value, out);
    } catch (const JsonError& error) {
      throw error.Within("." + member.Name);
    }
  }
}

template <typename T>
void JsonReadValue(const JsonValue& json, T& out) {
  if constexpr (JsonScalarType<T>) {
    ReadJsonScalar(ScalarOf(json), out);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    out = json;
  } else if constexpr (std::is_same_v<T, JsonObject>) {
    if (json.IsObject()) {
      out = json.AsObject();
    } else if (json.IsNull()) {
      out = JsonObject();
    } else {
      ThrowJsonKind("object", json.Kind());
    }
  } else if constexpr (IsOptional<T>::value) {
    if (json.IsNull()) {
      out.reset();
    } else {
      JsonReadValue(json, out.emplace());
    }
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    if (json.IsNull()) return;
    if (!json.IsArray()) ThrowJsonKind("array", json.Kind());
    const auto& items = json.AsArray();
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      typename T::value_type item{};
      try {
        JsonReadValue(items[i], item);
      } catch (const JsonError& error) {
        throw error.Within("[" + std::to_string(i) + "]");
      }
      out.push_back(std::move(item));
    }
  } else if constexpr (IsStringMap<T>::value) {
    out.clear();
    if (json.IsNull()) return;
    if (!json.IsObject()) ThrowJsonKind("object", json.Kind());
    for (const auto& member : json.AsObject()) {
      auto& entry = out.InsertOrAssignDefault(member.Name);
      try {
        JsonReadValue(member.Value, entry.second);
      } catch (const JsonError& error) {
        throw error.Within("." + member.Name);
      }
    }
  } else if constexpr (JsonRecord<T>) {
    ReadJsonRecord(json, out);
  } else if constexpr (JsonCustom<T>) {
    ReadJson(json, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
}

// ---- Reading straight from parser events (documents) ----
//
// Each value of the document goes to a target: an object and the operations for its type. A
// container that opens pushes a frame that routes its members or elements to their targets, so
// no tree is built. Free JSON values, and the rare types without their own operations (custom
// forms, JsonObject), gather their subtree as a JsonValue and read from it.

class SaxStack;
struct SaxSinkOps;

struct SaxTarget {
  const SaxSinkOps* Ops;
  void* Object;
};

struct SaxSinkOps {
  void (*Scalar)(void* object, const JsonScalar& value);
  void (*ObjectBegin)(void* object, SaxStack& stack);
  void (*ArrayBegin)(void* object, SaxStack& stack);
};

/// An open container. Trivial on purpose: the stack of them is not initialised up front.
struct SaxFrame {
  SaxTarget (*Key)(SaxFrame& frame, std::string_view key);  // object frames
  SaxTarget (*Element)(SaxFrame& frame);                    // array frames
  void* Object;
  std::string_view Name;  // the member being read, for error paths
  std::size_t Index;      // records: the next field to try; arrays: elements so far
  void (*Finish)(const JsonValue& captured, void* target);  // the root of a gathered subtree
  void* FinishTarget;
  void (*End)(const SaxFrame& frame);  // checks a container as it closes
};

class SaxStack {
 public:
  void Push(const SaxFrame& frame) { frames_[depth_++] = frame; }
  /// Starts gathering the container that opens now into `into`; with `finish`, into a scratch
  /// value handed to `finish(value, target)` when the container closes.
  void Capture(bool isObject, JsonValue* into, void (*finish)(const JsonValue&, void*),
               void* target);

 protected:
  SaxStack() = default;

  std::array<SaxFrame, JsonReader::MaxDepth + 1> frames_;
  int depth_ = 0;
  std::vector<std::unique_ptr<JsonValue>> captures_;
};

extern const SaxSinkOps SaxSkipOps;
extern const SaxSinkOps SaxValueOps;

/// Parses `text` and sends its values to `root`; throws JsonError with the path of a bad value.
void BindJson(std::string_view text, JsonReadMode mode, SaxTarget root);

template <typename T>
struct SaxSink;

template <typename T>
inline constexpr SaxSinkOps SaxSinkOpsOf{&SaxSink<T>::Scalar, &SaxSink<T>::ObjectBegin,
                                         &SaxSink<T>::ArrayBegin};
template <typename T>
constexpr const SaxSinkOps* SaxOpsOf() {
  if constexpr (std::is_same_v<T, JsonValue>) {
    return &SaxValueOps;
  } else {
    return &SaxSinkOpsOf<T>;
  }
}

template <typename T>
SaxTarget SaxTargetOf(T& object) {
  return {SaxOpsOf<T>(), &object};
}

struct SaxFieldTarget {
  const SaxSinkOps* Ops;
  void* (*Member)(void* record);
};

template <typename T, std::size_t I>
void* SaxMember(void* record) {
  return &(static_cast<T*>(record)->*(JsonFieldAt<I>(JsonRecordInfo<T>::Fields).Pointer));
}

template <typename T, std::size_t... I>
constexpr std::array<SaxFieldTarget, sizeof...(I)> MakeSaxFieldTargets(std::index_sequence<I...>) {
  using Fields = std::remove_const_t<decltype(JsonRecordInfo<T>::Fields)>;
  return {(JsonFieldIsRead<T, I>()
               ? SaxFieldTarget{SaxOpsOf<typename JsonFieldType<I, Fields>::MemberType>(),
                                &SaxMember<T, I>}
               : SaxFieldTarget{nullptr, nullptr})...};
}

template <typename T>
SaxTarget SaxRecordKey(SaxFrame& frame, std::string_view key) {
  using Info = JsonRecordInfo<T>;
  static const auto targets = MakeSaxFieldTargets<T>(std::make_index_sequence<Info::Count>{});
  const auto index = FindJsonField<T>(key, frame.Index);
  if (index == Info::Count || targets[index].Ops == nullptr) return {&SaxSkipOps, nullptr};
  frame.Index = index + 1;
  frame.Name = Info::Names()[index];
  return {targets[index].Ops, targets[index].Member(frame.Object)};
}

template <typename T>
SaxTarget SaxMapKey(SaxFrame& frame, std::string_view key) {
  auto& entry = static_cast<T*>(frame.Object)->InsertOrAssignDefault(std::string(key));
  frame.Name = entry.first;
  return SaxTargetOf(entry.second);
}

template <typename T>
SaxTarget SaxVectorElement(SaxFrame& frame) {
  auto& items = *static_cast<T*>(frame.Object);
  // Arrays in the wire records are mostly short: one allocation instead of growing from one.
  if (items.capacity() == 0) items.reserve(4);
  ++frame.Index;
  return SaxTargetOf(items.emplace_back());
}

/// The elements of a record written as an array: each goes to the next field.
template <typename T>
SaxTarget SaxArrayFormElement(SaxFrame& frame) {
  using Info = JsonRecordInfo<T>;
  static const auto targets = MakeSaxFieldTargets<T>(std::make_index_sequence<Info::Count>{});
  // One too many fails at the extra element.
  if (frame.Index++ == Info::Count) ThrowJsonArraySize(Info::Count);
  const auto& target = targets[frame.Index - 1];
  return {target.Ops, target.Member(frame.Object)};
}

template <typename T>
void SaxArrayFormEnd(const SaxFrame& frame) {
  if (frame.Index != JsonRecordInfo<T>::Count) ThrowJsonArraySize(JsonRecordInfo<T>::Count);
}

/// The elements of an array of flags: std::vector<bool> hands out no reference to an element, so
/// each one is appended as it is read, from a target that is the vector itself.
SaxTarget SaxFlagElement(SaxFrame& frame);

template <typename T>
void SaxFinishCapture(const JsonValue& captured, void* target) {
  JsonReadValue(captured, *static_cast<T*>(target));
}

template <typename T>
struct SaxSink {
  static constexpr bool Gathers =
      std::is_same_v<T, JsonObject> || (JsonCustom<T> && !JsonRecord<T>);

  static void Scalar(void* object, const JsonScalar& value) {
    auto& out = *static_cast<T*>(object);
    if constexpr (std::is_same_v<T, JsonValue>) {
      SaxValueOps.Scalar(object, value);
    } else if constexpr (JsonScalarType<T>) {
      ReadJsonScalar(value, out);
    } else if constexpr (Gathers) {
      JsonReadValue(JsonValueOf(value), out);
    } else if constexpr (IsOptional<T>::value) {
      if (value.Kind == JsonKind::Null) {
        out.reset();
      } else {
        SaxSink<typename T::value_type>::Scalar(&out.emplace(), value);
      }
    } else if constexpr (IsVector<T>::value) {
      if (value.Kind != JsonKind::Null) ThrowJsonKind("array", value.Kind);
      out.clear();
    } else if constexpr (JsonArrayForm<T>) {
      ThrowJsonKind("array", value.Kind);
    } else if constexpr (IsStringMap<T>::value || JsonRecord<T>) {
      if (value.Kind != JsonKind::Null) ThrowJsonKind("object", value.Kind);
      out = T{};
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this member type");
    }
  }

  static void ObjectBegin(void* object, SaxStack& stack) {
    auto& out = *static_cast<T*>(object);
    if constexpr (std::is_same_v<T, JsonValue>) {
      SaxValueOps.ObjectBegin(object, stack);
    } else if constexpr (JsonScalarType<T>) {
      ReadJsonScalar(JsonScalar{JsonKind::Object, {}}, out);
    } else if constexpr (Gathers) {
      stack.Capture(true, nullptr, &SaxFinishCapture<T>, object);
    } else if constexpr (IsOptional<T>::value) {
      using Item = typename T::value_type;
      if constexpr (JsonRecord<Item>) {
        out.emplace();  // already the fresh record that reading one starts from
        stack.Push({&SaxRecordKey<Item>, nullptr, &*out, {}, 0, nullptr, nullptr, nullptr});
      } else {
        SaxSink<Item>::ObjectBegin(&out.emplace(), stack);
      }
    } else if constexpr (IsVector<T>::value || JsonArrayForm<T>) {
      ThrowJsonKind("array", JsonKind::Object);
    } else if constexpr (IsStringMap<T>::value) {
      out.clear();
      stack.Push({&SaxMapKey<T>, nullptr, object, {}, 0, nullptr, nullptr, nullptr});
    } else {
      out = T{};
      stack.Push({&SaxRecordKey<T>, nullptr, object, {}, 0, nullptr, nullptr, nullptr});
    }
  }

  static void ArrayBegin(void* object, SaxStack& stack) {
    auto& out = *static_cast<T*>(object);
    if constexpr (std::is_same_v<T, JsonValue>) {
      SaxValueOps.ArrayBegin(object, stack);
    } else if constexpr (JsonScalarType<T>) {
      ReadJsonScalar(JsonScalar{JsonKind::Array, {}}, out);
    } else if constexpr (Gathers) {
      stack.Capture(false, nullptr, &SaxFinishCapture<T>, object);
    } else if constexpr (IsOptional<T>::value) {
      SaxSink<typename T::value_type>::ArrayBegin(&out.emplace(), stack);
    } else if constexpr (IsVector<T>::value) {
      out.clear();
      if constexpr (std::is_same_v<T, std::vector<bool>>) {
        stack.Push({nullptr, &SaxFlagElement, object, {}, 0, nullptr, nullptr, nullptr});
      } else {
        stack.Push({nullptr, &SaxVectorElement<T>, object, {}, 0, nullptr, nullptr, nullptr});
      }
    } else if constexpr (JsonArrayForm<T>) {
      out = T{};
      stack.Push({nullptr, &SaxArrayFormElement<T>, object, {}, 0, nullptr, nullptr,
                  &SaxArrayFormEnd<T>});
    } else {
      ThrowJsonKind("object", JsonKind::Array);
    }
  }
};

}  // namespace detail

/// Writes `value` as one JSON value with a caller's writer (for hand-written forms).
template <typename T>
void WriteJsonValue(JsonWriter& writer, const T& value) {
  detail::JsonWriteValue(writer, value);
}

/// Reads `json` into `out`, replacing it whole (for hand-written forms).
template <typename T>
void ReadJsonValue(const JsonValue& json, T& out) {
  detail::JsonReadValue(json, out);
}

/// Appends `value` as JSON to `out`. Throws JsonWriteError (NaN, infinity, too deep) or
/// JsonUndefinedError, and then leaves `out` as it was.
template <typename T>
void AppendJson(std::string& out, const T& value, JsonWriteOptions options = {}) {
  const auto size = out.size();
  try {
    JsonWriter writer(out, options);
    detail::JsonWriteValue(writer, value);
  } catch (...) {
    out.resize(size);
    throw;
  }
}

/// `value` as JSON text; throws as AppendJson does.
template <typename T>
std::string ToJson(const T& value, JsonWriteOptions options = {}) {
  JsonWriter::Scratch scratch;
  AppendJson(scratch.Text(), value, options);
  return scratch.Copy();
}

/// `value` as a free JSON value, numbers keeping their written text.
template <typename T>
JsonValue ToJsonValue(const T& value) {
  return JsonReader::Parse(ToJson(value));
}

/// Reads a document as `T`. Throws JsonError; nothing partial is returned.
template <typename T>
T FromJson(std::string_view text, JsonReadMode mode = JsonReadMode::Strict) {
  T value{};
  detail::BindJson(text, mode, detail::SaxTargetOf(value));
  return value;
}

/// Reads a free JSON value as `T`, as from a document of its own. Throws JsonError, or
/// JsonUndefinedError for an undefined value.
template <typename T>
T FromJsonValue(const JsonValue& json) {
  if (json.IsUndefined()) {
    throw JsonUndefinedError("A missing JSON value cannot be read as a typed value.");
  }
  T value{};
  detail::JsonReadValue(json, value);
  return value;
}

}  // namespace aislewing

// Preprocessor plumbing: a for-each over up to 256 arguments, and a test for a parenthesised one.
#define AISLEWING_PP_CAT(a, b) AISLEWING_PP_CAT_I(a, b)
#define AISLEWING_PP_CAT_I(a, b) a##b
#define AISLEWING_PP_REM(...) __VA_ARGS__
#define AISLEWING_PP_APPLY(macro, args) macro args
#define AISLEWING_PP_CHECK_N(x, n, ...) n
#define AISLEWING_PP_CHECK(...) AISLEWING_PP_CHECK_N(__VA_ARGS__, 0, )
#define AISLEWING_PP_PROBE(x) x, 1,
#define AISLEWING_PP_IS_PAREN_PROBE(...) AISLEWING_PP_PROBE(~)
#define AISLEWING_PP_IS_PAREN(x) AISLEWING_PP_CHECK(AISLEWING_PP_IS_PAREN_PROBE x)
#define AISLEWING_PP_PARENS ()
#define AISLEWING_PP_EXPAND(...) \
  AISLEWING_PP_EXPAND3(          \
      AISLEWING_PP_EXPAND3(AISLEWING_PP_EXPAND3(AISLEWING_PP_EXPAND3(__VA_ARGS__))))
#define AISLEWING_PP_EXPAND3(...) \
  AISLEWING_PP_EXPAND2(           \
      AISLEWING_PP_EXPAND2(AISLEWING_PP_EXPAND2(AISLEWING_PP_EXPAND2(__VA_ARGS__))))
#define AISLEWING_PP_EXPAND2(...) \
  AISLEWING_PP_EXPAND1(           \
      AISLEWING_PP_EXPAND1(AISLEWING_PP_EXPAND1(AISLEWING_PP_EXPAND1(__VA_ARGS__))))
#define AISLEWING_PP_EXPAND1(...) __VA_ARGS__
#define AISLEWING_PP_FOR_EACH(macro, fixed, ...) \
  __VA_OPT__(AISLEWING_PP_EXPAND(AISLEWING_PP_FOR_EACH_STEP(macro, fixed, __VA_ARGS__)))
#define AISLEWING_PP_FOR_EACH_STEP(macro, fixed, first, ...) \
  macro(fixed, first)                                        \
      __VA_OPT__(, AISLEWING_PP_FOR_EACH_AGAIN AISLEWING_PP_PARENS(macro, fixed, __VA_ARGS__))
#define AISLEWING_PP_FOR_EACH_AGAIN() AISLEWING_PP_FOR_EACH_STEP

#define AISLEWING_JSON_DETAIL_FIELD(Type, entry) \
  AISLEWING_PP_CAT(AISLEWING_JSON_DETAIL_FIELD_, AISLEWING_PP_IS_PAREN(entry))(Type, entry)
#define AISLEWING_JSON_DETAIL_FIELD_0(Type, member) \
  ::aislewing::detail::MakeJsonField(#member, &Type::member)
#define AISLEWING_JSON_DETAIL_FIELD_1(Type, entry) \
  AISLEWING_PP_APPLY(AISLEWING_JSON_DETAIL_FIELD_WITH, (Type, AISLEWING_PP_REM entry))
#define AISLEWING_JSON_DETAIL_FIELD_WITH(Type, member, option) \
  ::aislewing::detail::MakeJsonField(#member, &Type::member, option)

/// Declares the JSON members of record `Type`, in writing order (see the top of this file).
#define AISLEWING_JSON_FIELDS(Type, ...)                                                           \
  [[maybe_unused]] constexpr auto AislewingJsonFields(const Type*) {                               \
    return ::aislewing::detail::JsonFieldList(                                                    \
        AISLEWING_PP_FOR_EACH(AISLEWING_JSON_DETAIL_FIELD, Type, __VA_ARGS__));                    \
  }

/// As AISLEWING_JSON_FIELDS, with the member names used unchanged as JSON names.
#define AISLEWING_JSON_FIELDS_KEEP_NAMES(Type, ...)                     \
  AISLEWING_JSON_FIELDS(Type, __VA_ARGS__)                              \
  [[maybe_unused]] constexpr bool AislewingJsonKeepNames(const Type*) { \
    return true;                                                        \
  }

/// As AISLEWING_JSON_FIELDS, for a record written as a JSON array of exactly its members in the
/// listed order (a position as [lon, lat]); null or another count fails on reading.
#define AISLEWING_JSON_ARRAY_FIELDS(Type, ...)                          \
  AISLEWING_JSON_FIELDS(Type, __VA_ARGS__)                              \
  [[maybe_unused]] constexpr bool AislewingJsonArrayForm(const Type*) { \
    return true;                                                        \
  }

#define AISLEWING_JSON_DETAIL_ENUM(Type, entry) \
  AISLEWING_PP_CAT(AISLEWING_JSON_DETAIL_ENUM_, AISLEWING_PP_IS_PAREN(entry))(Type, entry)
#define AISLEWING_JSON_DETAIL_ENUM_0(Type, value) \
  std::pair<Type, std::string_view> {             \
    Type::value, #value                           \
  }
#define AISLEWING_JSON_DETAIL_ENUM_1(Type, entry) \
  AISLEWING_PP_APPLY(AISLEWING_JSON_DETAIL_ENUM_WITH, (Type, AISLEWING_PP_REM entry))
#define AISLEWING_JSON_DETAIL_ENUM_WITH(Type, value, name) \
  std::pair<Type, std::string_view> {                      \
    Type::value, name                                      \
  }

/// Declares the names of enumeration `Type`: `Value` (named as spelled) or `(Value, "name")`.
#define AISLEWING_JSON_ENUM(Type, ...)                                                       \
  [[maybe_unused]] constexpr auto AislewingJsonEnumNames(const Type*) {                      \
    return std::array{AISLEWING_PP_FOR_EACH(AISLEWING_JSON_DETAIL_ENUM, Type, __VA_ARGS__)}; \
  }
