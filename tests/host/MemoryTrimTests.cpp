#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/detail/MemoryTrim.hpp"

namespace aislewing::host::detail {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

struct Sweep {
  std::size_t InUseMiB;
  std::size_t FreeMiB;
  bool Trims;
};

struct TrimCase {
  const char* Name;
  std::vector<Sweep> Sweeps;
};

TEST(MemoryTrim, TrimsOnlyWhenMemoryInUseHasFallenSinceTheLastTrim) {
  const TrimCase cases[] = {
      {"a fragmented heap at rest keeps its free memory: no trim, however long",
       {{40, 8, false}, {40, 8, false}, {40, 8, false}, {40, 8, false}}},
      {"bodies that went leave memory free once: one trim, then none at rest",
       {{160, 1, false}, {100, 60, true}, {100, 58, false}, {100, 58, false}}},
      {"what falls after the trim is trimmed again",
       {{160, 1, false}, {100, 60, true}, {120, 40, false}, {90, 70, true}, {90, 70, false}}},
      {"a fall within the mark is not worth a trim",
       {{50, 1, false}, {49, 3, false}, {49, 3, false}}},
      {"little free memory: nothing to hand back whatever fell", {{50, 1, false}, {10, 2, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoryTrim trim;
    for (std::size_t i = 0; i < c.Sweeps.size(); ++i) {
      const auto& sweep = c.Sweeps[i];
      EXPECT_EQ(trim.Due(sweep.InUseMiB * MiB, sweep.FreeMiB * MiB), sweep.Trims) << "sweep " << i;
    }
  }
}

/// One sweep as the watchdog sees it cheaply: connections closed so far and open now, the bytes
/// bodies hold.
struct Look {
  std::uint64_t Closed;
  std::size_t Open;
  std::size_t BodyMiB;
  bool Worth;
};

TEST(MemoryTrim, ReadsTheHeapOnlyWhenSomethingClosedOrFellOrGrewMuch) {
  const std::vector<Look> looks = {
      {0, 10, 0, false},                     // at rest from the start
      {0, 10, 0, false},  {5, 5, 0, true},   // connections closed
      {5, 5, 0, false},   {5, 5, 1, false},  // a little more held by bodies: nothing yet to see
      {5, 5, 3, true},  // bodies hold FreeBytes more than at the last reading: the peak is seen
      {5, 5, 3, false},   {5, 5, 2, true},     // bodies fell
      {5, 200, 2, false},                      // some connections opened
      {5, 261, 2, true},                       // many: what they hold is seen before they close
      {5, 261, 2, false}, {5, 261, 2, false},  // at rest again
  };
  MemoryTrim trim;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    EXPECT_EQ(trim.WorthReading(looks[i].Closed, looks[i].Open, looks[i].BodyMiB * MiB),
              looks[i].Worth)
        << "look " << i;
  }
}

TEST(MemoryTrim, IdleConnectionsOpenedAndClosedAgainAndAgainBuyNoTrims) {
  // 300 idle connections open at once and close, every second, on a fragmented heap; a sweep
  // finds them open or closed: each reads the heap, but they hold about 4 kB each, and what they
  // free the next ones take.
  MemoryTrim trim;
  int trims = 0;
  std::uint64_t closed = 0;
  for (int second = 0; second < 30; ++second) {
    const bool open = second % 3 == 0;
    if (!open) closed += 300;
    if (!trim.WorthReading(closed, open ? 300 : 0, 0)) continue;
    const std::size_t inUse = 40 * MiB + (open ? 300 * 4096 : 0);
    if (trim.Due(inUse, 12 * MiB)) ++trims;
  }
  EXPECT_EQ(trims, 0);
  // At rest, nothing is read at all.
  for (int second = 0; second < 10; ++second) EXPECT_FALSE(trim.WorthReading(closed, 0, 0));
}

}  // namespace
}  // namespace aislewing::host::detail
