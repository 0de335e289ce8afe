#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <utility>

#include "common/JsonBind.hpp"

namespace aislewing {

/// A part of a record held by shared reference: the telemetry sample, the route, the track, the
/// resolution, the names of a place. Records share these parts instead of copying them, and compare
/// them by identity (the same object), so two state bodies built from the same parts are equal
/// while two routes of equal content are not. Written as the part itself, or `null` when there is
/// none.
template <typename T>
class Shared {
 public:
  Shared() = default;
  Shared(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): null is a value of the member
  Shared(std::shared_ptr<const T> part)  // NOLINT(google-explicit-constructor)
      : part_(std::move(part)) {}

  explicit operator bool() const { return part_ != nullptr; }
  const T& operator*() const { return *part_; }
  const T* operator->() const { return part_.get(); }
  const std::shared_ptr<const T>& Ptr() const { return part_; }

  friend bool operator==(const Shared& a, const Shared& b) { return a.part_ == b.part_; }

 private:
  std::shared_ptr<const T> part_;
};

template <typename T>
Shared<T> MakeShared(T value) {
  return Shared<T>(std::make_shared<const T>(std::move(value)));
}

template <typename T>
void WriteJson(JsonWriter& writer, const Shared<T>& part) {
  if (part) {
    WriteJsonValue(writer, *part);
  } else {
    writer.Null();
  }
}

template <typename T>
void ReadJson(const JsonValue& json, Shared<T>& part) {
  if (json.IsNull()) {
    part = nullptr;
    return;
  }
  T value{};
  ReadJsonValue(json, value);
  part = MakeShared(std::move(value));
}

}  // namespace aislewing
