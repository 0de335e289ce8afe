// The descriptions of PoiService: a place's detail with its encyclopedia intro, the shared text
// fetches, the text cache and the background prefetch of the upcoming places.

#include <algorithm>
#include <exception>
#include <set>

#include "common/Cancellation.hpp"
#include "common/HttpClient.hpp"
#include "pois/PacedHttp.hpp"
#include "pois/PoiLanguages.hpp"
#include "pois/PoiService.hpp"
#include "pois/WikimediaPoiSource.hpp"

namespace aislewing::pois {

namespace {

// Rethrows the stored exception to get at its text. The pointer must not be null, since rethrowing
// a null one is undefined; a thrown value not derived from std::exception gets the fixed text.
std::string MessageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::string PoiService::WikipediaUrl(std::string_view wiki, std::string_view title) {
  std::string path(title);
  // Article paths carry underscores for spaces: "Mont Blanc" becomes "Mont_Blanc" before it is
  // encoded.
  std::replace(path.begin(), path.end(), ' ', '_');
  return "https://" + std::string(wiki) + ".wikipedia.org/wiki/" + UrlEncodeQueryValue(path);
}

std::string PoiService::TextAttribution(std::string_view title) {
  return "Text from the Wikipedia article \u201c" + std::string(title) + "\u201d, CC BY-SA 4.0";
}

// Takes the first of the language's keys that is among the source's wikis. Prefetch settles on
// this one wiki, whereas Describe goes on through the keys until one yields a text.
std::string PoiService::WikiFor(std::optional<std::string_view> language) {
  const auto& wikis = WikimediaPoiSource::WikiLanguages();
  for (const std::string& key : PoiLanguages::Keys(language)) {
    if (std::find(wikis.begin(), wikis.end(), key) != wikis.end()) return key;
  }
  return "en";
}

PoiService::Description PoiService::Describe(std::optional<std::string_view> language,
                                             const Poi& poi, const TextLoader& load) {
  std::set<std::string> tried;
  for (const std::string& key : PoiLanguages::Keys(language)) {
    // A key that comes up twice is looked at once, so its title is not loaded again.
    if (!tried.insert(key).second) continue;
    if (!poi.Wikipedia) continue;
    auto title = poi.Wikipedia->find(key);
    if (title == poi.Wikipedia->end()) continue;
    auto text = load(key, title->second);
    // A missing text and an empty one both lead on to the next key; only a text with content ends
    // the search.
    if (text && !text->empty()) return Description{key, title->second, std::move(*text)};
  }
  return {};
}

PoiService::DetailAsk::DetailAsk(DetailAsk&&) noexcept = default;
PoiService::DetailAsk& PoiService::DetailAsk::operator=(DetailAsk&&) noexcept = default;
PoiService::DetailAsk::~DetailAsk() = default;

// Prepares a detail without waiting for any text; AdvanceDetail then works through the titles
// collected here. The result is empty when there is no database or it does not know the id.
std::optional<PoiService::DetailAsk> PoiService::AskDetail(
    std::string_view id, std::optional<std::string_view> language) {
  DetailAsk ask;
  {
    std::lock_guard lock(mutex_);
    if (!database_) return std::nullopt;
    const Poi* found = database_->Find(id);
    if (found == nullptr) return std::nullopt;
    // Find's pointer leads into the database, which mutex_ guards, so the place is copied before
    // the lock is let go of.
    ask.place_ = *found;
  }
  if (language) ask.language_ = std::string(*language);
  // The titles Describe would load, in its order, each once.
  Describe(language, ask.place_, [&ask](const std::string& wiki, const std::string& title) {
    ask.titles_.emplace_back(wiki, title);
    return std::optional<std::string>();
  });
  return ask;
}

// Runs the ask up to its next wait. A returned Wait means: call again once Settled fires or
// Deadline passes, because the next call ends the claim whether or not its text has come. No Wait
// means that detail_ is set, and further calls change nothing.
std::optional<PoiService::Wait> PoiService::AdvanceDetail(DetailAsk& ask, std::stop_token stop) {
  if (ask.detail_) return std::nullopt;
  // A seat waits for this answer: its requests pass the background ones on every lane.
  const auto priority = PacedHttp::PriorityScope();
  while (ask.next_ < ask.titles_.size()) {
    const auto& [wiki, title] = ask.titles_[ask.next_];
    std::optional<std::string> text;
    // A claim left by the previous call belongs to the title at next_, which has not moved since.
    // Moving it out leaves claim_ null, so the following title starts with BeginText.
    if (ask.claim_) {
      text = EndText(std::move(ask.claim_), stop.stop_requested());
    } else {
      auto start = BeginText(wiki, title);
      if (start.Claim) {
        const Wait wait{start.Claim->Finished(), start.Claim->Deadline()};
        ask.claim_ = std::move(start.Claim);
        return wait;
      }
      // No claim means there is nothing to wait for: the text was cached, or the service has
      // stopped and there is none.
      text = std::move(start.Text);
    }
    if (text && !text->empty()) {
      ask.detail_ = DetailOf(ask, Description{wiki, title, std::move(*text)});
      return std::nullopt;
    }
    ++ask.next_;
  }
  // Every title was tried without a text: the detail still carries the place's facts, with no
  // description, link or attribution.
  ask.detail_ = DetailOf(ask, {});
  return std::nullopt;
}

// The blocking form of AskDetail and AdvanceDetail. An empty result means that the place was not
// found, never that its text was missing.
std::optional<PoiDetail> PoiService::Detail(std::string_view id,
                                            std::optional<std::string_view> language,
                                            std::stop_token stop) {
  auto ask = AskDetail(id, language);
  if (!ask) return std::nullopt;
  while (const auto wait = AdvanceDetail(*ask, stop)) {
    // The sleep ends at the deadline, or earlier when the caller stops or the fetch settles.
    LinkedStop linked(stop, wait->Settled);
    clock_.SleepUntil(wait->Deadline, linked.Token());
  }
  return ask->Detail();
}

PoiDetail PoiService::DetailOf(const DetailAsk& ask, Description description) {
  const Poi& poi = ask.place_;
  const std::optional<std::string_view> language = ask.language_;
  PoiDetail detail;
  detail.Id = poi.Id;
  detail.Type = poi.Type;
  detail.Name = poi.DisplayName(language);
  detail.Lat = poi.Lat;
  detail.Lon = poi.Lon;
  detail.Country = poi.Country;
  detail.Unesco = poi.Unesco;
  detail.Iata = poi.Iata;
  detail.Facts = poi.Facts;
  detail.Description = std::move(description.Text);
  detail.DescriptionLanguage = description.Wiki;
  detail.WikipediaTitle = description.Title;
  // Link and attribution name the article the text came from, so they stay unset when no text was
  // found.
  if (description.Title && description.Wiki) {
    detail.WikipediaUrl = WikipediaUrl(*description.Wiki, *description.Title);
  }
  if (description.Title) detail.Attribution = TextAttribution(*description.Title);
  return detail;
}

PoiService::TextClaim::TextClaim(PoiService& service, TextKey key, std::shared_ptr<Fetch> fetch,
                                 std::optional<PriorityGate::Place> joined,
                                 Clock::Duration deadline)
    : service_(service),
      key_(std::move(key)),
      fetch_(std::move(fetch)),
      joined_(std::move(joined)),
      deadline_(deadline) {}

// Gives up a claim that never reached EndText. After EndText, fetch_ has been moved out and the
// asker is not counted off twice.
PoiService::TextClaim::~TextClaim() {
  if (!fetch_) return;
  std::lock_guard lock(service_.mutex_);
  service_.ReleaseClaimLocked(*this);
}

// Usable only while the claim still holds its fetch, thus before EndText.
std::stop_token PoiService::TextClaim::Finished() const {
  return fetch_->Finished.get_token();
}

std::optional<std::string> PoiService::Text(const std::string& wiki, const std::string& title,
                                            std::stop_token stop) {
  auto start = BeginText(wiki, title);
  if (!start.Claim) return std::move(start.Text);
  {
    LinkedStop linked(stop, start.Claim->Finished());
    clock_.SleepUntil(start.Claim->Deadline(), linked.Token());
  }
  return EndText(std::move(start.Claim), stop.stop_requested());
}

// Answers from the cache, or starts or joins a fetch and returns a claim on it, without waiting
// for the network. Cache and fetches are looked up under one lock, so two askers of one title
// share a single request.
PoiService::TextStart PoiService::BeginText(const std::string& wiki, const std::string& title) {
  const TextKey key{wiki, title};
  std::shared_ptr<Fetch> fetch;
  std::optional<PriorityGate::Place> joinedAt;
  {
    std::lock_guard lock(mutex_);
    if (auto texts = texts_.find(wiki); texts != texts_.end()) {
      // A cached text may be empty: the article is known to have none, and it is not requested
      // again.
      if (auto text = texts->second.find(title); text != texts->second.end()) {
        return TextStart{text->second, nullptr};
      }
    }
    if (stopped_) return {};
    // The lookup adds a null entry for an unknown key, which marks the fetch as still to be
    // started.
    auto& slot = fetches_[key];
    if (!slot) {
      slot = std::make_shared<Fetch>();
      // The fetch belongs to every asker, so it runs on its own thread: one asker going away
      // does not end it for the others. It carries the asker's priority and takes the asker's
      // turns, and those of the askers that join it.
      StartJobLocked(PacedHttp::CarryFlow([this, fetch = slot, key](std::stop_token token) {
                       const auto joined = PacedHttp::SharedScope(fetch->Turns);
                       bool ok = false;
                       std::string text;
                       std::string problem;
                       try {
                         const auto extracts = source_.Extracts(key.first, {key.second}, token);
                         // Cached before the fetch leaves fetches_, so an asker coming in between
                         // finds one or the other and starts no second request.
                         StoreTexts(key.first, {key.second}, extracts);
                         if (auto found = extracts.find(key.second); found != extracts.end()) {
                           text = found->second;
                         }
                         // An answer without this title is a success too, with an empty text.
                         ok = true;
                       } catch (...) {
                         problem = MessageOf(std::current_exception());
                       }
                       {
                         std::lock_guard done(mutex_);
                         fetch->Ok = ok;
                         fetch->Text = std::move(text);
                         fetch->Problem = std::move(problem);
                         // After a cancelled fetch was dropped, a newer one may stand under the
                         // same key; only this job's own entry is removed.
                         if (auto found = fetches_.find(key);
                             found != fetches_.end() && found->second == fetch) {
                           fetches_.erase(found);
                         }
                       }
                       // Fired after the outcome is written, so whoever sees Finished can read Ok,
                       // Text and Problem.
                       fetch->Finished.request_stop();
                     }),
                     slot->Cancel.get_token());
    } else {
      joinedAt = JoinFetch(*slot);
    }
    fetch = slot;
    // Counted under the lock that found the fetch, so another asker's release cannot end it before
    // this claim exists.
    ++fetch->Askers;
  }
  return TextStart{std::nullopt,
                   std::make_unique<TextClaim>(*this, key, std::move(fetch), std::move(joinedAt),
                                               clock_.Monotonic() + TextTimeout)};
}

// Takes the outcome as it stands and gives up the claim; it does not wait. An answer that has
// arrived counts even when the caller was cancelled.
std::optional<std::string> PoiService::EndText(std::unique_ptr<TextClaim> claim, bool cancelled) {
  std::optional<std::string> result;
  std::string problem;
  {
    std::lock_guard lock(mutex_);
    const auto& fetch = claim->fetch_;
    const bool finished = fetch->Finished.stop_requested();
    if (finished && fetch->Ok) {
      // Copied, not moved: other askers of the same fetch read it too.
      result = fetch->Text;
    } else if (finished) {
      problem = fetch->Problem;
    } else {
      problem = cancelled ? "the request was cancelled" : "no answer within 10 s";
    }
    ReleaseClaimLocked(*claim);
  }
  if (!result) {
    missingText_.Warn("No Wikipedia text for {Title} ({Wiki}) just now: {Message}",
                      claim->key_.second, claim->key_.first, problem);
  }
  return result;
}

void PoiService::ReleaseClaimLocked(TextClaim& claim) {
  // Emptying the claim's pointer marks it as released, which the destructor checks.
  const std::shared_ptr<Fetch> fetch = std::move(claim.fetch_);
  const TextKey& key = claim.key_;
  // Only an asker that joined has a turn to take back; the one that started the fetch has none
  // recorded in its claim.
  if (claim.joined_) fetch->Turns->Leave(claim.joined_->Priority, claim.joined_->Client);
  // With two askers, the first release leaves 1 and the fetch runs on; the second leaves 0 and
  // ends it. A batch runs on regardless, as its request serves other titles as well.
  if (--fetch->Askers > 0 || fetch->Finished.stop_requested() || fetch->Batch) return;
  // Nobody waits any more: the fetch ends, and nothing of it is kept.
  fetch->Cancel.request_stop();
  if (auto found = fetches_.find(key); found != fetches_.end() && found->second == fetch) {
    fetches_.erase(found);
  }
}

// Adds the caller's turn to a running fetch. The place is returned for the claim to keep, so that
// the release leaves with the same priority and client it joined with.
PriorityGate::Place PoiService::JoinFetch(const Fetch& fetch) {
  PriorityGate::Place place{PacedHttp::Priority(), PacedHttp::Client()};
  fetch.Turns->Join(place.Priority, place.Client);
  return place;
}

void PoiService::StoreTexts(const std::string& wiki, const std::vector<std::string>& titles,
                            const std::map<std::string, std::string>& extracts) {
  std::lock_guard lock(mutex_);
  auto& texts = texts_[wiki];
  for (const std::string& title : titles) {
    auto found = extracts.find(title);
    // A title the answer lacks is stored as empty, which keeps it from being asked for again.
    // Failed requests never get here, so their titles stay open.
    texts.insert_or_assign(title, found != extracts.end() ? found->second : std::string());
  }
}

void PoiService::Prefetch(std::optional<std::string_view> language) {
  const std::string wiki = WikiFor(language);
  std::lock_guard lock(mutex_);
  if (!database_ || !build_) return;
  // Marked before the job starts, so repeated calls for the same wiki do nothing; RunPrefetch
  // takes the mark away when it fails.
  if (!prefetched_.insert(wiki).second) return;
  const std::stop_token corridor = build_->get_token();
  const auto cached = texts_.find(wiki);
  std::vector<std::string> titles;
  std::set<std::string> seen;
  for (const Poi& poi : UpcomingLocked(std::nullopt)) {
    if (!poi.Wikipedia) continue;
    auto title = poi.Wikipedia->find(wiki);
    if (title == poi.Wikipedia->end()) continue;
    if (cached != texts_.end() && cached->second.contains(title->second)) continue;
    // Places that share an article ask for it once.
    if (seen.insert(title->second).second) titles.push_back(title->second);
  }
  if (titles.empty()) return;
  StartJobLocked([this, wiki, titles = std::move(titles)](
                     std::stop_token stop) { RunPrefetch(wiki, titles, stop); },
                 corridor);
}

void PoiService::RunPrefetch(const std::string& wiki, const std::vector<std::string>& titles,
                             std::stop_token stop) {
  try {
    if (gate_ != nullptr && !gate_->Wait(stop)) return;
    const auto started = clock_.Monotonic();
    // The batches go one after another, the last one shorter: with a PrefetchBatch of 20, 45
    // titles would go as 20, 20 and 5. A batch that throws ends the rest.
    for (std::size_t first = 0; first < titles.size(); first += PrefetchBatch) {
      const std::vector<std::string> batch(
          titles.begin() + static_cast<std::ptrdiff_t>(first),
          titles.begin() +
              static_cast<std::ptrdiff_t>(std::min(titles.size(), first + PrefetchBatch)));
      FetchBatch(wiki, batch, stop);
    }
    const double seconds = std::chrono::duration<double>(clock_.Monotonic() - started).count();
    log_.Info("Wikipedia ({Wiki}): {Count} descriptions in {Seconds:F0} s", wiki, titles.size(),
              seconds);
  } catch (...) {
    // A new corridor cancelled it: its reset has already cleared the prefetched set.
    if (stop.stop_requested()) return;
    {
      std::lock_guard lock(mutex_);
      // Lets a later Prefetch try again; the batches already stored are then skipped as cached.
      prefetched_.erase(wiki);
    }
    prefetchStopped_.Warn("Wikipedia ({Wiki}) descriptions stopped: {Message}", wiki,
                          MessageOf(std::current_exception()));
  }
}

void PoiService::FetchBatch(const std::string& wiki, const std::vector<std::string>& titles,
                            std::stop_token stop) {
  // Titles a seat asked for meanwhile are cached or on their way; the others become fetches
  // that a seat asking for one of them joins until this batch's answer arrives.
  std::vector<std::string> batch;
  std::vector<std::shared_ptr<Fetch>> fetches;
  // One set of turns for the whole batch, since it is one request: a seat joining any of its
  // titles brings the request its turn.
  const auto turns = std::make_shared<SharedTurns>();
  {
    std::lock_guard lock(mutex_);
    const auto cached = texts_.find(wiki);
    for (const std::string& title : titles) {
      if (cached != texts_.end() && cached->second.contains(title)) continue;
      auto& slot = fetches_[TextKey{wiki, title}];
      if (slot) continue;
      slot = std::make_shared<Fetch>();
      slot->Batch = true;
      slot->Turns = turns;
      batch.push_back(title);
      // Kept in step with batch: the same index means the same title below.
      fetches.push_back(slot);
    }
  }
  if (batch.empty()) return;

  std::map<std::string, std::string> extracts;
  std::string problem;
  bool ok = false;
  std::exception_ptr failure;
  try {
    const auto joined = PacedHttp::SharedScope(turns);
    extracts = source_.Extracts(wiki, batch, stop);
    StoreTexts(wiki, batch, extracts);
    ok = true;
  } catch (...) {
    // Held back until the fetches are settled, so that the seats that joined them are not left
    // waiting for their deadline.
    failure = std::current_exception();
    problem = MessageOf(failure);
  }
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& fetch = fetches[i];
      fetch->Ok = ok;
      fetch->Problem = problem;
      if (ok) {
        const auto found = extracts.find(batch[i]);
        if (found != extracts.end()) fetch->Text = found->second;
      }
      const auto slot = fetches_.find(TextKey{wiki, batch[i]});
      if (slot != fetches_.end() && slot->second == fetch) fetches_.erase(slot);
    }
  }
  for (const auto& fetch : fetches) fetch->Finished.request_stop();
  // Passed on to RunPrefetch, which ends its loop and reports it.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace aislewing::pois
