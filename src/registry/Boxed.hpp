#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <ostream>
#include <type_traits>
#include <utility>

#include "common/Json.hpp"
#include "common/JsonBind.hpp"
#include "common/JsonWriter.hpp"
#include "common/RecordPrint.hpp"

namespace aislewing::registry {

template <typename T>
class Boxed;

namespace detail {
template <typename U>
struct IsBoxed : std::false_type {};
template <typename U>
struct IsBoxed<Boxed<U>> : std::true_type {};
}  // namespace detail

/// An optional member of a registry entry, kept on the heap: an absent one costs a pointer where
/// a std::optional holds its whole value's room (40 bytes for a text, hundreds for a fit). Most
/// entries set few of their members, and a registry file of many small entries would otherwise
/// hold kilobytes of empty room per entry. Reads like std::optional (test, `*`, `->`, value_or,
/// comparisons) and converts to one.
template <typename T>
class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed(const std::optional<T>& value) : value_(value ? std::make_unique<T>(*value) : nullptr) {}
  Boxed(std::optional<T>&& value)
      : value_(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}
  template <typename U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Boxed> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
           std::is_constructible_v<T, U&&>) Boxed(U&& value)
      : value_(std::make_unique<T>(std::forward<U>(value))) {}

  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) noexcept {
    value_.reset();
    return *this;
  }

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return value_ != nullptr; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  const T& value() const {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }
  T& value() {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }
  template <typename U>
  T value_or(U&& fallback) const {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename... Args>
  T& emplace(Args&&... args) {
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }
  void reset() noexcept { value_.reset(); }

  /// A copy: bind no reference or pointer to what a conversion gives, it goes with the
  /// statement.
  operator std::optional<T>() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
    return *a.value_ == *b.value_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) { return !a.value_; }
  friend bool operator==(const Boxed& a, const std::optional<T>& b) {
    if (!a.value_ || !b) return !a.value_ && !b;
    return *a.value_ == *b;
  }
  template <typename U>
  requires(!detail::IsBoxed<U>::value && !std::is_same_v<U, std::nullopt_t> &&
           !std::is_same_v<U, std::optional<T>> &&
           requires(const T& t, const U& u) {
             { t == u } -> std::convertible_to<bool>;
           }) friend bool
  operator==(const Boxed& a, const U& b) {
    return a.value_ && *a.value_ == b;
  }

  friend std::ostream& operator<<(std::ostream& os, const Boxed& box) {
    if (box) PrintField(os, *box);
    return os;
  }

 private:
  std::unique_ptr<T> value_;
};

/// Read like the std::optional it stands for: null (or an absent member) gives none.
template <typename T>
void ReadJson(const JsonValue& json, Boxed<T>& out) {
  if (json.IsNull()) {
    out.reset();
    return;
  }
  T value{};
  ReadJsonValue(json, value);
  out = std::move(value);
}

template <typename T>
void WriteJson(JsonWriter& writer, const Boxed<T>& box) {
  if (box) {
    WriteJsonValue(writer, *box);
  } else {
    writer.Null();
  }
}

}  // namespace aislewing::registry
