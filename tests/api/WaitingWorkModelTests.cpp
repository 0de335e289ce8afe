// Random runs of waiting work against a plain model of its rules, on the test's clock: addresses
// whose clients ask for photos, POI details and commands, join and leave and ask again, pauses
// that settle or time out, caps that fill and give places up, and a stop at the end. After every
// step the work is left to come to rest; then what it holds must be what the model holds, and
// every answer must be the one the model gives, at its time and once.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/PendingAnswer.hpp"
#include "api/WaitingWork.hpp"
#include "api/WaitingWorkGuard.hpp"
#include "support/ManualClock.hpp"
#include "support/TestSeed.hpp"

namespace aislewing::api {
namespace {

using namespace std::chrono_literals;

constexpr WaitingWork::Limits SmallLimits{.Threads = 4,
                                          .Work = 16,
                                          .Timed = 24,
                                          .WorkPerAddress = 5,
                                          .TimedPerAddress = 5,
                                          .ThreadsPerAddress = 2,
                                          .Refusals = 100000};
constexpr int Addresses = 8;
constexpr int Things = 6;
/// Commands held on a thread at most at once, one per address: the threads left over take every
/// other step at once, so that the work comes to rest after each step of the test.
constexpr int MostHeld = 2;
constexpr auto DetailPause = 3s;

enum class Ask { Photo, Detail, Command, HeldCommand };

Clock::Duration PhotoWait(int thing) {
  return std::chrono::seconds(thing + 2);
}

/// The tokens the pauses wait on, one per thing; settling a thing stops its token and puts a
/// new one in its place, so that what pauses afterwards waits for the next settling.
class Tokens {
 public:
  std::stop_token Of(int thing) {
    std::lock_guard lock(mutex_);
    return finished_ ? settled_.get_token() : sources_[thing].get_token();
  }
  void Settle(int thing) {
    std::stop_source settled;
    {
      std::lock_guard lock(mutex_);
      settled = std::exchange(sources_[thing], std::stop_source());
    }
    settled.request_stop();
  }
  /// A token stopped already: a pause on it has ended as it begins.
  std::stop_token Stopped() const { return settled_.get_token(); }
  /// Every thing settles now and at once from now on: what pauses afterwards has settled already.
  void Finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    for (int thing = 0; thing < Things; ++thing) Settle(thing);
  }

 private:
  std::mutex mutex_;
  std::array<std::stop_source, Things> sources_;
  bool finished_ = false;
  std::stop_source settled_ = [] {
    std::stop_source stopped;
    stopped.request_stop();
    return stopped;
  }();
};

/// The commands held on their threads until the test lets them go.
struct Gate {
  std::mutex Mutex;
  std::shared_ptr<std::promise<void>> Open = std::make_shared<std::promise<void>>();
  std::shared_future<void> Opened = Open->get_future().share();
  std::atomic<int> Started = 0;

  std::shared_future<void> Current() {
    std::lock_guard lock(Mutex);
    return Opened;
  }
  void Release() {
    std::lock_guard lock(Mutex);
    Open->set_value();
    Open = std::make_shared<std::promise<void>>();
    Opened = Open->get_future().share();
  }
};

/// One client as the model sees it, and what it was answered.
struct Client {
  int Address = 0;
  std::stop_source Source;
  Result Asked;
  std::shared_ptr<std::promise<int>> Answered = std::make_shared<std::promise<int>>();
  std::shared_future<int> Status = Answered->get_future().share();
  bool Gone = false;
  /// The model's answer: exact for a client still there, and for one gone also 503.
  std::optional<int> Expected;
  /// Not answered before this (a refusal, or a job given up).
  Clock::Duration NotBefore{};
};

/// One job of the model.
struct ModelJob {
  std::uint64_t Id = 0;
  Ask What = Ask::Photo;
  int Thing = 0;
  int Address = 0;
  std::vector<int> Askers;  ///< clients, by index
  int Present = 0;
  bool Held = false;  ///< a held command on its thread
  int Step = 0;       ///< a detail's pauses so far
  int PausedOn = 0;   ///< the thing its pause waits for
  Clock::Duration Deadline{};

  bool OnTimedCap() const { return What == Ask::Photo; }
  bool Joinable() const { return Present > 0 && (What == Ask::Photo || What == Ask::Detail); }
  std::size_t Weight() const { return static_cast<std::size_t>(std::max(Present, 1)); }
};

class WaitingWorkModel {
 public:
  explicit WaitingWorkModel(unsigned seed)
      : random_(seed), waiting_(clock_, Logger("Aislewing.Api.WaitingWork"), SmallLimits) {}

  void Run(int operations) {
    for (int i = 0; i < operations && !::testing::Test::HasFailure(); ++i) {
      SCOPED_TRACE("operation " + std::to_string(i));
      RandomOperation();
      Settle();
      Compare();
    }
    Finish();
  }

 private:
  int Pick(int below) { return std::uniform_int_distribution(0, below - 1)(random_); }
  std::string AddressText(int address) const { return "10.9.0." + std::to_string(address + 1); }

  void RandomOperation() {
    const int roll = Pick(100);
    if (roll < 35) return AskFor(Ask::Photo);
    if (roll < 65) return AskFor(Ask::Detail);
    if (roll < 70) return AskFor(Ask::Command);
    if (roll < 73) return AskFor(Ask::HeldCommand);
    if (roll < 85) return LeaveOne();
    if (roll < 90) return SettleThing(Pick(Things));
    if (roll < 96) return Advance(std::chrono::milliseconds(Pick(3000)));
    if (roll < 99) return ReleaseHeld();
    return AskFromAClientGoneAlready();
  }

