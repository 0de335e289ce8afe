/*
 * Stands in for the guide's outside services with in-memory tables, so tests run without a
 * network. Each fake passes a recorded request through CallLog before it looks up the answer,
 * which lets a test count requests, check their order, and make a chosen one fail or block.
 * Requests can arrive on another thread than the test's, so one mutex per fake guards the recorded
 * calls, the hook and the lookups. The public tables are plain fields that tests write without
 * that mutex, so change them only while no request can be reading them.
 */
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "destination/IGuidePhotos.hpp"
#include "destination/IGuideSource.hpp"
#include "pois/IPoiSource.hpp"
#include "pois/PoiSourceError.hpp"

namespace aislewing::destination::test {

/// A failure of an outside service, as the sources report it.
inline pois::PoiSourceError Failed(const std::string& message = "service unreachable") {
  return pois::PoiSourceError(pois::PacedError{pois::PacedErrorKind::Network, 0, message});
}

// {"Q1", "Q9"} gives "Q1,Q9". The comma depends on the text so far, not on the position: {"", "a"}
// gives "a", while {"a", ""} gives "a,".
inline std::string Joined(const std::vector<std::string>& values) {
  std::string text;
  for (const auto& value : values) text += (text.empty() ? "" : ",") + value;
  return text;
}

/// Records every call as one line ("Article Frankfurt", "Links Q1,Q9 labels"); the hook set by
/// SetBefore runs first with that line and may throw or block, so a test fails or holds any one
/// request. A call whose token is cancelled fails.
class CallLog {
 public:
  using Hook = std::function<void(const std::string& call, std::stop_token stop)>;

  // An empty hook removes the current one. A request that has already copied the old hook still
  // runs it.
  void SetBefore(Hook hook) {
    std::lock_guard lock(mutex_);
    before_ = std::move(hook);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Matches by prefix, so "Article" counts the requests for every title, and "Links Q1" would
  // count "Links Q11" too. It works on the copy from Calls, so the mutex is not held while
  // counting.
  std::size_t Count(const std::string& prefix) const {
    std::size_t count = 0;
    for (const auto& call : Calls()) count += call.starts_with(prefix) ? 1 : 0;
    return count;
  }

 protected:
  // The call is stored before the hook runs, so a request that throws or blocks is already visible
  // to Calls and Count. The hook is copied and run outside the lock; if it blocked while holding
  // the mutex, the test could not read the calls or replace the hook.
  void Record(const std::string& call, std::stop_token stop) {
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      hook = before_;
    }
    // The token is checked only after the hook returns, so a request that was held and then
    // cancelled ends as a failure and never delivers an answer.
    if (hook) hook(call, stop);
    // As the real sources do: a cancelled request fails.
    if (stop.stop_requested()) {
      throw pois::PoiSourceError(pois::PacedError{pois::PacedErrorKind::Cancelled, 0, "cancelled"});
    }
  }
  // Mutable so that const readers can lock it, and protected so that the derived fakes can guard
  // their lookups with it. It is not recursive: call Record and Find without holding it.
  mutable std::mutex mutex_;

 private:
  Hook before_;
  std::vector<std::string> calls_;
};

/// Answers from tables keyed by the arguments; what a table lacks is absent.
class FakeGuideSource final : public IGuideSource, public CallLog {
 public:
  std::map<std::string, std::string> Airports;
  std::map<std::string, ItemLinks> LinkTable;
  std::map<std::string, WikiArticle> Articles;
  std::map<std::string, std::pair<double, double>> Points;
  std::map<std::string, ItemFame> FameTable;
  std::optional<std::string> Region;
  std::vector<pois::PoiCandidate> Candidates;

  std::optional<std::string> Airport(const std::string& icao, std::stop_token stop) override {
    Record("Airport " + icao, stop);
    return Find(Airports, icao);
  }
  std::map<std::string, ItemLinks> Links(const std::vector<std::string>& ids, bool withLabels,
                                         std::stop_token stop) override {
    Record("Links " + Joined(ids) + (withLabels ? " labels" : ""), stop);
    std::map<std::string, ItemLinks> answer;
    for (const auto& id : ids) {
      if (auto links = Find(LinkTable, id)) {
        // Find returned a copy, so clearing the labels here leaves the table intact for a later
        // call that asks for them.
        if (!withLabels) links->Labels.clear();
        answer.emplace(id, *links);
      }
    }
    return answer;
  }
  std::optional<WikiArticle> Article(const std::string& title, std::stop_token stop) override {
    Record("Article " + title, stop);
    return Find(Articles, title);
  }
  std::map<std::string, std::pair<double, double>> Coordinates(
      const std::vector<std::string>& titles, std::stop_token stop) override {
    Record("Coordinates " + Joined(titles), stop);
    std::map<std::string, std::pair<double, double>> answer;
    for (const auto& title : titles) {
      if (auto point = Find(Points, title)) answer.emplace(title, *point);
    }
    return answer;
  }
  std::map<std::string, ItemFame> Fame(const std::vector<std::string>& ids,
                                       std::stop_token stop) override {
    Record("Fame " + Joined(ids), stop);
    std::map<std::string, ItemFame> answer;
    for (const auto& id : ids) {
      if (auto fame = Find(FameTable, id)) answer.emplace(id, *fame);
    }
    return answer;
  }
  std::pair<std::optional<std::string>, std::vector<pois::PoiCandidate>> CountryCandidates(
      const std::string& cityId, bool byRegion, double, double, double km,
      std::stop_token stop) override {
    // Gives lines such as "Country Q1 region 150". The distance is cut to whole kilometres, so
    // 149.9 shows as 149.
    Record("Country " + cityId + (byRegion ? " region" : " country") + " " +
               std::to_string(static_cast<int>(km)),
           stop);
    // The answer is the same for every city, point and distance; only the recorded line shows what
    // was asked.
    std::lock_guard lock(mutex_);
    return {Region, Candidates};
  }

