#include "pois/detail/SparqlRowReader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>

#include "common/JsonReader.hpp"
#include "pois/PoiSourceError.hpp"

namespace aislewing::pois::detail {

namespace {

using boost::json::error_code;
using Row = SparqlRowReader::Row;

PoiSourceError Unreadable(const std::string& why) {
  return PoiSourceError(PacedError{PacedErrorKind::Network, 0, "unreadable answer: " + why});
}

// What an open container is to the reader.
enum class Role : std::uint8_t {
  Ignored,
  Root,
  Results,
  Bindings,
  Binding,
  Variable,
};

enum class Kind : std::uint8_t { Object, Array, String, Other };

// Turns the parser's events into rows. A member that repeats replaces what the earlier one gave:
// a later "results" or "bindings" starts the rows again, a later "value" or variable overwrites.
class RowBuilder {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  RowBuilder(std::size_t maxRows, std::size_t maxValues)
      : maxRows_(maxRows), maxValues_(maxValues) {}

  std::vector<Row>& Rows() { return rows_; }
  bool FoundBindings() const { return found_; }
  bool Capped() const { return capped_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    roles_.push_back(Begin(Kind::Array));
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    roles_.pop_back();
    return true;
  }
  bool on_object_begin(error_code&) {
    roles_.push_back(Begin(Kind::Object));
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    const Role closed = roles_.back();
    roles_.pop_back();
    if (closed == Role::Variable) Assign(value_);
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, error_code&) {
    if (Wanted()) part_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, error_code&) {
    const bool wanted = Wanted();
    Begin(Kind::String);
    if (wanted) value_.assign(part_).append(s);
    part_.clear();
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    part_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    std::string_view key = s;
    if (!part_.empty()) key = part_.append(s);
    switch (Top()) {
      case Role::Root:
        hit_ = key == "results";
        break;
      case Role::Results:
        hit_ = key == "bindings";
        break;
      case Role::Binding:
        name_.assign(key);
        break;
      case Role::Variable:
        hit_ = key == "value";
        break;
      default:
        break;
    }
    part_.clear();
    return true;
  }

  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, error_code&) { return Scalar(); }
  bool on_uint64(std::uint64_t, std::string_view, error_code&) { return Scalar(); }
  bool on_double(double, std::string_view, error_code&) { return Scalar(); }
  bool on_bool(bool, error_code&) { return Scalar(); }
  bool on_null(error_code&) { return Scalar(); }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  Role Top() const { return roles_.empty() ? Role::Ignored : roles_.back(); }

  // Whether the string being read is a variable's "value".
  bool Wanted() const { return Top() == Role::Variable && hit_; }

  bool Scalar() {
    Begin(Kind::Other);
    return true;
  }

  // Starts a value at the current place; returns the role it takes when it is a container.
  Role Begin(Kind kind) {
    // Only the document's own value starts with nothing open.
    if (roles_.empty()) return kind == Kind::Object ? Role::Root : Role::Ignored;
    switch (roles_.back()) {
      case Role::Root:
        if (!hit_) return Role::Ignored;
        Restart();
        found_ = false;
        return kind == Kind::Object ? Role::Results : Role::Ignored;
      case Role::Results:
        if (!hit_) return Role::Ignored;
        Restart();
        found_ = kind == Kind::Array;
        return found_ ? Role::Bindings : Role::Ignored;
      case Role::Bindings:
        // Past a cap the rest of the answer is read only to check it is JSON.
        if (rows_.size() >= maxRows_ || values_ >= maxValues_) {
          capped_ = true;
          return Role::Ignored;
        }
        rows_.emplace_back();
        return kind == Kind::Object ? Role::Binding : Role::Ignored;
      case Role::Binding:
        value_.clear();
        if (kind == Kind::Object) return Role::Variable;
        Assign(value_);
        return Role::Ignored;
      case Role::Variable:
        // Anything but a string gives an empty text; a string is taken by on_string.
        if (hit_) value_.clear();
        return Role::Ignored;
      case Role::Ignored:
        return Role::Ignored;
    }
    return Role::Ignored;
  }

  // Sets the current variable of the last row.
  void Assign(const std::string& value) {
    Row& row = rows_.back();
    const auto at = row.lower_bound(name_);
    if (at != row.end() && at->first == name_) {
      at->second = value;
    } else if (values_ >= maxValues_) {
      capped_ = true;
    } else {
      row.emplace_hint(at, name_, value);
      ++values_;
    }
  }

  void Restart() {
    rows_.clear();
    values_ = 0;
    capped_ = false;
  }

  std::size_t maxRows_;
  std::size_t maxValues_;
  std::size_t values_ = 0;
  bool capped_ = false;
  std::vector<Row> rows_;
  std::vector<Role> roles_;
  std::string part_;
  std::string name_;
  std::string value_;
  bool hit_ = false;
  bool found_ = false;
};

}  // namespace

SparqlRowReader::Result SparqlRowReader::ReadCapped(std::string_view body, std::size_t maxRows,
                                                    std::size_t maxValues) {
  // The same rules as every strict read of the bridge.
  boost::json::parse_options options;
  options.max_depth = JsonReader::MaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  boost::json::basic_parser<RowBuilder> parser(options, maxRows, maxValues);
  error_code ec;
  const auto used = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec && used < body.size()) ec = boost::json::error::extra_data;
  if (ec) {
    throw Unreadable("Invalid JSON at byte " + std::to_string(used) + ": " + ec.message() + ".");
  }
  if (!parser.handler().FoundBindings()) throw Unreadable("no results.bindings");
  return Result{std::move(parser.handler().Rows()), parser.handler().Capped()};
}

}  // namespace aislewing::pois::detail