  // The operations: each does it to the work and to the model.

  void AskFor(Ask what) {
    const int address = Pick(Addresses);
    const int thing = Pick(Things);
    if (what == Ask::HeldCommand && !MayHold(address)) what = Ask::Command;
    const int index = NewClient(address);
    Client& client = clients_[index];
    Request request;
    request.Remote = IpAddress::Parse(AddressText(address));
    request.Abort = client.Source.get_token();
    const std::string name = std::to_string(thing);
    switch (what) {
      case Ask::Photo:
        client.Asked = waiting_.WhenSettled(request, {"photo", "photo " + name}, tokens_.Of(thing),
                                            clock_.Monotonic() + PhotoWait(thing),
                                            [thing] { return Result::StatusOnly(200 + thing); });
        break;
      case Ask::Detail:
        client.Asked =
            waiting_.RunShared(request, {"detail", "detail " + name}, DetailSteps(thing));
        break;
      case Ask::Command:
        client.Asked = waiting_.Run(request, "Package reload",
                                    [](std::stop_token) { return Result::StatusOnly(220); });
        break;
      case Ask::HeldCommand:
        client.Asked = waiting_.Run(request, "Package install", [this](std::stop_token) {
          // The gate is taken before the test sees the command start, so that a release right
          // after lets it go rather than the gate after it.
          const auto opened = gate_.Current();
          ++gate_.Started;
          opened.wait();
          return Result::StatusOnly(221);
        });
        break;
    }
    Watch(index);
    ModelAsk(index, what, thing);
  }

  void AskFromAClientGoneAlready() {
    const int index = NewClient(Pick(Addresses));
    Client& client = clients_[index];
    client.Source.request_stop();
    client.Gone = true;
    Request request;
    request.Remote = IpAddress::Parse(AddressText(client.Address));
    request.Abort = client.Source.get_token();
    client.Asked = waiting_.Run(request, "Source switch",
                                [](std::stop_token) { return Result::StatusOnly(220); });
    Watch(index);
    // Nothing is opened for it; it is answered at once.
    EXPECT_FALSE(client.Asked.Pending);
    client.Expected = 503;
  }

  void LeaveOne() {
    std::vector<int> present;
    for (int i = 0; i < static_cast<int>(clients_.size()); ++i) {
      if (!clients_[i].Gone) present.push_back(i);
    }
    if (present.empty()) return;
    const int index = present[Pick(static_cast<int>(present.size()))];
    // A reset and a half-close look alike here: the request's abort signal stops.
    clients_[index].Source.request_stop();
    ModelLeave(index);
  }

  void SettleThing(int thing) {
    tokens_.Settle(thing);
    std::vector<std::uint64_t> woken;
    for (const auto& [id, job] : jobs_) {
      if (!job.Held && job.PausedOn == thing) woken.push_back(id);
    }
    for (const std::uint64_t id : woken) StepOn(id);
  }

  void Advance(Clock::Duration span) {
    clock_.Advance(span);
    now_ += span;
    std::vector<std::uint64_t> due;
    for (const auto& [id, job] : jobs_) {
      if (!job.Held && job.Deadline <= now_) due.push_back(id);
    }
    for (const std::uint64_t id : due) StepOn(id);
  }

  void ReleaseHeld() {
    gate_.Release();
    std::vector<std::uint64_t> held;
    for (const auto& [id, job] : jobs_) {
      if (job.Held) held.push_back(id);
    }
    for (const std::uint64_t id : held) End(id, 221);
  }

  // The model.

  int NewClient(int address) {
    Client client;
    client.Address = address;
    clients_.push_back(std::move(client));
    return static_cast<int>(clients_.size()) - 1;
  }

  void Watch(int index) {
    Client& client = clients_[index];
    if (!client.Asked.Pending) {
      client.Answered->set_value(client.Asked.Status);
      return;
    }
    client.Asked.Pending->Then(
        [answered = client.Answered](Result result) { answered->set_value(result.Status); });
  }

  bool MayHold(int address) const {
    int held = 0;
    for (const auto& [id, job] : jobs_) {
      if (job.Held && job.Address == address) return false;
      held += job.Held ? 1 : 0;
    }
    return held < MostHeld;
  }

  std::size_t ClientsOf(int address, bool timed) const {
    std::size_t clients = 0;
    for (const auto& [id, job] : jobs_) {
      if (job.Address == address && job.OnTimedCap() == timed) clients += job.Weight();
    }
    return clients;
  }
  std::size_t JobsOf(int address, bool timed) const {
    std::size_t held = 0;
    for (const auto& [id, job] : jobs_) {
      held += job.Address == address && job.OnTimedCap() == timed ? 1 : 0;
    }
    return held;
  }
  std::size_t CapCount(bool timed) const {
    std::size_t held = 0;
    for (int address = 0; address < Addresses; ++address) held += JobsOf(address, timed);
    return held;
  }

  void Refuse(int index) {
    clients_[index].Expected = 503;
    clients_[index].NotBefore = now_ + WaitingWork::RefusalDelay;
  }

