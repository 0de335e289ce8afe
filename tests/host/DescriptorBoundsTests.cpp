/*
 * Checks, from a table of limits and descriptors already held, how many connections and websockets
 * DescriptorBounds::For allows, first against exact figures and then, where there is room, against
 * the reserves it must leave.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>

#include "host/detail/DescriptorBounds.hpp"

namespace aislewing::host::detail {
namespace {

struct BoundsCase {
  const char* Name;
  std::optional<std::size_t> Limit;
  std::size_t Own;
  // An empty member means no bound: {} bounds neither, {std::nullopt, 16} bounds websockets alone.
  DescriptorBounds Expected;
};

TEST(DescriptorBounds, ShareOutWhatIsFreeNotTheRawLimit) {
  // With 256 and 12 held, 244 are free; 48 kept back leave 196 connections, and 32 of those kept
  // for plain requests leave 164 websockets. With 20,000, a sixteenth of 19,940 is 1,246, which
  // leaves 18,694.
  const BoundsCase cases[] = {
      {"no limit, no bound", std::nullopt, 40, {}},
      {"a small limit: accept until refused, half of what is free for websockets",
       48,
       16,
       {std::nullopt, 16}},
      {"256: files and this PC keep theirs, plain requests a part of the rest",
       256,
       12,
       {196, 164}},
      {"the same with 30 more held by the program: both bounds fall by 30", 256, 42, {166, 134}},
      {"1,024 with 30 more held", 1024, 42, {934, 876}},
      {"a large limit keeps a sixteenth of the connections for plain requests",
       20000,
       12,
       {19940, 18694}},
      {"the program holds nearly all: half of the little left, never past it", 256, 240, {8, 4}},
      {"the program holds more than the limit", 256, 300, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto bounds = DescriptorBounds::For(c.Limit, c.Own);
    EXPECT_EQ(bounds.Connections, c.Expected.Connections);
    EXPECT_EQ(bounds.WebSockets, c.Expected.WebSockets);
    // Adding to Own rather than subtracting it from the limit keeps the unsigned arithmetic from
    // wrapping when 300 are held under 256.
    if (bounds.Connections && *c.Limit >= c.Own + 2 * 48) {
      // Where there is room, the local network's connections leave the program's files and
      // this PC theirs, and its websockets leave plain requests theirs.
      EXPECT_LE(c.Own + *bounds.Connections + DescriptorBounds::Files + DescriptorBounds::ThisPc,
                *c.Limit);
      EXPECT_GE(*bounds.Connections - *bounds.WebSockets, DescriptorBounds::Plain);
    }
  }
}

}  // namespace
}  // namespace aislewing::host::detail
