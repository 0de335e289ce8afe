#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "destination/IGuideSource.hpp"

namespace aislewing::host {

/// Stands in for the travel-wiki source while this build has none: every call fails, so guide
/// runs pause and retry and never store an empty guide for a city.
class UnavailableGuideSource final : public destination::IGuideSource {
 public:
  std::optional<std::string> Airport(const std::string&, std::stop_token) override { Fail(); }
  std::map<std::string, destination::ItemLinks> Links(const std::vector<std::string>&, bool,
                                                      std::stop_token) override {
    Fail();
  }
  std::optional<destination::WikiArticle> Article(const std::string&, std::stop_token) override {
    Fail();
  }
  std::map<std::string, std::pair<double, double>> Coordinates(const std::vector<std::string>&,
                                                               std::stop_token) override {
    Fail();
  }
  std::map<std::string, destination::ItemFame> Fame(const std::vector<std::string>&,
                                                    std::stop_token) override {
    Fail();
  }
  std::pair<std::optional<std::string>, std::vector<pois::PoiCandidate>> CountryCandidates(
      const std::string&, bool, double, double, double, std::stop_token) override {
    Fail();
  }

 private:
  [[noreturn]] static void Fail() { throw std::runtime_error("The guide source isn't available"); }
};

}  // namespace aislewing::host
