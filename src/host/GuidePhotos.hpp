/*
 * Hands the guide's photo requests, with their stop tokens, to one shared photo service and
 * returns its answers unchanged, keeping no state of its own.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "destination/IGuidePhotos.hpp"
#include "pois/PhotoService.hpp"

namespace aislewing::host {

/// The guide's view of the photo service: each call passes straight on.
class GuidePhotos final : public destination::IGuidePhotos {
 public:
  explicit GuidePhotos(pois::PhotoService& photos) : photos_(photos) {}

  std::vector<std::optional<pois::PhotoRecord>> Choose(
      const std::vector<std::vector<std::string>>& groups, std::stop_token stop) override {
    // Despite the name of the call, the result is a plain vector, complete when this returns.
    return photos_.ChooseAsync(groups, std::move(stop));
  }
  bool Fetch(const pois::PhotoRecord& photo, std::stop_token stop) override {
    return photos_.FetchAsync(photo, std::move(stop));
  }
  bool IsCached(const pois::PhotoRecord& photo) override { return photos_.IsCached(photo); }
  std::optional<std::filesystem::path> CachedFile(const pois::PhotoRecord& photo) override {
    return photos_.CachedFile(photo);
  }

 private:
  // Held by reference, not owned: the service must outlive this adapter.
  pois::PhotoService& photos_;
};

}  // namespace aislewing::host
