#pragma once

#include <cstdlib>
#include <iostream>
#include <random>
#include <string_view>

namespace aislewing::test {

/// The seed of a randomised test: AISLEWING_TEST_SEED when it is set, so that a failure can be run
/// again, otherwise a fresh one. Printed on every run, passing or not, under `test`'s name.
inline unsigned TestSeed(std::string_view test) {
  const char* given = std::getenv("AISLEWING_TEST_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                         : std::random_device()();
  std::cout << test << " random seed: " << seed << " (AISLEWING_TEST_SEED repeats it)\n";
  return seed;
}

}  // namespace aislewing::test
