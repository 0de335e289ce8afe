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

/// The body of a request as the server reads it: kept for a route that reads it, in a text the
/// server has made room for before each read (see HttpSession), or only counted and thrown away
/// for a route that takes none, so that such a body holds no memory at all.
struct RequestBody {
  struct value_type {
    std::string Text;
    /// Thrown away as it comes.
    bool Drop = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      const std::size_t size = boost::asio::buffer_size(buffers);
      if (body_.Drop) return size;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        body_.Text.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      return size;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace aislewing::host::detail
