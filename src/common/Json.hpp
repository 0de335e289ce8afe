#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aislewing {

/// A JSON document could not be read: malformed text, or a value of the wrong kind for the type
/// it was read as. `Path()` says where ("$.route[3].lat"); the message carries both.
class JsonError : public std::runtime_error {
 public:
  explicit JsonError(std::string description, std::string path = {});

  const std::string& Description() const { return description_; }
  const std::string& Path() const { return path_; }

  /// The same failure seen from one level further out: `prefix` goes before the path
  /// (".name" or "[3]").
  JsonError Within(std::string_view prefix) const;

 private:
  std::string description_;
  std::string path_;
};

/// A typed value was read from, or a writer was given, an undefined free JSON value (a free JSON
/// member that was missing from the document it came from). Not a JSON error: it means the code
/// asked for something that is not there.
class JsonUndefinedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

enum class JsonKind : std::uint8_t { Undefined, Null, Bool, Number, String, Array, Object };

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;

/// The members of a JSON object in document order. A document's repeated names are kept as they
/// were read, so a free value writes back what it was given; lookups find the last one, as typed
/// reading does.
class JsonObject {
 public:
  using Members = std::vector<JsonMember>;

  // Defined below JsonMember, which must be complete first.
  JsonObject();
  explicit JsonObject(Members members);
  JsonObject(const JsonObject&);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(const JsonObject&);
  JsonObject& operator=(JsonObject&&) noexcept;
  ~JsonObject();

  std::size_t size() const;
  bool empty() const;
  Members::const_iterator begin() const;
  Members::const_iterator end() const;
  Members::iterator begin();
  Members::iterator end();
  const Members& AllMembers() const { return members_; }

  /// The value of the last member named `name` (exact match), or null.
  const JsonValue* Find(std::string_view name) const;
  JsonValue* Find(std::string_view name);
  /// Replaces the value of the last member named `name`, or appends a member.
  void Set(std::string_view name, JsonValue value);
  /// Appends a member without looking for an earlier one of the same name.
  void Add(std::string name, JsonValue value);
  /// Removes every member named `name`; true when there was one.
  bool Erase(std::string_view name);

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  Members members_;
};

/// The text of a JSON number exactly as it was read or written, so a free value carries it
/// unchanged.
struct JsonNumber {
  std::string Text;
  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

/// A JSON value of any kind, as a tree. A default-constructed value is undefined: neither null
/// nor anything else; it stands for a free JSON member that a document did not give, and it
/// cannot be written.
class JsonValue {
 public:
  // Defined below JsonMember, which must be complete first.
  JsonValue();
  JsonValue(std::nullptr_t);
  JsonValue(bool value);
  JsonValue(JsonNumber number);
  JsonValue(std::string text);
  JsonValue(std::string_view text);
  JsonValue(const char* text);
  JsonValue(JsonArray items);
  JsonValue(JsonObject members);
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  /// A number in the writer's form: the shortest round-trip text; throws JsonWriteError for NaN
  /// or an infinity.
  static JsonValue FromDouble(double value);
  static JsonValue FromInt(std::int64_t value);

  JsonKind Kind() const { return kind_; }
  bool IsUndefined() const { return kind_ == JsonKind::Undefined; }
  bool IsNull() const { return kind_ == JsonKind::Null; }
  bool IsBool() const { return kind_ == JsonKind::Bool; }
  bool IsNumber() const { return kind_ == JsonKind::Number; }
  bool IsString() const { return kind_ == JsonKind::String; }
  bool IsArray() const { return kind_ == JsonKind::Array; }
  bool IsObject() const { return kind_ == JsonKind::Object; }

  // Accessors for a value known to be of that kind; the wrong kind throws JsonError.
  bool AsBool() const { return Expect(JsonKind::Bool).bool_; }
  const std::string& NumberText() const { return Expect(JsonKind::Number).text_; }
  const std::string& AsString() const { return Expect(JsonKind::String).text_; }
  const JsonArray& AsArray() const { return Expect(JsonKind::Array).array_; }
  JsonArray& AsArray() { return const_cast<JsonArray&>(std::as_const(*this).AsArray()); }
  const JsonObject& AsObject() const { return Expect(JsonKind::Object).object_; }
  JsonObject& AsObject() { return const_cast<JsonObject&>(std::as_const(*this).AsObject()); }

  friend bool operator==(const JsonValue& a, const JsonValue& b);
  /// The compact JSON text with the strict escaping; "undefined" for an undefined value.
  friend std::ostream& operator<<(std::ostream& os, const JsonValue& value);

 private:
  const JsonValue& Expect(JsonKind kind) const {
    if (kind_ != kind) ThrowWrongKind(kind, kind_);
    return *this;
  }
  [[noreturn]] static void ThrowWrongKind(JsonKind wanted, JsonKind actual);

  // Plain members rather than a variant: moving and destroying values is the bulk of building
  // a tree, and these inline without a dispatch.
  JsonKind kind_ = JsonKind::Undefined;
  bool bool_ = false;
  std::string text_;  // a string's text or a number's text
  JsonArray array_;
  JsonObject object_;
};

struct JsonMember {
  std::string Name;
  JsonValue Value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// Defined here, where JsonMember is complete, so that they inline.
inline JsonObject::JsonObject() = default;
inline JsonObject::JsonObject(Members members) : members_(std::move(members)) {}
inline JsonObject::JsonObject(const JsonObject&) = default;
inline JsonObject::JsonObject(JsonObject&&) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject&) = default;
inline JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
inline JsonObject::~JsonObject() = default;
inline std::size_t JsonObject::size() const {
  return members_.size();
}
inline bool JsonObject::empty() const {
  return members_.empty();
}
inline JsonObject::Members::const_iterator JsonObject::begin() const {
  return members_.begin();
}
inline JsonObject::Members::const_iterator JsonObject::end() const {
  return members_.end();
}
inline JsonObject::Members::iterator JsonObject::begin() {
  return members_.begin();
}
inline JsonObject::Members::iterator JsonObject::end() {
  return members_.end();
}

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(std::nullptr_t) : kind_(JsonKind::Null) {}
inline JsonValue::JsonValue(bool value) : kind_(JsonKind::Bool), bool_(value) {}
inline JsonValue::JsonValue(JsonNumber number)
    : kind_(JsonKind::Number), text_(std::move(number.Text)) {}
inline JsonValue::JsonValue(std::string text) : kind_(JsonKind::String), text_(std::move(text)) {}
inline JsonValue::JsonValue(std::string_view text) : kind_(JsonKind::String), text_(text) {}
inline JsonValue::JsonValue(const char* text) : kind_(JsonKind::String), text_(text) {}
inline JsonValue::JsonValue(JsonArray items) : kind_(JsonKind::Array), array_(std::move(items)) {}
inline JsonValue::JsonValue(JsonObject members)
    : kind_(JsonKind::Object), object_(std::move(members)) {}
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;

/// The lower-case name of a kind, for messages ("number", "object").
std::string_view JsonKindName(JsonKind kind);

}  // namespace aislewing