  void ModelAsk(int index, Ask what, int thing) {
    Client& client = clients_[index];
    const bool timed = what == Ask::Photo;
    const int address = client.Address;
    const std::size_t share = timed ? SmallLimits.TimedPerAddress : SmallLimits.WorkPerAddress;
    if (ClientsOf(address, timed) >= share) return Refuse(index);
    for (auto& [id, job] : jobs_) {
      if (job.Joinable() && job.Address == address && job.What == what && job.Thing == thing) {
        job.Askers.push_back(index);
        ++job.Present;
        return;
      }
    }
    const std::size_t limit = timed ? SmallLimits.Timed : SmallLimits.Work;
    if (CapCount(timed) >= limit && !GiveUpFor(address, timed, limit)) return Refuse(index);
    ModelJob job;
    job.Id = nextId_++;
    job.What = what;
    job.Thing = thing;
    job.Address = address;
    job.Askers.push_back(index);
    job.Present = 1;
    job.PausedOn = -1;
    const std::uint64_t id = job.Id;
    jobs_.emplace(id, std::move(job));
    switch (what) {
      case Ask::Photo:
        Pause(jobs_.at(id), thing, now_ + PhotoWait(thing));
        break;
      case Ask::Detail:
        StepOn(id);
        break;
      case Ask::Command:
        End(id, 220);
        break;
      case Ask::HeldCommand:
        jobs_.at(id).Held = true;
        ++heldStarted_;
        break;
    }
  }

  /// A full cap: the asking address under its equal share takes a place from the biggest
  /// address holding two more that has a job waiting (the greater address text among equals),
  /// which gives up the job with fewest clients, the newest among equals.
  bool GiveUpFor(int asking, bool timed, std::size_t limit) {
    const std::size_t held = JobsOf(asking, timed);
    std::size_t holders = held == 0 ? 1 : 0;
    for (int address = 0; address < Addresses; ++address) holders += JobsOf(address, timed) > 0;
    if (held * holders >= limit) return false;
    std::vector<std::pair<std::size_t, std::string>> givers;
    for (int address = 0; address < Addresses; ++address) {
      const std::size_t theirs = JobsOf(address, timed);
      if (theirs >= held + 2) givers.emplace_back(theirs, AddressText(address));
    }
    std::sort(givers.rbegin(), givers.rend());
    for (const auto& [theirs, text] : givers) {
      const ModelJob* chosen = nullptr;
      for (const auto& [id, job] : jobs_) {
        if (AddressText(job.Address) != text || job.OnTimedCap() != timed || job.Held) continue;
        if (chosen == nullptr || job.Present < chosen->Present ||
            (job.Present == chosen->Present && job.Id > chosen->Id)) {
          chosen = &job;
        }
      }
      if (chosen == nullptr) continue;
      for (const int index : chosen->Askers) Refuse(index);
      jobs_.erase(chosen->Id);
      return true;
    }
    return false;
  }

  void Pause(ModelJob& job, int thing, Clock::Duration deadline) {
    job.PausedOn = thing;
    job.Deadline = deadline;
  }

  /// A paused job's pause has ended (or a detail's first step runs): its next step.
  void StepOn(std::uint64_t id) {
    ModelJob& job = jobs_.at(id);
    if (job.Present == 0) return End(id, 503);
    if (job.What == Ask::Photo) return End(id, 200 + job.Thing);
    ++modelDetailSteps_;
    if (job.Step == 2) return End(id, 210 + job.Thing);
    const int thing = (job.Thing + job.Step) % Things;
    ++job.Step;
    Pause(job, thing, now_ + DetailPause);
  }

  void End(std::uint64_t id, int status) {
    for (const int index : jobs_.at(id).Askers) {
      Client& client = clients_[index];
      // A client gone may also have been answered 503 already, cleared from a job it had left.
      client.Expected = status;
    }
    jobs_.erase(id);
  }

  void ModelLeave(int index) {
    Client& client = clients_[index];
    client.Gone = true;
    if (client.Expected) return;
    for (auto& [id, job] : jobs_) {
      if (std::find(job.Askers.begin(), job.Askers.end(), index) == job.Askers.end()) continue;
      --job.Present;
      // With nobody left, a paused job ends unrun; a command on its thread runs to its end.
      if (job.Present == 0 && !job.Held) End(id, 503);
      return;
    }
  }

  /// The work as the model expects it once at rest.
  WaitingWork::Holding ModelHolding() const {
    WaitingWork::Holding held;
    held.Work = CapCount(false);
    held.Timed = CapCount(true);
    for (const auto& [id, job] : jobs_) {
      held.Paused += job.Held ? 0 : 1;
      held.Stepping += job.Held ? 1 : 0;
    }
    std::vector<bool> holding(Addresses, false);
    for (const auto& [id, job] : jobs_) {
      held.Clients += job.Weight();
      holding[job.Address] = true;
    }
    held.Addresses = static_cast<std::size_t>(std::count(holding.begin(), holding.end(), true));
    for (const Client& client : clients_) {
      held.Refusals += client.NotBefore > now_ ? 1 : 0;
    }
    return held;
  }

  // The checks.

  /// Waits (in real time, with a guard) until the threads and the timer have done what the last
  /// operation gave them: what the work holds is what the model holds, and the details have run
  /// the steps the model ran. The counts alone cannot tell: a detail that has taken its next step
  /// holds what it held before, and the thread that begins a pause attaches its callback only
  /// after the pause shows, so a token stopped in between ends the pause a moment later.
  void Settle() {
    const auto guard = std::chrono::steady_clock::now() + 10s;
    const WaitingWork::Holding expected = ModelHolding();
    while (true) {
      if (waiting_.Held() == expected && gate_.Started == heldStarted_ &&
          detailSteps_ == modelDetailSteps_) {
        return;
      }
      // Compare says how they differ.
      if (std::chrono::steady_clock::now() > guard) return;
      std::this_thread::sleep_for(50us);
    }
  }

