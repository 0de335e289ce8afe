/*
 * Implements the free JSON tree: its errors, the ordered member list of an object, and the
 * comparison and printing of values. Numbers are held as text throughout, so building one from a
 * double or an integer goes through JsonWriter's formatting, and printing hands the tree back to a
 * JsonWriter. Errors start where a value is found unfit and gain their path as callers further out
 * wrap them with Within.
 */
#include "common/Json.hpp"

#include <algorithm>
#include <ostream>

#include "common/JsonWriter.hpp"

namespace aislewing {

namespace {

// The path follows a "$" for the document root: ".route[3].lat" is shown as "$.route[3].lat".
std::string MessageOf(const std::string& description, const std::string& path) {
  if (path.empty()) return description;
  return description + " Path: $" + path + ".";
}

[[noreturn]] void WrongKind(JsonKind wanted, JsonKind actual) {
  throw JsonError("Expected a JSON " + std::string(JsonKindName(wanted)) + " but found " +
                  std::string(JsonKindName(actual)) + ".");
}

}  // namespace

// The base class is initialised first, so the message is built before the description and path are
// moved from.
JsonError::JsonError(std::string description, std::string path)
    : std::runtime_error(MessageOf(description, path)),
      description_(std::move(description)),
      path_(std::move(path)) {}

// Builds the message again from the bare description, so the path appears once however often an
// error is wrapped: "[3]" before ".lat" gives "[3].lat".
JsonError JsonError::Within(std::string_view prefix) const {
  std::string path(prefix);
  path += path_;
  return JsonError(description_, std::move(path));
}

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Undefined:
      return "undefined value";
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return "true or false";
    case JsonKind::Number:
      return "number";
    case JsonKind::String:
      return "string";
    case JsonKind::Array:
      return "array";
    case JsonKind::Object:
      return "object";
  }
  return "value";
}

const JsonValue* JsonObject::Find(std::string_view name) const {
  // Searched from the back so that the last of a repeated name wins.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->Name == name) return &it->Value;
  }
  return nullptr;
}

JsonValue* JsonObject::Find(std::string_view name) {
  return const_cast<JsonValue*>(std::as_const(*this).Find(name));
}

// With repeated names only the last one changes; the earlier ones stay in place.
void JsonObject::Set(std::string_view name, JsonValue value) {
  if (auto* existing = Find(name)) {
    *existing = std::move(value);
  } else {
    members_.push_back(JsonMember{std::string(name), std::move(value)});
  }
}

void JsonObject::Add(std::string name, JsonValue value) {
  members_.push_back(JsonMember{std::move(name), std::move(value)});
}

bool JsonObject::Erase(std::string_view name) {
  auto removed = std::erase_if(members_, [&](const JsonMember& m) { return m.Name == name; });
  return removed > 0;
}

// Order counts, because the member vectors are compared position by position: {"a":1,"b":2}
// differs from {"b":2,"a":1}.
bool operator==(const JsonObject& a, const JsonObject& b) {
  return a.members_ == b.members_;
}

JsonValue JsonValue::FromDouble(double value) {
  char buffer[JsonWriter::MaxDoubleChars];
  // The length returned bounds the text, so the buffer needs no terminator.
  auto length = JsonWriter::FormatDouble(value, buffer);
  return JsonValue(JsonNumber{std::string(buffer, length)});
}

JsonValue JsonValue::FromInt(std::int64_t value) {
  char buffer[JsonWriter::MaxDoubleChars];
  auto length = JsonWriter::FormatInt(value, buffer);
  return JsonValue(JsonNumber{std::string(buffer, length)});
}

void JsonValue::ThrowWrongKind(JsonKind wanted, JsonKind actual) {
  WrongKind(wanted, actual);
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonKind::Undefined:
    case JsonKind::Null:
      return true;
    case JsonKind::Bool:
      return a.bool_ == b.bool_;
    // Numbers compare by their text, so 1 and 1.0 are different values.
    case JsonKind::Number:
    case JsonKind::String:
      return a.text_ == b.text_;
    case JsonKind::Array:
      return a.array_ == b.array_;
    case JsonKind::Object:
      return a.object_ == b.object_;
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, const JsonValue& value) {
  // Handled before the writer is involved, since an undefined value cannot be written.
  if (value.IsUndefined()) return os << "undefined";
  std::string text;
  JsonWriter writer(text);
  writer.Value(value);
  return os << text;
}

}  // namespace aislewing
