#pragma once

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pois/IPhotoQueue.hpp"
#include "pois/IPhotoSource.hpp"
#include "pois/PhotoService.hpp"
#include "pois/PoiSourceError.hpp"

namespace aislewing::pois::test {

/// A JPEG's first bytes and a little more.
inline std::string Jpeg(std::string tail = "photo") {
  return std::string("\xFF\xD8\xFF\xE0", 4) + tail;
}

// The wording matters: the service's log lines repeat this message, and the tests compare them, as
// in "paused: host answered 503".
inline PoiSourceError Answered(int status) {
  return PoiSourceError(
      PacedError{PacedErrorKind::Answered, status, "host answered " + std::to_string(status)});
}

inline Poi Place(std::string id, std::vector<std::string> images = {},
                 std::optional<std::string> category = std::nullopt) {
  Poi poi;
  poi.Id = std::move(id);
  // Images always points to a list, even an empty one, so a POI without photos has no null pointer
  // here.
  poi.Images = std::make_shared<const std::vector<std::string>>(std::move(images));
  poi.CommonsCategory = std::move(category);
  return poi;
}

/// A usable candidate of `width` x `height` on the file host.
inline PhotoCandidate Candidate(std::string file, std::int32_t width = 1600,
                                std::int32_t height = 1200) {
  PhotoCandidate c;
  c.File = std::move(file);
  c.Width = width;
  c.Height = height;
  c.Mime = "image/jpeg";
  // The path a/ab/ is the same for every file. Expected thumbnail addresses in the tests are built
  // on it, so both have to change together.
  c.Url = std::string(PhotoService::RenditionPrefix) + "a/ab/" + c.File;
  c.SourceUrl = "https://commons.wikimedia.org/wiki/File:" + c.File;
  c.LicenceCode = "cc-by-4.0";
  c.Licence = "CC BY 4.0";
  c.Author = "Author of " + c.File;
  return c;
}

/// The photo queue of the POI service, as set by the test.
class FakePhotoQueue final : public IPhotoQueue {
 public:
  Event<>& Changed() override { return changed_; }
  // Searches the known POIs only. One given solely as coming up next isn't found by its id.
  std::optional<Poi> Find(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    for (const auto& poi : known_) {
      if (poi.Id == id) return poi;
    }
    return std::nullopt;
  }
  std::vector<Poi> Next() const override {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can go through it while the test sets a new list.
    return next_;
  }
  /// `known` are found by id; `next` come up along the route.
  void Set(std::vector<Poi> known, std::vector<Poi> next) {
    {
      // The inner block frees the mutex before Raise. A handler that calls Find or Next straight
      // away would otherwise block on a mutex its own thread holds.
      std::lock_guard lock(mutex_);
      known_ = std::move(known);
      next_ = std::move(next);
    }
    changed_.Raise();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Poi> known_;
  std::vector<Poi> next_;
  Event<> changed_;
};

/// A photo source answering from tables and recording what it was asked.
class FakePhotoSource final : public IPhotoSource {
 public:
  using Download = std::variant<std::string, PoiSourceError>;

  std::map<std::string, PhotoCandidate> InfoAsync(const std::vector<std::string>& names,
                                                  std::stop_token) override {
    std::lock_guard lock(mutex_);
    // Recorded before the failure is thrown, so failed requests count too. The tests on pauses
    // rely on that.
    calls_.push_back("info " + std::to_string(names.size()));
    if (infoFailure_) std::rethrow_exception(infoFailure_);
    std::map<std::string, PhotoCandidate> result;
    for (const auto& name : names) {
      const auto found = info_.find(name);
      // An unknown name is left out of the result and isn't an error.
      if (found != info_.end()) result.insert_or_assign(name, found->second);
    }
    return result;
  }
  std::vector<PhotoCandidate> SearchAsync(const std::string& itemId,
                                          const std::optional<std::string>&,
                                          std::stop_token) override {
    // The category is ignored and the item id alone selects the answer. An id without an entry
    // gives an empty list, which means nothing was found.
    std::lock_guard lock(mutex_);
    calls_.push_back("search " + itemId);
    const auto found = searches_.find(itemId);
    return found == searches_.end() ? std::vector<PhotoCandidate>{} : found->second;
  }
  std::string DownloadAsync(const std::string& address, std::stop_token) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("download " + address);
    const auto found = downloads_.find(address);
    // An address nobody added counts as a dead file, so a test needs no entry to get a 404.
    if (found == downloads_.end()) throw Answered(404);
    // Throws a copy and keeps the stored error, so each retry meets the same failure until
    // AddDownload replaces it.
    if (const auto* error = std::get_if<PoiSourceError>(&found->second)) throw *error;
    return std::get<std::string>(found->second);
  }

  void AddInfo(const PhotoCandidate& candidate) {
    std::lock_guard lock(mutex_);
    info_.insert_or_assign(candidate.File, candidate);
  }
  void AddSearch(const std::string& itemId, std::vector<PhotoCandidate> found) {
    std::lock_guard lock(mutex_);
    searches_.insert_or_assign(itemId, std::move(found));
  }
  void AddDownload(const std::string& address, Download answer) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier answer for the address. A test can so turn a failing download into a
    // working one while the service runs.
    downloads_.insert_or_assign(address, std::move(answer));
  }
  /// Makes every image-information request fail with `failure` (null: answer again).
  void FailInfo(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    // The one exception object is thrown again for each request until another call replaces or
    // clears it.
    infoFailure_ = std::move(failure);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t CountCalls(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // Matches the start of an entry: "info" counts all information requests, "download " with an
    // address counts those for one file.
    for (const auto& call : calls_) count += call.starts_with(prefix) ? 1 : 0;
    return count;
  }

 private:
  // Mutable because Calls and CountCalls are const and still have to lock.
  mutable std::mutex mutex_;
  std::map<std::string, PhotoCandidate> info_;
  std::map<std::string, std::vector<PhotoCandidate>> searches_;
  std::map<std::string, Download> downloads_;
  std::exception_ptr infoFailure_;
  // Requests in order of arrival, written as "info 3" with the number of names, "search Q2" or
  // "download " and the address.
  std::vector<std::string> calls_;
};

}  // namespace aislewing::pois::test