  void Compare() {
    waiting_.CheckInvariants();
    EXPECT_EQ(waiting_.Held(), ModelHolding());
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      const Client& client = clients_[i];
      if (client.NotBefore > now_) {
        EXPECT_NE(client.Status.wait_for(0s), std::future_status::ready)
            << "client " << i << " answered before its refusal's pause ended";
      }
    }
  }

  void Finish() {
    ReleaseHeld();
    Settle();
    Compare();
    waiting_.Stop();
    for (auto& [id, job] : jobs_) {
      for (const int index : job.Askers) clients_[index].Expected = 503;
    }
    jobs_.clear();
    for (Client& client : clients_) {
      if (client.NotBefore > now_) client.NotBefore = {};
    }
    EXPECT_EQ(waiting_.Held(), WaitingWork::Holding{});
    waiting_.CheckInvariants();
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      const Client& client = clients_[i];
      ASSERT_EQ(client.Status.wait_for(10s), std::future_status::ready) << "client " << i;
      ASSERT_TRUE(client.Expected) << "client " << i;
      const int status = client.Status.get();
      if (client.Gone) {
        EXPECT_TRUE(status == *client.Expected || status == 503) << "client " << i;
      } else {
        EXPECT_EQ(status, *client.Expected) << "client " << i;
      }
      if (client.Asked.Pending) {
        EXPECT_EQ(client.Asked.Pending->Completions(), 1u) << "client " << i;
      }
    }
  }

  WaitingWork::Steps DetailSteps(int thing) {
    // Each step after a pause waits on the next thing's token, the third answers.
    return [this, thing](std::stop_token) {
      ++detailSteps_;
      return WaitingWork::Step::After(
          tokens_.Of(thing), clock_.Monotonic() + DetailPause, [this, thing](std::stop_token) {
            ++detailSteps_;
            return WaitingWork::Step::After(
                tokens_.Of((thing + 1) % Things), clock_.Monotonic() + DetailPause,
                [this, thing](std::stop_token) {
                  ++detailSteps_;
                  return WaitingWork::Step::Done(Result::StatusOnly(210 + thing));
                });
          });
    };
  }

  std::mt19937 random_;
  aislewing::test::ManualClock clock_;
  Clock::Duration now_{};  ///< time passed on clock_
  Tokens tokens_;
  Gate gate_;
  int heldStarted_ = 0;
  std::atomic<int> detailSteps_ = 0;  ///< steps the details have run
  int modelDetailSteps_ = 0;          ///< steps the model's details have run
  std::vector<Client> clients_;
  std::map<std::uint64_t, ModelJob> jobs_;
  std::uint64_t nextId_ = 1;
  WaitingWork waiting_;  ///< last: stopped before what its work uses goes
};

TEST(WaitingWorkModel, RandomClientsGetTheModelsAnswersAndNoCountOutlivesItsWork) {
  const unsigned seed = aislewing::test::TestSeed("WaitingWorkModel");
  for (unsigned run = 0; run < 4; ++run) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(run));
    WaitingWorkModel(seed + run).Run(1500);
    if (HasFailure()) return;
  }
}

// The same rules met from several threads at once, in many short rounds. Racers ask, join, leave
// (also while their ask is still running) and ask again, settle tokens and move the clock while
// the work's threads are in the middle of their steps, so that an ask meets a run mid-step, a
// token stops before, while or after the pause it ends begins, and a deadline passes while a
// callback fires. Some rounds crowd two addresses against their shares, the others fill the caps
// so that places are given up; every other round stops the work while clients still ask. No model
// can say then which client gets which answer, so each answer is checked against the rule that
// allowed it:
// - a client's own step that answered (a command's work, a detail's last step, a photo's
//   finishing step) gives its answer, whoever left meanwhile;
// - any other answer is the thing's own or 503, and a 503 needs a reason: its client left, the
//   work was stopping, or it was refused or given up; those are answered a refusal's delay after
//   the ask (or after the pause it was given up in began), and never for a pause that had ended
//   for a client still there (its deadline passed, or its token stopped, as it began);
// - only a client gone or a work stopping is answered 503 at once, with no pending answer.
// A pause waits for its token alone (its deadline never comes), for a deadline passed already, for
// a token stopped already, or for a token or a deadline the clock reaches; no step runs before its
// pause has ended, and no thread limit is passed (the invariants, checked after every operation,
// keep the caps and shares). Once the racers have joined, nothing may be held: at once after a
// stop, so that a job opened after it shows before a second stop would end it, and otherwise once
// every token has stopped, with the clock moved only by a refusal's delay.

constexpr int Racers = 3;
/// The small limits, with twice the threads: more threads than the cores a test run may have, so
/// that a thread is often set aside mid-step while others carry its job on.
constexpr WaitingWork::Limits RaceLimits{.Threads = 8,
                                         .Work = SmallLimits.Work,
                                         .Timed = SmallLimits.Timed,
                                         .WorkPerAddress = SmallLimits.WorkPerAddress,
                                         .TimedPerAddress = SmallLimits.TimedPerAddress,
                                         .ThreadsPerAddress = SmallLimits.ThreadsPerAddress,
                                         .Refusals = SmallLimits.Refusals};
