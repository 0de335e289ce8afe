#include <gtest/gtest.h>

#include <optional>

#include "api/IpAddress.hpp"
#include "common/ThisPc.hpp"
#include "host/detail/ServerCore.hpp"

namespace aislewing::host::detail {
namespace {

TEST(ServerCore, ThisPcIsItsTwoLoopbackAddressesAloneAsEveryPartAsksIt) {
  struct Case {
    const char* Address;
    bool ThisPc;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"::1", true},        {"::ffff:127.0.0.1", true},
      {"127.0.0.2", false}, {"127.1.0.1", false}, {"::ffff:127.0.0.2", false},
      {"::2", false},       {"10.0.0.1", false},  {"fe80::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    const auto address = api::IpAddress::Parse(c.Address);
    ASSERT_TRUE(address);
    EXPECT_EQ(FromThisPc(address), c.ThisPc);
    // The log's budgets ask it of the address as limits are shared out.
    EXPECT_EQ(IsThisPc(api::ClientKey(*address)), c.ThisPc);
  }
  EXPECT_FALSE(FromThisPc(std::nullopt));
  EXPECT_FALSE(IsThisPc(""));
}

}  // namespace
}  // namespace aislewing::host::detail