 private:
  // Returns a copy because the lock ends with this call. It takes the mutex itself, so list
  // requests lock once per key rather than around their loop.
  template <typename Map>
  std::optional<typename Map::mapped_type> Find(const Map& map, const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
  }
};

/// Intro texts by "language/title"; the place calls are not used by the guide.
class FakePoiSource final : public pois::IPoiSource, public CallLog {
 public:
  std::map<std::string, std::string> Texts;

  std::vector<pois::PoiCandidate> Candidates(const std::vector<sim::LatLon>&, double,
                                             std::stop_token) override {
    return {};
  }
  std::vector<pois::Poi> Details(const std::vector<pois::PoiCandidate>&, std::stop_token) override {
    return {};
  }
  std::optional<pois::Poi> PlaceServed(const std::string&, std::stop_token) override {
    return std::nullopt;
  }
  std::map<std::string, std::string> Extracts(const std::string& language,
                                              const std::vector<std::string>& titles,
                                              std::stop_token stop) override {
    Record("Extracts " + language + " " + Joined(titles), stop);
    std::lock_guard lock(mutex_);
    std::map<std::string, std::string> answer;
    for (const auto& title : titles) {
      // Keys join language and title: "de" and "Burg" look up "de/Burg". A title without a text is
      // left out of the answer.
      const auto found = Texts.find(language + "/" + title);
      if (found != Texts.end()) answer.emplace(title, found->second);
    }
    return answer;
  }
};

/// Chooses the first file of each list that `Offered` holds; downloads mark a file cached.
class FakeGuidePhotos final : public IGuidePhotos, public CallLog {
 public:
  // This static function hides CallLog::Record inside the class, so the methods below must write
  // CallLog::Record to log a call.
  static pois::PhotoRecord Record(const std::string& file) {
    return pois::PhotoRecord{file,        "https://files.test/" + file,       1000, 700, "Ann",
                             "CC BY 4.0", "https://commons.test/File:" + file};
  }

  void Offer(const std::string& file) {
    std::lock_guard lock(mutex_);
    offered_.emplace(file, Record(file));
  }
  /// Its download finds the file gone: not cached afterwards.
  void MarkDead(const std::string& file) {
    std::lock_guard lock(mutex_);
    dead_.emplace(file, true);
  }
  // The path is only a recognisable name, such as "/photos/Tower.jpg" for Tower.jpg; no file is
  // created.
  void MarkCached(const std::string& file) {
    std::lock_guard lock(mutex_);
    cached_[file] = "/photos/" + file;
  }

  std::vector<std::optional<pois::PhotoRecord>> Choose(
      const std::vector<std::vector<std::string>>& groups, std::stop_token stop) override {
    std::vector<std::string> lists;
    // Borders between groups are lost in the log: {{"A", "B"}, {"C"}} is recorded as "Choose
    // A,B,C".
    for (const auto& group : groups) lists.push_back(Joined(group));
    CallLog::Record("Choose " + Joined(lists), stop);
    std::lock_guard lock(mutex_);
    std::vector<std::optional<pois::PhotoRecord>> chosen;
    for (const auto& group : groups) {
      std::optional<pois::PhotoRecord> pick;
      for (const auto& file : group) {
        const auto found = offered_.find(file);
        if (found != offered_.end()) {
          pick = found->second;
          break;
        }
      }
      // Pushed even when nothing matched, so the answer has one entry per group in the same order
      // and callers can pair them by index.
      chosen.push_back(pick);
    }
    return chosen;
  }
  bool Fetch(const pois::PhotoRecord& photo, std::stop_token stop) override {
    CallLog::Record("Fetch " + photo.File, stop);
    {
      // The inner block releases the mutex before MarkCached locks it again; holding it across
      // that call would deadlock.
      std::lock_guard lock(mutex_);
      if (dead_.contains(photo.File)) return false;
    }
    MarkCached(photo.File);
    return true;
  }
  bool IsCached(const pois::PhotoRecord& photo) override {
    std::lock_guard lock(mutex_);
    return cached_.contains(photo.File);
  }
  std::optional<std::filesystem::path> CachedFile(const pois::PhotoRecord& photo) override {
    std::lock_guard lock(mutex_);
    const auto found = cached_.find(photo.File);
    if (found == cached_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, pois::PhotoRecord> offered_;
  std::map<std::string, std::filesystem::path> cached_;
  std::map<std::string, bool> dead_;
};

}  // namespace aislewing::destination::test