/// Seven rounds of each of the six kinds (RoundOf): with the gaps widened at the seam, what a gap
/// hides shows within the first dozen rounds or so, and more rounds cost time rather than catches.
constexpr int RaceRounds = 42;
/// Where a thread passing the seam is: asking as a client, stopping a token or a client's signal
/// (whose callbacks end a pause or count a client gone), ending a step it ran for the work, or
/// elsewhere (the timer, a thread waking, a look at the work).
enum class SeamPlace { Asking, Stopping, EndingStep, Elsewhere };
/// What a thread passing the seam does there, in thousandths: sleeps up to SleepUs, or acts as
/// another client; else it goes on at once. A client's thread that sleeps may wait for a core
/// long after, and the round with it: so the sleeps go mostly where a stop's callbacks check
/// a pause and mark it ended, which few takes of the lock pass, and every one sleeps there, up to
/// a few hundred microseconds, long enough for a whole chain to run in the gap (the pause ended
/// otherwise, its next step taken and a new pause begun before the mark lands); the work's own
/// threads sleep where steps end, for the same chain before a pause's callback is attached. Every
/// take of the lock may still sleep, so that a gap a later change opens is met too.
struct SeamMix {
  int Sleeps = 0;
  int SleepUs = 20;
  int Operations = 0;
};
constexpr SeamMix SeamMixAt(SeamPlace place) {
  switch (place) {
    case SeamPlace::Asking:
      return {.Sleeps = 10, .SleepUs = 20, .Operations = 20};
    case SeamPlace::Stopping:
      return {.Sleeps = 1000, .SleepUs = 600, .Operations = 0};
    case SeamPlace::EndingStep:
      return {.Sleeps = 30, .SleepUs = 100, .Operations = 20};
    case SeamPlace::Elsewhere:
      break;
  }
  return {.Sleeps = 5, .SleepUs = 20, .Operations = 0};
}
/// The takes of the lock that end a step, counted from its return: taking the lock again, a
/// callback made for a token stopped already (it runs at once), attaching the callback of the
/// pause the step began, and taking the lock again after it.
constexpr int StepEndingTakes = 4;
/// Operations of each racer after a stop: asks answered at once, and leaves of what they asked.
constexpr int OperationsAfterStop = 20;
/// Beyond every move of the clock in a round: a pause until then ends by its token alone.
constexpr Clock::Duration Never = std::chrono::hours(24 * 365);

/// A round: how many addresses ask, how many operations each racer makes at most, and whether
/// the work stops while they ask.
struct RaceRound {
  int Addresses = 0;
  int Operations = 0;
  bool StopWhileAsking = false;
};

/// Two addresses crowd their shares in two rounds of three; all of them fill the caps in the
/// third, whose operations cost the most (each is checked against every job held). Every other
/// round stops the work early, once it has filled, while the racers ask.
RaceRound RoundOf(int round) {
  const bool capsFill = round % 3 == 2;
  return {.Addresses = capsFill ? Addresses : 2,
          .Operations = capsFill ? 120 : 250,
          .StopWhileAsking = round % 2 == 1};
}

/// What a client's own step (a detail's, a command's work, a photo's finishing step) came to last:
/// the steps a client hands over run only in the job it opened.
enum class OwnStep { None, Paused, PauseEnded, Answered };

/// One client of a race: asked for by one racer, then left by any, also while its ask runs.
struct RacingClient {
  Ask What = Ask::Photo;
  int Thing = 0;
  /// Asked with its signal stopped already, as a request read after its client ended its side.
  bool GoneBefore = false;
  Clock::Duration AskedAt{};
  std::stop_source Source;
  Result Asked;
  std::atomic<bool> Left = false;  ///< set before its signal stops
  std::atomic<OwnStep> Last = OwnStep::None;
  std::atomic<Clock::Duration::rep> LastAt = 0;  ///< when its own last step returned
  std::atomic<int> Answers = 0;
  std::atomic<int> Status = 0;
  /// When it was answered, and whether it had left or the work was stopping by then.
  std::atomic<Clock::Duration::rep> AnsweredAt = 0;
  std::atomic<bool> LeftFirst = false;
  std::atomic<bool> StoppingFirst = false;
};

/// What a thread keeps of the race it takes part in: the racers', the work's threads' and the
/// test's own.
struct RaceThread {
  /// Set while the thread passes the seam: the work it calls from there passes it again.
  bool Passing = false;
  /// Set while the thread asks for a stop: a stop callback (the work's among them) may be waited
  /// for by a thread destroying it, so no client's operation starts inside one.
  int Stops = 0;
  /// Set while the thread asks the work for something as a client.
  int Asks = 0;
  /// Takes of the lock in the client's operation (an ask or a stop) the thread is in: only one
  /// after the first can be in a gap between two that belong together.
  int OperationTakes = 0;
  /// Takes of the lock left that end the step this thread has just run for the work.
  int EndingTakes = 0;
  /// The race this thread's random numbers were seeded for.
  const void* Round = nullptr;
  std::mt19937 Random;

  struct PassingNow {
    explicit PassingNow(RaceThread& thread) : Thread(thread) { Thread.Passing = true; }
    ~PassingNow() { Thread.Passing = false; }
    PassingNow(const PassingNow&) = delete;
    PassingNow& operator=(const PassingNow&) = delete;
    RaceThread& Thread;
  };
  template <int RaceThread::*Count>
  struct Inside;
  using InStop = Inside<&RaceThread::Stops>;
  using InAsk = Inside<&RaceThread::Asks>;

  SeamPlace Place() const {
    if (Stops > 0) return SeamPlace::Stopping;
    if (Asks > 0) return SeamPlace::Asking;
    if (EndingTakes > 0) return SeamPlace::EndingStep;
    return SeamPlace::Elsewhere;
  }
};
thread_local RaceThread raceThread;

