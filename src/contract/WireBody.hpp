#pragma once

#include <iosfwd>

#include "common/Json.hpp"
#include "common/JsonBind.hpp"

namespace aislewing::contract {

/// The body member of an envelope: a free JSON value. An outbound body is not turned into a tree
/// first; `Of` refers to the typed body, whose own writer emits it straight into the envelope's
/// text, so a message is written in one pass with one escaping (the envelope's).
///
/// A body made by `Of` refers to the caller's record and is valid only while that record lives:
/// build the envelope, write it, and drop it in one expression.
class WireBody {
 public:
  /// Undefined, like a free JSON member missing from its document; cannot be written.
  WireBody() = default;
  explicit WireBody(JsonValue value) : value_(std::move(value)) {}

  template <typename T>
  static WireBody Of(const T& body) {
    WireBody result;
    result.body_ = &body;
    result.write_ = [](JsonWriter& writer, const void* typed) {
      WriteJsonValue(writer, *static_cast<const T*>(typed));
    };
    return result;
  }

  /// The free JSON value; undefined for a body made by `Of`.
  const JsonValue& Value() const { return value_; }

  void Write(JsonWriter& writer) const {
    if (write_ != nullptr) {
      write_(writer, body_);
    } else {
      writer.Value(value_);
    }
  }

  /// Free values by content, typed bodies by identity.
  friend bool operator==(const WireBody& a, const WireBody& b) {
    return a.body_ == b.body_ && a.write_ == b.write_ && a.value_ == b.value_;
  }
  friend std::ostream& operator<<(std::ostream& os, const WireBody& body);

 private:
  JsonValue value_;
  const void* body_ = nullptr;
  void (*write_)(JsonWriter&, const void*) = nullptr;
};

inline void WriteJson(JsonWriter& writer, const WireBody& body) {
  body.Write(writer);
}
inline void ReadJson(const JsonValue& json, WireBody& body) {
  body = WireBody(json);
}

}  // namespace aislewing::contract
