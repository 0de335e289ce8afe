#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace aislewing::host::detail {

/// The body of a request as the server reads it: kept for a route that reads it, within the room
/// taken for it beforehand, or only counted and thrown away for a route that takes none, so that
/// such a body holds no memory at all.
struct RequestBody {
  struct value_type {
    std::string Text;
    /// Thrown away as it comes.
    bool Drop = false;
    /// The most the kept text may grow to: the room taken for it (a declared length is taken
    /// whole at once); 0 for no bound but the parser's body limit.
    std::size_t Room = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (length && !body_.Drop && body_.Room > 0) {
        body_.Text.reserve(std::min<std::uint64_t>(*length, body_.Room));
      }
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      const std::size_t size = boost::asio::buffer_size(buffers);
      if (body_.Drop) return size;
      auto& text = body_.Text;
      // Chunks of unknown number grow the text by doubling, but never past its room.
      if (text.size() + size > text.capacity()) {
        const std::size_t doubled = 2 * text.capacity();
        text.reserve(
            std::max(text.size() + size, body_.Room > 0 ? std::min(body_.Room, doubled) : doubled));
      }
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      return size;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace aislewing::host::detail