/// Counts the thread in a client's stop or ask while it lives; the first of either begins a new
/// operation's count of takes of the lock.
template <int RaceThread::*Count>
struct RaceThread::Inside {
  Inside() {
    ++(raceThread.*Count);
    if (raceThread.Stops + raceThread.Asks == 1) raceThread.OperationTakes = 0;
  }
  ~Inside() { --(raceThread.*Count); }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

class WaitingWorkRace final : WaitingWork::Seam {
  /// Counts a step among the steps on threads while it runs (and among its address's turns when
  /// it is a run's first), and reports a limit passed.
  class OnThread {
   public:
    OnThread(WaitingWorkRace& race, int address, bool inTurn)
        : race_(race), turns_(inTurn ? &race.inTurns_[address] : nullptr) {
      raceThread.EndingTakes = 0;
      if (++race_.onThreads_ > static_cast<int>(RaceLimits.Threads)) {
        race_.Found("more steps on threads at once than the work has threads");
      }
      if (turns_ != nullptr && ++*turns_ > static_cast<int>(RaceLimits.ThreadsPerAddress)) {
        race_.Found("an address ran more first steps at once than its threads");
      }
    }
    ~OnThread() {
      if (turns_ != nullptr) --*turns_;
      --race_.onThreads_;
      raceThread.EndingTakes = StepEndingTakes;
    }
    OnThread(const OnThread&) = delete;
    OnThread& operator=(const OnThread&) = delete;

   private:
    WaitingWorkRace& race_;
    std::atomic<int>* turns_;
  };

  /// What a pause waits for.
  struct RacePause {
    std::stop_token Settled;
    Clock::Duration Deadline{};
  };

 public:
  WaitingWorkRace(unsigned seed, int round, test::ScenarioReport& report)
      : seed_(seed + static_cast<unsigned>(round)),
        round_(round),
        shape_(RoundOf(round)),
        report_(report),
        clients_((Racers + 1) * shape_.Operations),
        waiting_(clock_, Logger("Aislewing.Api.WaitingWork"), RaceLimits) {
    waiting_.SetSeam(this);
  }

  void Run() {
    std::vector<std::thread> racers;
    for (int racer = 0; racer < Racers; ++racer) {
      racers.emplace_back([this, racer] { Race(racer); });
    }
    for (std::thread& racer : racers) racer.join();
    racing_ = false;
    // An operation the seam began on one of the work's threads ends before the work is drained
    // and the answers are read. It cannot wait for this thread, which holds nothing of the work.
    while (passes_ != 0) std::this_thread::yield();
    if (shape_.StopWhileAsking) {
      // Stopped and every ask returned: nothing is left, and no second stop hides a job opened
      // after the first.
      if (waiting_.Held() != WaitingWork::Holding{}) {
        Found("held once the clients had joined after the stop: " + Text(waiting_.Held()));
      }
    } else {
      Drain();
    }
    waiting_.CheckInvariants();
    // After a finding, the answers would only repeat it.
    if (!report_.Findings().empty()) return;
    for (int i = 0; i < asked_; ++i) CheckAnswer(i);
  }

 private:
  void Found(const std::string& finding) {
    report_.Found("round " + std::to_string(round_) + ": " + finding);
  }

  void Race(int racer) {
    std::seed_seq seeds{seed_, static_cast<unsigned>(racer)};
    std::mt19937 random(seeds);
    const auto pick = [&](int below) {
      return std::uniform_int_distribution(0, below - 1)(random);
    };
    // Once the work has filled, while the others ask; a few operations after it end the round.
    const int stopAt = shape_.StopWhileAsking && racer == 0 ? 20 + pick(40) : -1;
    int afterStop = 0;
    for (int i = 0; i < shape_.Operations && afterStop < OperationsAfterStop; ++i) {
      if (i == stopAt) {
        stopping_ = true;
        waiting_.Stop();
      }
      if (stopping_) ++afterStop;
      Operate(random);
      report_.Moved();
    }
  }

  /// One thing a client does, at random: asks (as a client already gone, sometimes), leaves,
  /// settles a thing, moves the clock or looks at the work.
  void Operate(std::mt19937& random) {
    const auto pick = [&](int below) {
      return std::uniform_int_distribution(0, below - 1)(random);
    };
    const int roll = pick(100);
    if (roll < 26) {
      AskFor(Ask::Photo, pick(shape_.Addresses), pick(Things), random);
    } else if (roll < 50) {
      AskFor(Ask::Detail, pick(shape_.Addresses), pick(Things), random);
    } else if (roll < 56) {
      AskFor(Ask::Command, pick(shape_.Addresses), 0, random);
    } else if (roll < 58) {
      AskFromAClientGoneAlready(pick(shape_.Addresses));
    } else if (roll < 72) {
      // Half the time one of the newest, whose ask may still be running.
      const int asked = std::min<int>(asked_, static_cast<int>(clients_.size()));
      if (asked > 0) {
        Leave(clients_[pick(2) == 0 ? std::max(0, asked - 1 - pick(Racers)) : pick(asked)]);
      }
    } else if (roll < 82) {
      const RaceThread::InStop stop;
      tokens_.Settle(pick(Things));
    } else if (roll < 94) {
      clock_.Advance(std::chrono::milliseconds(pick(1500)));
    } else {
      waiting_.CheckInvariants();
    }
  }

