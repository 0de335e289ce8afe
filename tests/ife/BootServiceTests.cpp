/*
 * Checks how BootService picks the boot length from the stored settings and how it counts skips.
 * The length is worked out from the store when asked for, and a value that isn't exactly "off",
 * "short" or "long" falls back to "short". Skip may be called from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "flight/BridgeSettingsStore.hpp"
#include "ife/BootService.hpp"
#include "support/TempDir.hpp"

namespace aislewing::ife {
namespace {

TEST(BootService, LengthIsTheStoredOneOnlyWhenItIsAllowedExactly) {
  struct Case {
    std::optional<std::string> Stored;
    std::string Expected;
  };
  const Case cases[] = {
      {std::nullopt, "short"}, {"off", "off"},    {"short", "short"}, {"long", "long"},
      {"Long", "short"},       {" off", "short"}, {"", "short"},      {"medium", "short"},
  };
  for (const auto& c : cases) {
    flight::BridgeSettings settings;
    settings.BootLength = c.Stored;
    EXPECT_EQ(BootService::LengthFor(settings), c.Expected) << c.Stored.value_or("(none)");
  }
}

TEST(BootService, ReadsTheLengthFromTheStoreEachTime) {
  test::TempDir temp;
  flight::BridgeSettingsStore store(temp.Path());
  BootService boot(store);
  EXPECT_EQ(boot.Length(), "short");
  flight::BridgeSettings settings;
  settings.BootLength = "long";
  store.Save(settings);
  // The same BootService sees the save, so it doesn't hold on to the length it gave before.
  EXPECT_EQ(boot.Length(), "long");
}

TEST(BootService, EverySkipCountsAndRaisesChanged) {
  test::TempDir temp;
  flight::BridgeSettingsStore store(temp.Path());
  BootService boot(store);
  // Atomic because Skip is called on four threads and the handler may run on any of them. Four
  // times 250 calls must give 1,000 in both counts; a lost update would show as fewer.
  std::atomic<int> changes{0};
  boot.Changed().Subscribe([&] { ++changes; });

  constexpr int Threads = 4;
  constexpr int SkipsEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < SkipsEach; ++i) boot.Skip();
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(boot.SkipCount(), Threads * SkipsEach);
  EXPECT_EQ(changes.load(), Threads * SkipsEach);
}

}  // namespace
}  // namespace aislewing::ife
