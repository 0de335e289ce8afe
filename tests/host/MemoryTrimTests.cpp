#include <gtest/gtest.h>

#include <cstddef>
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

}  // namespace
}  // namespace aislewing::host::detail