  /// Where the work lets go of its lock between two steps that belong together, the thread
  /// passing sleeps a few to a few hundred microseconds, or acts as another client, each as often
  /// as its place calls for (SeamMixAt), so that what may happen in that gap happens there often,
  /// not only by luck. Asks from here take client places of their own, up to a round's operations
  /// of one racer.
  void Pass() override {
    RaceThread& here = raceThread;
    if (here.Passing || !racing_) return;
    const RaceThread::PassingNow passing(here);
    // Counted before racing_ is read again: Run waits for the count once racing_ is false.
    ++passes_;
    if (racing_) {
      if (here.Round != this) {
        here.Round = this;
        here.Random.seed(seed_ ^ (0x9e3779b9u * static_cast<unsigned>(++seamStreams_)));
      }
      const SeamPlace place = here.Place();
      const bool inClientOperation = place == SeamPlace::Asking || place == SeamPlace::Stopping;
      const SeamMix mix =
          inClientOperation && here.OperationTakes++ == 0 ? SeamMix{} : SeamMixAt(place);
      if (here.EndingTakes > 0) --here.EndingTakes;
      const int roll = std::uniform_int_distribution(0, 999)(here.Random);
      if (roll < mix.Sleeps) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution(1, mix.SleepUs)(here.Random)));
      } else if (roll < mix.Sleeps + mix.Operations && here.Stops == 0 &&
                 seamAsks_++ < shape_.Operations) {
        Operate(here.Random);
      }
    }
    --passes_;
  }

  RacingClient& NewClient(Ask what, int thing) {
    RacingClient& client = clients_[asked_++];
    client.What = what;
    client.Thing = thing;
    client.AskedAt = clock_.Monotonic();
    return client;
  }

  /// A reset and a half-close look alike here: the request's abort signal stops.
  static void Leave(RacingClient& client) {
    client.Left = true;
    const RaceThread::InStop stop;
    client.Source.request_stop();
  }

  static Request From(int address, const RacingClient& client) {
    Request request;
    request.Remote = IpAddress::Parse("10.9.0." + std::to_string(address + 1));
    request.Abort = client.Source.get_token();
    return request;
  }

  /// A pause of one of four kinds: until a deadline passed already, or until a thing's token
  /// settles with no deadline, the two most often, so that a pause ending before its callback is
  /// attached is often followed by one that nothing but its own callback ends; until a token
  /// stopped already; or until a thing's token or a deadline the clock reaches.
  RacePause RandomPause(std::mt19937& random) {
    const Clock::Duration now = clock_.Monotonic();
    const std::stop_token thing = tokens_.Of(std::uniform_int_distribution(0, Things - 1)(random));
    const int roll = std::uniform_int_distribution(0, 99)(random);
    if (roll < 40) return {thing, now};
    if (roll < 80) return {thing, now + Never};
    if (roll < 90) return {tokens_.Stopped(), now + Never};
    return {thing, now + std::chrono::milliseconds(std::uniform_int_distribution(1, 3000)(random))};
  }

  /// Notes that `client`'s own step returned a pause: one that has ended as it begins (its
  /// deadline passed, or its token stopped) is never given up while the client is there.
  void OwnPause(RacingClient& client, const RacePause& pause) {
    const Clock::Duration now = clock_.Monotonic();
    client.LastAt = now.count();
    client.Last = pause.Settled.stop_requested() || pause.Deadline <= now ? OwnStep::PauseEnded
                                                                          : OwnStep::Paused;
  }

  void AskFor(Ask what, int address, int thing, std::mt19937& random) {
    const RaceThread::InAsk asking;
    RacingClient& client = NewClient(what, thing);
    const Request request = From(address, client);
    const std::string name = std::to_string(thing);
    switch (what) {
      case Ask::Photo: {
        const RacePause pause = RandomPause(random);
        client.Asked = waiting_.WhenSettled(request, {"photo", "photo " + name}, pause.Settled,
                                            pause.Deadline, [=, this, &client] {
                                              const OnThread step(*this, address, false);
                                              CheckPauseEnded(pause, "a photo's finishing step");
                                              client.Last = OwnStep::Answered;
                                              return Result::StatusOnly(200 + thing);
                                            });
        break;
      }
      case Ask::Detail:
        client.Asked = waiting_.RunShared(request, {"detail", "detail " + name},
                                          DetailSteps(client, address, thing, random(), 4, {}));
        break;
      case Ask::Command:
      case Ask::HeldCommand: {
        // It stays a moment on its thread, so that other steps meet it there.
        const int yields = std::uniform_int_distribution(0, 50)(random);
        client.Asked = waiting_.Run(request, "Package reload", [=, this, &client](std::stop_token) {
          const OnThread step(*this, address, true);
          client.Last = OwnStep::Answered;
          for (int i = 0; i < yields; ++i) std::this_thread::yield();
          return Result::StatusOnly(220);
        });
        break;
      }
    }
    Listen(client);
  }

  void AskFromAClientGoneAlready(int address) {
    const RaceThread::InAsk asking;
    RacingClient& client = NewClient(Ask::Command, 0);
    client.GoneBefore = true;
    Leave(client);
    client.Asked = waiting_.Run(From(address, client), "Source switch",
                                [](std::stop_token) { return Result::StatusOnly(220); });
    Listen(client);
  }

  /// Records the answer and what was so when it came.
  void Listen(RacingClient& client) {
    const auto answered = [this, &client](int status) {
      client.AnsweredAt = clock_.Monotonic().count();
      client.LeftFirst = client.Left.load();
      client.StoppingFirst = stopping_.load();
      client.Status = status;
      ++client.Answers;
      ++answered_;
    };
    if (client.Asked.Pending) {
      client.Asked.Pending->Then([answered](Result answer) { answered(answer.Status); });
    } else {
      answered(client.Asked.Status);
    }
  }

  /// A detail's steps: the first runs in its address's turn; each later one runs after a random
  /// pause; the last answers.
  WaitingWork::Steps DetailSteps(RacingClient& client, int address, int thing, std::uint32_t seed,
                                 int pauses, std::optional<RacePause> waited) {
    return [=, this, &client](std::stop_token) {
      const OnThread step(*this, address, !waited);
      if (waited) CheckPauseEnded(*waited, "a POI detail's step");
      if (pauses == 0) {
        client.Last = OwnStep::Answered;
        return WaitingWork::Step::Done(Result::StatusOnly(210 + thing));
      }
      std::mt19937 random(seed + static_cast<std::uint32_t>(pauses));
      const RacePause pause = RandomPause(random);
      OwnPause(client, pause);
      return WaitingWork::Step::After(pause.Settled, pause.Deadline,
                                      DetailSteps(client, address, thing, seed, pauses - 1, pause));
    };
  }

  void CheckPauseEnded(const RacePause& pause, const char* what) {
    if (!pause.Settled.stop_requested() && clock_.Monotonic() < pause.Deadline) {
      Found(std::string(what) + " ran before its pause ended");
    }
  }

  /// Polls until `done` says so, or a guard (in real time) runs out.
  template <typename Done>
  bool Comes(Done done) {
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      report_.Moved();
      if (std::chrono::steady_clock::now() > guard) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }

  static std::string Text(const WaitingWork::Holding& held) {
    std::ostringstream text;
    text << held;
    return text.str();
  }

  void Drain() {
    // Every pause ends once its token has stopped: the deadlines, some never coming, stay ahead.
    tokens_.Finish();
    if (!Comes([this] {
          const WaitingWork::Holding held = waiting_.Held();
          return held.Queued + held.Paused + held.Due + held.Stepping == 0;
        })) {
      return Found("steps still waiting 10 s after every token stopped: " + Text(waiting_.Held()));
    }
    // What was refused or given up is answered after its pause; then nothing is held, and the
    // answers taken off the books have been given.
    clock_.Advance(WaitingWork::RefusalDelay);
    if (!Comes([this] { return waiting_.Held() == WaitingWork::Holding{}; })) {
      return Found("counts not back to zero once everything ended: " + Text(waiting_.Held()));
    }
    Comes([this] { return answered_ == asked_; });
  }

  void CheckAnswer(int i) {
    const RacingClient& client = clients_[i];
    const std::string name = "client " + std::to_string(i) + " (" +
                             (client.What == Ask::Photo    ? "photo"
                              : client.What == Ask::Detail ? "POI detail"
                                                           : "command") +
                             ")";
    if (client.Answers != 1) {
      return Found(name + " got " + std::to_string(client.Answers) + " answers");
    }
    if (client.Asked.Pending && client.Asked.Pending->Completions() != 1) {
      Found(name + " was answered " + std::to_string(client.Asked.Pending->Completions()) +
            " times");
    }
    const int status = client.Status;
    if (client.GoneBefore) {
      if (client.Asked.Pending || status != 503) {
        Found(name + ", gone before it asked, was answered " + std::to_string(status) +
              (client.Asked.Pending ? " later" : ""));
      }
      return;
    }
    const int ok = client.What == Ask::Photo    ? 200 + client.Thing
                   : client.What == Ask::Detail ? 210 + client.Thing
                                                : 220;
    const OwnStep last = client.Last;
    if (last == OwnStep::Answered) {
      if (status != ok) Found(name + "'s own step answered, but it got " + std::to_string(status));
      return;
    }
    if (status == ok) return;
    if (status != 503) return Found(name + " was answered " + std::to_string(status));
    if (client.LeftFirst || client.StoppingFirst) return;
    // Neither gone nor stopping: refused at its ask, or given up later.
    if (!client.Asked.Pending) return Found(name + " was refused at once");
    if (last == OwnStep::PauseEnded) {
      Found(name + " was given up in a pause that had ended for it");
    }
    const Clock::Duration since = std::max(client.AskedAt, Clock::Duration(client.LastAt));
    if (Clock::Duration(client.AnsweredAt) < since + WaitingWork::RefusalDelay) {
      Found(name + " was answered 503 before a refusal's delay");
    }
  }

  const unsigned seed_;
  const int round_;
  const RaceRound shape_;
  test::ScenarioReport& report_;
  aislewing::test::ManualClock clock_;
  Tokens tokens_;
  std::vector<RacingClient> clients_;
  std::atomic<int> asked_ = 0;
  std::atomic<int> answered_ = 0;       ///< answers given, all clients together
  std::atomic<bool> stopping_ = false;  ///< set before the work is stopped
  std::atomic<int> onThreads_ = 0;
  std::array<std::atomic<int>, Addresses> inTurns_{};
  /// While the racers race, the seam acts; passes_ counts the threads acting there.
  std::atomic<bool> racing_ = true;
  std::atomic<int> passes_ = 0;
  std::atomic<int> seamAsks_ = 0;
  std::atomic<int> seamStreams_ = 0;
  WaitingWork waiting_;  ///< last: stopped before what its work uses goes
};

TEST(WaitingWorkModel, ClientsOnSeveralThreadsMeetRunsMidStepAndAreEachAnsweredOnce) {
  const unsigned seed = aislewing::test::TestSeed("WaitingWorkModel race");
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto report = std::make_shared<test::ScenarioReport>();
  const bool returned = test::RunGuarded(
      [seed](test::ScenarioReport& scenario) {
        for (int round = 0; round < RaceRounds && scenario.Findings().empty(); ++round) {
          std::make_unique<WaitingWorkRace>(seed, round, scenario)->Run();
        }
      },
      report, 10s);
  if (!returned) ADD_FAILURE() << "the waiting work locked up: nothing moved for 10 s";
  for (const std::string& finding : report->Findings()) ADD_FAILURE() << finding;
}

}  // namespace
}  // namespace aislewing::api
