#include "common/JsonReader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <iterator>
#include <vector>

namespace aislewing {

namespace {

using boost::json::error_code;

// Stacks of finished values waiting for their container to close. Each thread keeps its own
// between documents, so reading a document does not grow them again from nothing.
struct Scratch {
  std::vector<JsonValue> Items;
  std::vector<JsonMember> Members;
  std::string Text;

  // Empties the stacks after a document; a stack that a huge document grew is let go.
  void Reset() {
    constexpr std::size_t KeptCapacity = 4096;
    Items.clear();
    Members.clear();
    Text.clear();
    if (Items.capacity() > KeptCapacity) std::vector<JsonValue>().swap(Items);
    if (Members.capacity() > KeptCapacity) std::vector<JsonMember>().swap(Members);
    if (Text.capacity() > KeptCapacity) std::string().swap(Text);
  }
};

// Builds the tree from the parser's events. Finished values wait on a flat stack until their
// container closes, when the parser tells how many it holds; the container then takes exactly
// that many in one move, so no container grows step by step.
class TreeBuilder {
 public:
  explicit TreeBuilder(Scratch& scratch)
      : items_(scratch.Items), members_(scratch.Members), text_(scratch.Text) {}

  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  JsonValue TakeRoot() { return std::move(root_); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    Open(false);
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    JsonArray items(std::make_move_iterator(items_.end() - static_cast<std::ptrdiff_t>(n)),
                    std::make_move_iterator(items_.end()));
    items_.resize(items_.size() - n);
    --depth_;
    Complete(JsonValue(std::move(items)));
    return true;
  }
  bool on_object_begin(error_code&) {
    Open(true);
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    JsonObject::Members members(
        std::make_move_iterator(members_.end() - static_cast<std::ptrdiff_t>(n)),
        std::make_move_iterator(members_.end()));
    members_.resize(members_.size() - n);
    --depth_;
    Complete(JsonValue(JsonObject(std::move(members))));
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, error_code&) {
    text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, error_code&) {
    Complete(JsonValue(TakeText(s)));
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    text_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    members_.push_back(JsonMember{TakeText(s), JsonValue()});
    return true;
  }

  bool on_number_part(std::string_view s, error_code&) {
    text_.append(s);
    return true;
  }
  bool on_int64(std::int64_t, std::string_view s, error_code&) { return Number(s); }
  bool on_uint64(std::uint64_t, std::string_view s, error_code&) { return Number(s); }
  bool on_double(double, std::string_view s, error_code&) { return Number(s); }

  bool on_bool(bool b, error_code&) {
    Complete(JsonValue(b));
    return true;
  }
  bool on_null(error_code&) {
    Complete(JsonValue(nullptr));
    return true;
  }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  void Open(bool isObject) {
    // The parser refuses nesting beyond MaxDepth before this runs, so the bits suffice.
    if (isObject) {
      objects_ |= std::uint64_t{1} << depth_;
    } else {
      objects_ &= ~(std::uint64_t{1} << depth_);
    }
    ++depth_;
  }

  bool Number(std::string_view last) {
    Complete(JsonValue(JsonNumber{TakeText(last)}));
    return true;
  }

  std::string TakeText(std::string_view last) {
    if (text_.empty()) return std::string(last);
    text_.append(last);
    std::string text = text_;
    text_.clear();
    return text;
  }

  void Complete(JsonValue value) {
    if (depth_ == 0) {
      root_ = std::move(value);
    } else if ((objects_ >> (depth_ - 1)) & 1) {
      members_.back().Value = std::move(value);
    } else {
      items_.push_back(std::move(value));
    }
  }

  JsonValue root_;
  std::vector<JsonValue>& items_;
  std::vector<JsonMember>& members_;
  std::string& text_;
  std::uint64_t objects_ = 0;
  int depth_ = 0;
};

}  // namespace

JsonValue JsonReader::Parse(std::string_view text, JsonReadMode mode) {
  boost::json::parse_options options;
  options.max_depth = MaxDepth;
  options.allow_comments = mode == JsonReadMode::Lenient;
  options.allow_trailing_commas = mode == JsonReadMode::Lenient;
  options.allow_invalid_utf8 = false;
  thread_local Scratch scratch;
  struct ResetOnExit {
    Scratch& Stacks;
    ~ResetOnExit() { Stacks.Reset(); }
  } reset{scratch};
  boost::json::basic_parser<TreeBuilder> parser(options, scratch);
  error_code ec;
  auto used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    throw JsonError("Invalid JSON at byte " + std::to_string(used) + ": " + ec.message() + ".");
  }
  return parser.handler().TakeRoot();
}

}  // namespace aislewing
