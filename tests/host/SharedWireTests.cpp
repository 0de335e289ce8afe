#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "host/detail/SharedWire.hpp"

namespace aislewing::host::detail {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

/// The bridge's side of a loopback connection, as a websocket's wire is after its handshake.
struct LoopbackWire {
  net::io_context Io;
  tcp::socket Peer{Io};
  std::unique_ptr<SharedWire> Wire;

  LoopbackWire() {
    tcp::acceptor acceptor(Io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    Peer.connect(acceptor.local_endpoint());
    Wire = std::make_unique<SharedWire>(boost::beast::tcp_stream(acceptor.accept()));
    Wire->OpenFrames();
  }
};

enum class Wait { Close, StrandWrite };

/// Claims the wire's direct send, as a slice holding its sends does, then waits for the wire on
/// the same thread, as its socket's strand run inline would.
void WaitForOwnHeldSend(Wait wait) {
  // Ends the wait that the check is there to prevent, should the check not stop it first.
  ::alarm(20);
  LoopbackWire loopback;
  if (!loopback.Wire->ClaimDirect()) std::abort();
  if (wait == Wait::Close) {
    loopback.Wire->CloseDirect();
  } else {
    loopback.Wire->WriteRaw({net::buffer("x", 1)}, [](boost::beast::error_code) {});
  }
}

TEST(SharedWireDeathTest, AThreadWaitingForADirectSendItHoldsItselfStopsTheDebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds do not check the held sends";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(WaitForOwnHeldSend(Wait::Close),
               "Held sends broken: a thread that closes direct sends waits for a websocket's "
               "direct send that it holds itself");
  EXPECT_DEATH(WaitForOwnHeldSend(Wait::StrandWrite),
               "Held sends broken: a thread that writes from the socket's strand waits");

  // Once the send is settled, the same thread waits for nothing.
  LoopbackWire loopback;
  ASSERT_TRUE(loopback.Wire->ClaimDirect());
  std::size_t written = 0;
  EXPECT_EQ(loopback.Wire->Settle(1, 1, false, written), SharedWire::Direct::Sent);
  bool wrote = false;
  loopback.Wire->WriteRaw({net::buffer("x", 1)}, [&](boost::beast::error_code ec) { wrote = !ec; });
  loopback.Io.run();
  EXPECT_TRUE(wrote);
  loopback.Wire->CloseDirect();
  EXPECT_FALSE(loopback.Wire->ClaimDirect());
#endif
}

TEST(SharedWire, DirectSendsOnceEndedNeverOpenAgainNorDoesALastFrameGoOnAClosedSocket) {
  // The socket closed while its handshake's end was on its way: the handshake's completion then
  // opens the frames, but direct sends stay ended, since the socket's number may be another
  // connection's by now.
  LoopbackWire loopback;
  loopback.Wire->CloseDirect();
  loopback.Wire->OpenFrames();
  EXPECT_FALSE(loopback.Wire->ClaimDirect());
  // A last frame goes out while the socket is open, never once it is closed.
  LoopbackWire open;
  open.Wire->CloseDirect();
  EXPECT_TRUE(open.Wire->SendLast("\x88\x02\x03\xf5"));
  char frame[4] = {};
  EXPECT_EQ(::recv(open.Peer.native_handle(), frame, sizeof frame, MSG_WAITALL), 4);
  EXPECT_EQ(std::string_view(frame, 4), std::string_view("\x88\x02\x03\xf5", 4));
  // Closed, its number goes to the next connection made, and nothing of it reaches that one.
  tcp::acceptor listener(open.Io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const int number = open.Wire->Fd();
  boost::beast::error_code ignored;
  open.Wire->next_layer().socket().close(ignored);
  tcp::socket next(open.Io);
  next.connect(listener.local_endpoint());
  auto nextPeer = listener.accept();
  ASSERT_EQ(next.native_handle(), number);
  EXPECT_FALSE(open.Wire->SendLast("\x88\x02\x03\xf5"));
  EXPECT_EQ(::recv(nextPeer.native_handle(), frame, sizeof frame, MSG_DONTWAIT), -1);
}

}  // namespace
}  // namespace aislewing::host::detail
