#include "host/detail/ServerCore.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <future>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/ThisPc.hpp"
#include "host/detail/BeastWebSocket.hpp"
#include "host/detail/HttpSession.hpp"
#include "host/detail/ShedChoice.hpp"

namespace aislewing::host::detail {

namespace {

/// How often the read time-outs are checked.
constexpr std::chrono::seconds SweepInterval(1);
/// The most connections one shed closes: MaxShed or a sixteenth of those open, whichever is
/// more. Each shed weighs every connection, so under a flood larger than the limit a shed that
/// takes a sixteenth makes that cost a small part of each connection's.
constexpr std::size_t MaxShed = 256;
/// The most of a core the local network's sheds may take: each weighs every connection, so after
/// each the next waits until its processor time is this share of the time since it began. Four,
/// so that what the measure of a shed misses (the system's own work for it) still leaves it
/// within five (docs/benchmarks.md, shed-cost).
constexpr std::int64_t ShedSharePercent = 4;
/// The least time between a shed of the local network that closed only what idles at addresses
/// within their share (or nothing) and the next: hosts whose clients reconnect the moment theirs
/// are closed make such closes come back at once, and the loop of closing and accepting them
/// again, not the choice, would take the core. A newcomer waits half of it on average
/// (docs/benchmarks.md, ask-at-once). What an address past its share keeps waiting in the queue
/// is let in as fast as the sheds' cost allows.
constexpr std::chrono::milliseconds MinShedSpacing(25);
/// How long a shed of the local network that met another under way (any door's) holds its door
/// back before it looks again.
constexpr std::chrono::milliseconds ShedUnderWayPause(1);
/// How long the local network's door waits at most for a round of looks it asked for before it
/// sheds again: the round's end wakes it at once, unless the round ended before it began to wait.
constexpr std::chrono::milliseconds LookWait(5);
/// How long after it ends a round of looks serves a choice: the choice that asked for it comes as
/// it ends; one older was asked for a choice that never came (what waited got in meanwhile).
constexpr std::chrono::seconds LooksServe(1);
/// Descriptors held in reserve for this PC's door.
constexpr std::size_t ReserveDescriptors = 2;
/// The descriptors are counted at most this often while the local network's doors are full.
constexpr std::chrono::seconds CountInterval(1);
/// Worker threads for this PC's handlers where it has a door of its own: two, so that a long one
/// (an install being unpacked) leaves one for its bridge window's commands.
constexpr std::size_t OwnWorkerThreads = 2;
/// The most connections taken in one turn of an accept.
constexpr std::size_t MaxAcceptBatch = 64;
/// How a websocket given up to make room for another address's is closed: "try again later",
/// which a seat does once the slots have room again.
constexpr std::uint16_t SeatSlotsFullStatus = 1013;
constexpr std::string_view SeatSlotsFullReason = "seat slots are full";
/// What the log says of a websocket given up for a descriptor.
constexpr std::string_view DescriptorsShortWarning =
    "Descriptors are short: a websocket of {Address}, which holds more than its share, was closed "
    "to free its descriptor";

net::ip::address ToAsio(const api::IpAddress& address) {
  if (!address.IsV6) {
    net::ip::address_v4::bytes_type bytes{};
    std::copy_n(address.Bytes.begin(), 4, bytes.begin());
    return net::ip::address_v4(bytes);
  }
  net::ip::address_v6::bytes_type bytes{};
  std::copy(address.Bytes.begin(), address.Bytes.end(), bytes.begin());
  return net::ip::address_v6(bytes);
}

/// The process's descriptor limit; none when unlimited.
std::optional<std::size_t> SoftDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
}

/// How many of the descriptors under `limit` the process has open. One numbered at or above the
/// limit (inherited from a parent whose limit was higher) takes no room: the system hands out the
/// lowest free number, and only numbers under the limit.
std::size_t OpenDescriptors(std::size_t limit) {
  std::error_code ec;
  std::size_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().native();
    std::size_t number = 0;
    const auto [rest, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error == std::errc() && number < limit) ++open;
  }
  return open;
}

/// Whether an accept failed for want of descriptors (the process's or the system's).
bool OutOfDescriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec.value() == ENFILE;
}

/// The loopback addresses of this PC's doors beside a wildcard listener on `wildcard`: 127.0.0.1,
/// and ::1 too when it is IPv6 (which takes IPv4 peers as well).
std::vector<net::ip::address> ThisPcDoors(const net::ip::address& wildcard) {
  std::vector<net::ip::address> doors = {net::ip::address_v4::loopback()};
  if (wildcard.is_v6()) doors.emplace_back(net::ip::address_v6::loopback());
  return doors;
}

/// The processor time the calling thread has used.
std::chrono::nanoseconds ThreadTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

/// How many connections wait in the listener's queue (0 when the system does not say).
std::size_t Queued(tcp::acceptor& acceptor) {
  // A listening socket's TCP_INFO counts the connections its accept queue holds.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_unacked;
}

}  // namespace

api::IpAddress FromAsio(const net::ip::address& address) {
  api::IpAddress out;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.Bytes.begin());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.Bytes.begin());
    out.IsV6 = true;
  }
  return out;
}

bool FromThisPc(const std::optional<api::IpAddress>& remote) {
  // Decided on the address as limits are shared out, as the log's budgets decide it.
  return remote && IsThisPc(api::ClientKey(*remote));
}

// ---- Counts and lists

void LiveConnections::Enter() {
  std::lock_guard lock(mutex_);
  ++live_;
}

void LiveConnections::LetGo(bool going) {
  std::lock_guard lock(mutex_);
  ++letGo_;
  if (going) --going_;
}

void LiveConnections::Going() {
  std::lock_guard lock(mutex_);
  ++going_;
}

void LiveConnections::Leave(bool letGo, bool going) {
  std::lock_guard lock(mutex_);
  ++closed_;
  if (letGo) --letGo_;
  if (going) --going_;
  if (--live_ == 0) changed_.notify_all();
}

int LiveConnections::Count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

int LiveConnections::Holding() const {
  std::lock_guard lock(mutex_);
  return live_ - letGo_;
}

int LiveConnections::HoldingNotGoing() const {
  std::lock_guard lock(mutex_);
  return live_ - letGo_ - going_;
}

int LiveConnections::WaitForNone(std::chrono::milliseconds budget) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, budget, [this] { return live_ == 0; });
  return live_;
}

std::uint64_t LiveConnections::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void SessionList::Add(const std::shared_ptr<HttpSession>& session) {
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= 2 * kept_) {
    std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
    kept_ = std::max<std::size_t>(sessions_.size(), 64);
  }
  sessions_.push_back(session);
}

std::vector<std::shared_ptr<HttpSession>> SessionList::Alive() {
  std::vector<std::shared_ptr<HttpSession>> alive;
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&alive](const auto& weak) {
    auto session = weak.lock();
    if (!session) return true;
    alive.push_back(std::move(session));
    return false;
  });
  kept_ = std::max<std::size_t>(sessions_.size(), 64);
  return alive;
}

// ---- Start and stop

ServerCore::ServerCore(std::shared_ptr<const RequestPipeline> pipeline, HttpServerOptions options,
                       Logger log)
    : Pipeline(std::move(pipeline)),
      Options(std::move(options)),
      Log(std::move(log)),
      Time(Options.Time != nullptr ? *Options.Time : SystemClock::Instance()),
      LanBodies(Options.BodyMemoryBytes),
      OwnBodies(Options.OwnBodyMemoryBytes),
      seats_(std::in_place, std::nullopt),
      workers_(std::max<std::size_t>(1, Options.WorkerThreads)),
      ownWorkers_(OwnWorkerThreads) {}

ServerCore::~ServerCore() {
  for (const int fd : reserve_) ::close(fd);
}

std::unique_ptr<tcp::acceptor> ServerCore::Open(const net::any_io_executor& executor,
                                                const tcp::endpoint& where, bool reusePort) {
  auto acceptor = std::make_unique<tcp::acceptor>(executor);
  acceptor->open(where.protocol());
  acceptor->set_option(net::socket_base::reuse_address(true));
  if (where.address().is_v6()) {
    // An IPv6 wildcard also takes IPv4 peers, which then appear in their ::ffff: form.
    boost::system::error_code ignored;
    acceptor->set_option(net::ip::v6_only(false), ignored);
  }
  if (reusePort) {
    const int one = 1;
    if (::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      throw boost::system::system_error(errno, boost::system::system_category());
    }
  }
  acceptor->bind(where);
  return acceptor;
}

std::unique_ptr<tcp::acceptor> ServerCore::Listen(const net::any_io_executor& executor,
                                                  const tcp::endpoint& where, bool reusePort) {
  auto acceptor = Open(executor, where, reusePort);
  acceptor->listen(net::socket_base::max_listen_connections);
  // Accepts that find the queue empty return at once (AcceptWaiting).
  acceptor->non_blocking(true);
  return acceptor;
}

void ServerCore::Bind() {
  for (const auto& endpoint : HttpServer::ParseUrls(Options.Urls, Options.Port)) {
    const tcp::endpoint where(ToAsio(endpoint.Address), endpoint.Port);
    // A wildcard listener shares its port with this PC's doors, which takes SO_REUSEPORT on
    // both; sharing would also let a second bridge listen there unnoticed, so a plain bind asks
    // first whether the port is taken.
    const bool wildcard = where.address().is_unspecified();
    std::unique_ptr<tcp::acceptor> acceptor;
    const auto chain = net::make_strand(io_);
    try {
      if (wildcard && endpoint.Port != 0) Open(chain, where, false);
      acceptor = Listen(chain, where, wildcard);
    } catch (const boost::system::system_error& error) {
      throw std::system_error(error.code(), "Failed to bind to address http://" +
                                                endpoint.Address.ToString() + ":" +
                                                std::to_string(endpoint.Port));
    }
    bound_.push_back(
        {FromAsio(acceptor->local_endpoint().address()), acceptor->local_endpoint().port()});
    doors_.push_back({&io_, chain, std::move(acceptor), std::make_unique<net::steady_timer>(chain),
                      /*ThisPc=*/false});
  }
  // This PC's doors: its browser and tools connect to the loopback address, and the system
  // hands such a connection to the listener bound to that very address before a wildcard one,
  // so it never waits in a queue behind the local network's.
  const std::size_t named = doors_.size();
  for (std::size_t i = 0; i < named; ++i) {
    const auto wildcard = doors_[i].Acceptor->local_endpoint();
    if (!wildcard.address().is_unspecified()) continue;
    for (const auto& loopback : ThisPcDoors(wildcard.address())) {
      const tcp::endpoint where(loopback, wildcard.port());
      const bool open = std::any_of(doors_.begin(), doors_.end(), [&](const Door& door) {
        return door.Acceptor->local_endpoint() == where;
      });
      if (open) continue;
      try {
        const auto chain = net::make_strand(ownIo_);
        doors_.push_back({&ownIo_, chain, Listen(chain, where, true),
                          std::make_unique<net::steady_timer>(chain), /*ThisPc=*/true});
        thisPcDoor_ = true;
      } catch (const boost::system::system_error& error) {
        Log.Warn(
            "This PC's own listener on {Address} could not be opened ({Error}); its connections "
            "come through the shared one",
            where.address().to_string(), error.code().message());
      }
    }
  }
}

void ServerCore::Start() {
  if (started_) return;
  // A bind that fails leaves the server as it was before Start: nothing runs, so there is
  // nothing for Stop (or the destructor) to wait for.
  try {
    Bind();
  } catch (...) {
    doors_.clear();
    bound_.clear();
    throw;
  }
  started_ = true;
  limit_ = SoftDescriptorLimit();
  if (limit_) RefillReserve();
  CountDescriptors(true);
  work_.emplace(io_.get_executor());
  for (auto& door : doors_) {
    net::post(door.Chain, [this, &door] { Accept(door, std::chrono::milliseconds(0)); });
  }
  const std::size_t threads = std::max<std::size_t>(1, Options.IoThreads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
  if (thisPcDoor_) {
    ownWork_.emplace(ownIo_.get_executor());
    threads_.emplace_back([this] { ownIo_.run(); });
  }
  watchdog_ = std::jthread([this](std::stop_token stop) { RunWatchdog(stop); });
}

void ServerCore::Stop(std::chrono::milliseconds budget) {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stop_.request_stop();
  watchdog_.request_stop();
  if (watchdog_.joinable()) watchdog_.join();
  // No new connections from here on: the acceptors close on their doors' chains before anything
  // else is torn down.
  const auto closeBy = std::chrono::steady_clock::now() + budget;
  std::vector<std::future<void>> doorsClosed;
  for (auto& door : doors_) {
    // Shared with the closing, which may run after a wait that ran out.
    auto closed = std::make_shared<std::promise<void>>();
    doorsClosed.push_back(closed->get_future());
    net::post(door.Chain, [&door, closed] {
      boost::system::error_code ignored;
      door.Acceptor->close(ignored);
      closed->set_value();
    });
  }
  for (auto& closed : doorsClosed) closed.wait_until(closeBy);
  for (const auto& session : sessions_.Alive()) session->Cancel();
  std::vector<std::weak_ptr<BeastWebSocket>> sockets;
  {
    std::lock_guard lock(seatsMutex_);
    sockets = seats_->All();
  }
  for (const auto& weak : sockets) {
    if (auto socket = weak.lock()) socket->Abort();
  }
  if (const int open = Live.WaitForNone(budget); open > 0) {
    Log.Warn("{Count} connections were still open when the server stopped", open);
  }
  work_.reset();
  ownWork_.reset();
  io_.stop();
  ownIo_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  for (auto& door : doors_) {
    boost::system::error_code ignored;
    door.Acceptor->close(ignored);
  }
  // A body still waiting for room holds its session in the wait's callback: the sessions go
  // now, while the io_context their sockets belong to and the counts they report to are there.
  LanBodies.DropWaitCallbacks();
  OwnBodies.DropWaitCallbacks();
  workers_.stop();
  workers_.join();
  ownWorkers_.stop();
  ownWorkers_.join();
}

// ---- Accepting

void ServerCore::Accept(Door& door, std::chrono::milliseconds backoff) {
  if (!door.ThisPc && Full()) return AcceptLater(door, backoff, {});
  door.Acceptor->async_accept(
      net::make_strand(*door.Io), [this, &door, backoff](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || stop_.stop_requested()) return;
        // A failure after a success backs off from the start again.
        auto failures = backoff;
        if (!ec) {
          Serve(std::move(socket));
          std::size_t taken = 1;
          ec = AcceptWaiting(door, taken);
          // This PC's connections are never held back, but the local network gives up as many as
          // they take past its bound.
          if (door.ThisPc && Full()) ShedConnections(0, true);
          if (reserveShort_) RefillReserve();
          if (!ec) return Accept(door, std::chrono::milliseconds(0));
          failures = std::chrono::milliseconds(0);
        }
        if (door.ThisPc && OutOfDescriptors(ec) && AcceptFromReserve(door)) {
          return Accept(door, std::chrono::milliseconds(0));
        }
        AcceptLater(door, failures, ec);
      });
}

void ServerCore::AcceptLater(Door& door, std::chrono::milliseconds failures, beast::error_code ec) {
  if (ec) {
    acceptFailed_.Warn("Accepting a connection failed: {Error}", ec.message());
  } else {
    connectionsFull_.Warn(
        "Accepting waits: {Count} connections are open, the most this process's descriptor "
        "limit leaves room for beside its files",
        maxAccepted_.load());
  }
  using std::chrono::milliseconds;
  const auto wait = std::clamp(failures * 2, milliseconds(10), milliseconds(1000));
  if (!ec || OutOfDescriptors(ec)) {
    // The program may hold more descriptors than last counted (or fewer): the bounds follow.
    CountDescriptors();
    if (ec || Full()) {
      // The system counts what waits in the queue; a refused descriptor means one waits at least.
      const std::size_t waiting = std::max<std::size_t>(Queued(*door.Acceptor), ec ? 1 : 0);
      const auto shed = ShedConnections(waiting, door.ThisPc, static_cast<bool>(ec));
      // Room comes as the closes run, as connections end by themselves or begin to idle; what
      // is fresh, passed over or still in its grace turns within HeadGrace. Not sooner than the
      // next shed's spacing allows, which is what a wait for room is then for.
      const std::chrono::steady_clock::duration pause =
          shed.HeldBack ? std::clamp<std::chrono::steady_clock::duration>(
                              *shed.HeldBack, milliseconds(1), milliseconds(1000))
                        : std::chrono::steady_clock::duration(ShedChoice::HeadGrace);
      // With nothing waiting, a newcomer's arrival is what the door waits for too.
      return WaitForRoom(door, pause, shed.HeldBack ? failures : milliseconds(0),
                         waiting == 0 && !shed.HeldBack, shed.ForLooks);
    }
  }
  door.Pause->expires_after(wait);
  door.Pause->async_wait([this, &door, wait](beast::error_code waitError) {
    if (waitError || stop_.stop_requested()) return;
    Accept(door, wait);
  });
}

void ServerCore::WaitForRoom(Door& door, std::chrono::steady_clock::duration wait,
                             std::chrono::milliseconds next, bool orArrival, bool orLooks) {
  const std::uint64_t pause = ++door.RoomPauses;
  // Published before the pause is armed: a waker that takes it now posts its Accept to the
  // chain, which runs it only once this step has armed the timer and the watch.
  *door.WaitingForRoom = pause;
  // Ended by its time, by a newcomer's arrival or by room (RoomMayHaveCome), or put aside by a
  // later pause: only the first to end the pause still waiting goes on.
  const auto ended = [this, &door, next, pause](beast::error_code) {
    auto waiting = pause;
    if (!door.WaitingForRoom->compare_exchange_strong(waiting, 0)) return;
    if (stop_.stop_requested()) return;
    Accept(door, next);
  };
  door.Pause->expires_after(wait);
  door.Pause->async_wait(ended);
  // A wait for an arrival outlives a pause its time ended: it is made once, and ends whichever
  // pause waits when the connection comes, as room coming would.
  if (orArrival && !door.WatchingArrivals) {
    door.WatchingArrivals = true;
    door.Acceptor->async_wait(tcp::acceptor::wait_read, [this, &door](beast::error_code ec) {
      door.WatchingArrivals = false;
      if (ec || stop_.stop_requested() || door.WaitingForRoom->exchange(0) == 0) return;
      Accept(door, std::chrono::milliseconds(0));
    });
  }
  // The closes a shed handed out may all have run before the pause began, their room with them;
  // and the round of looks a shed waits for may have ended, its wake finding no pause yet.
  if ((!door.ThisPc && !Full()) || (orLooks && lookedAt_ != 0)) {
    net::post(door.Chain, [ended] { ended({}); });
  }
}

void ServerCore::RoomMayHaveCome() {
  if (roomWakes_) roomWakes_();
  if (!started_ || stop_.stop_requested()) return;
  for (auto& door : doors_) {
    // The pause's time is left to run out by itself: its timer is its accepts' chain's alone.
    if (door.WaitingForRoom->exchange(0) == 0) continue;
    net::post(door.Chain, [this, &door] {
      if (!stop_.stop_requested()) Accept(door, std::chrono::milliseconds(0));
    });
  }
}

std::size_t ServerCore::MostShed() const {
  return std::max(MaxShed, static_cast<std::size_t>(std::max(Live.Count(), 0)) / 16);
}

bool ServerCore::Full() const {
  const std::size_t most = maxAccepted_.load();
  return most != 0 && static_cast<std::size_t>(std::max(Live.Holding(), 0)) >= most;
}

bool ServerCore::AcceptFromReserve(Door& door) {
  {
    std::lock_guard lock(reserveMutex_);
    if (reserve_.empty()) return false;
    ::close(reserve_.back());
    reserve_.pop_back();
    reserveShort_ = true;
  }
  tcp::socket socket(net::make_strand(*door.Io));
  beast::error_code ec;
  door.Acceptor->accept(socket, ec);
  if (ec) {
    // Nothing waited after all, or another door took the descriptor first.
    RefillReserve();
    return false;
  }
  Serve(std::move(socket));
  ShedConnections(1, true, true);
  return true;
}

void ServerCore::RefillReserve() {
  std::lock_guard lock(reserveMutex_);
  while (reserve_.size() < ReserveDescriptors) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    reserve_.push_back(fd);
  }
  reserveShort_ = reserve_.size() < ReserveDescriptors;
}

void ServerCore::CountDescriptors(bool now) {
  if (!limit_) return;
  const auto tick = std::chrono::steady_clock::now().time_since_epoch();
  auto last = counted_.load();
  const auto since = tick - std::chrono::steady_clock::duration(last);
  if (!now && last != 0 && since < CountInterval) return;
  // One thread counts; the others go on with the bounds as they are.
  if (!counted_.compare_exchange_strong(last, tick.count())) return;
  const std::size_t open = OpenDescriptors(*limit_);
  const auto live = static_cast<std::size_t>(std::max(Live.Holding(), 0));
  const auto bounds = DescriptorBounds::For(limit_, open > live ? open - live : 0);
  // 0 stands for no bound: a bound of none is one.
  maxAccepted_ = bounds.Connections ? std::max<std::size_t>(*bounds.Connections, 1) : 0;
  maxWebSockets_ = bounds.WebSockets.value_or(0);
  GivenUpSeats givenUp;
  {
    std::lock_guard lock(seatsMutex_);
    seats_->SetSlots(bounds.WebSockets);
    // Websockets past a bound that fell (the program holds more descriptors) give theirs up now:
    // else every newcomer would be refused until as many had gone by themselves.
    const std::size_t held = seats_->Held();
    if (bounds.WebSockets && held > *bounds.WebSockets) {
      givenUp = GiveUpSeats(held - *bounds.WebSockets, Time.Monotonic());
    }
  }
  CloseGivenUp(givenUp, DescriptorsShortWarning);
}

void ServerCore::Serve(tcp::socket&& socket) {
  auto session = std::make_shared<HttpSession>(std::move(socket), *this);
  sessions_.Add(session);
  session->Start();
}

beast::error_code ServerCore::AcceptWaiting(Door& door, std::size_t& taken) {
  for (std::size_t batch = 0; batch < MaxAcceptBatch && (door.ThisPc || !Full()); ++batch) {
    tcp::socket socket(net::make_strand(*door.Io));
    beast::error_code ec;
    door.Acceptor->accept(socket, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) break;
    if (ec) return ec;
    Serve(std::move(socket));
    ++taken;
  }
  return {};
}

ServerCore::ShedOutcome ServerCore::ShedConnections(std::size_t waiting, bool forThisPc,
                                                    bool systemShort) {
  // A shed with nothing waiting has nothing to do, and costs nothing.
  if (!forThisPc && waiting == 0) return {std::nullopt, 0};
  // One shed at a time, whichever door's: each door's steps run on a chain of their own, and two
  // sheds that counted what is held before either marked what it chose would each close what
  // the bound needs. This PC's door waits for one under way (a choice's time: milliseconds at
  // most), as it must give back what it took past the bound; the local network's does not hold
  // its I/O thread up meanwhile, but looks again a moment later.
  std::unique_lock oneAtATime(shedding_, std::defer_lock);
  if (forThisPc) {
    oneAtATime.lock();
  } else if (!oneAtATime.try_lock()) {
    return {ShedUnderWayPause, 0};
  }
  // The local network's sheds are spaced by what they cost; this PC's are not held back.
  if (!forThisPc) {
    if (const auto wait = UntilNextShed()) return {wait, 0};
  }
  const auto began = std::chrono::steady_clock::now();
  const auto cost = ThreadTime();
  // This PC's connections are not for this PC to give, nor where they came through a door of
  // their own: the local network's bound is not theirs to make room in.
  std::chrono::nanoseconds asked{0};
  auto chosen = ChooseToShed(waiting, !forThisPc && !thisPcDoor_, systemShort, !forThisPc, asked);
  // The strands look at the answers in flight first: the choice comes once they have, and its
  // spacing counts what asking for that round cost (the round's end wakes the door).
  if (!chosen) {
    roundCost_ += ThreadTime() - cost;
    return {LookWait, 0, true};
  }
  const std::size_t closing = chosen->size();
  // The local network's next shed waits until this one's cost is ShedSharePercent of the time
  // since it began; after one that took only what idles at addresses within their share (or
  // nothing), until MinShedSpacing since it began as well; after one that took from an address
  // past its share, for its cost alone.
  const bool pastShare =
      std::ranges::any_of(*chosen, [](const ToShed& shed) { return shed.PastShare; });
  HandOutCloses(std::move(*chosen));
  if (!forThisPc) {
    SpaceSheds(ThreadTime() - cost + asked, pastShare ? began : began + MinShedSpacing);
  }
  // This PC needs a descriptor and the local network has no plain connection to give: a
  // websocket past its address's share gives its own up. Needed when the system refused one, or
  // when what is held, less what is going, is past the bound still; not when this PC's
  // connection only brought it to the bound.
  // The websocket is taken off its slot and counted as going before the next shed may count what
  // is held: else one of the local network's coming between would still count it held, and close
  // a plain connection for the same excess.
  const std::size_t room = maxAccepted_.load();
  GivenUpSeats givenUp;
  if (forThisPc && closing == 0 && (systemShort || (room != 0 && HeldNotGoing() > room))) {
    std::lock_guard lock(seatsMutex_);
    givenUp = GiveUpSeats(1, Time.Monotonic());
  }
  oneAtATime.unlock();
  CloseGivenUp(givenUp, DescriptorsShortWarning);
  return {std::nullopt, closing};
}

std::optional<std::chrono::steady_clock::duration> ServerCore::UntilNextShed() const {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const std::chrono::steady_clock::duration due(nextShed_.load());
  if (now < due) return due - now;
  return std::nullopt;
}

std::optional<std::vector<ServerCore::ToShed>> ServerCore::ChooseToShed(
    std::size_t waiting, bool withOwn, bool systemShort, bool afterLooks,
    std::chrono::nanoseconds& asked) {
  const std::size_t room = maxAccepted_.load();
  // What waits fits, or this PC's door took nothing past the bound: nothing is weighed.
  if (!systemShort && room != 0 && HeldNotGoing() + waiting <= room) {
    return std::vector<ToShed>();
  }
  // A round of looks is under way: the choice comes once it has ended.
  if (afterLooks && looking_) return std::nullopt;
  std::vector<std::shared_ptr<HttpSession>> sessions;
  std::vector<ShedChoice::Connection> connections;
  const auto list = [&] {
    sessions.clear();
    connections.clear();
    for (auto& session : sessions_.Alive()) {
      if ((session->IsOwn() && !withOwn) || session->ShedPending()) continue;
      if (const auto activity = session->Activity()) {
        connections.push_back(*activity);
        sessions.push_back(std::move(session));
      }
    }
  };
  list();
  // An answer in flight is weighed by what its client has acknowledged by now, not when its
  // strand last looked: the look after its last piece came before its client could acknowledge
  // that piece, and a kept connection whose client has all of its answer idles. The local
  // network's choice is made on a round of looks that ended a moment ago, or waits for one.
  if (afterLooks) {
    if (const auto cost = TakeLooks()) {
      asked = *cost;
    } else {
      switch (AskToLook(sessions)) {
        case Round::None:
          break;
        case Round::UnderWay:
          return std::nullopt;
        case Round::Ended:
          // Every look ran within the asking (the strands' threads were free): the choice is
          // made now, on what they saw, not after a wait for the round's end, whose wake came
          // before the door began to wait.
          TakeLooks();
          list();
          break;
      }
    }
  }
  // Counted again now that they are listed: a flood whose connections have closed by themselves
  // since the door found the bound full needs no shed.
  const std::size_t held = HeldNotGoing();
  ShedChoice::Bound bound{room, held > connections.size() ? held - connections.size() : 0, waiting};
  // The system itself refused a descriptor (or there is no bound): whatever the bound says, each
  // that waits needs one freed.
  if (systemShort || room == 0) {
    bound.Room = std::min(room == 0 ? std::numeric_limits<std::size_t>::max() : room,
                          connections.size() + bound.Unlisted);
  }
  std::vector<ToShed> chosen;
  for (const auto& pick : ShedChoice::Choose(connections, Time.Monotonic(), MostShed(), bound)) {
    chosen.push_back({std::move(sessions[pick.Index]), pick.IdleOnly, pick.PastShare});
  }
  return chosen;
}

std::size_t ServerCore::HeldNotGoing() const {
  // What is going is read first: a close that runs between the two reads (it lets its descriptor
  // go, then leaves what is going) then makes the count one low, which the next shed makes up
  // for, never one high, which would close a connection or a websocket the bound does not need
  // closed.
  const std::size_t going = closing_.load();
  // Websockets given up and on their way out are counted apart, with what is held.
  const auto held = static_cast<std::size_t>(std::max(Live.HoldingNotGoing(), 0));
  return held > going ? held - going : 0;
}

std::optional<std::chrono::nanoseconds> ServerCore::TakeLooks() {
  const auto ended = lookedAt_.exchange(0);
  if (ended == 0) return std::nullopt;
  // The round's asking is charged to the choice made on it, or to none: one that served no
  // choice (what waited got in meanwhile) is charged to no later one.
  const auto cost = std::exchange(roundCost_, std::chrono::nanoseconds(0));
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  if (now - std::chrono::steady_clock::duration(ended) >= LooksServe) return std::nullopt;
  return cost;
}

ServerCore::Round ServerCore::AskToLook(const std::vector<std::shared_ptr<HttpSession>>& sessions) {
  if (std::ranges::none_of(sessions,
                           [](const auto& session) { return session->AnswerInFlight(); })) {
    return Round::None;
  }
  // One round at a time: another door's serves this one too.
  bool underWay = false;
  if (!looking_.compare_exchange_strong(underWay, true)) return Round::UnderWay;
  roundCost_ = std::chrono::nanoseconds(0);
  // Counted before each is asked, and held by the asking itself until all are: a look that runs
  // meanwhile never ends the round early.
  looksLeft_ = 1;
  for (const auto& session : sessions) {
    ++looksLeft_;
    if (!session->LookAtAnswer(true)) --looksLeft_;
  }
  if (looksAsked_) looksAsked_();
  return Looked() ? Round::Ended : Round::UnderWay;
}

bool ServerCore::Looked() {
  if (--looksLeft_ != 0) return false;
  lookedAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
  looking_ = false;
  // The doors that wait for it choose now.
  RoomMayHaveCome();
  return true;
}

void ServerCore::HandOutCloses(std::vector<ToShed> chosen) {
  // Each closes on its own strand as the I/O threads get to it, not inside the choice, which
  // holds up this door's accepts meanwhile and is timed by its processor time: posted, as this
  // door's thread may be the one its strand would run on at once.
  closing_ += chosen.size();
  for (auto& shed : chosen) {
    shed.Session->ChosenToShed();
    const auto strand = shed.Session->Executor();
    net::post(strand, [this, session = std::move(shed.Session), idleOnly = shed.IdleOnly] {
      session->Shed([this](bool) { --closing_; }, idleOnly);
    });
  }
}

void ServerCore::SpaceSheds(std::chrono::nanoseconds took,
                            std::chrono::steady_clock::time_point notBefore) {
  // The shed's cost is the processor time it took, not the time it lasted on a core shared with
  // the connections' work, nor the closes, which run after it and which any way of choosing pays.
  using Steady = std::chrono::steady_clock;
  const auto next = std::max(Steady::now() + std::chrono::duration_cast<Steady::duration>(took) *
                                                 (100 / ShedSharePercent - 1),
                             notBefore)
                        .time_since_epoch();
  auto last = nextShed_.load();
  while (last < next.count() && !nextShed_.compare_exchange_weak(last, next.count())) {
  }
}

ServerCore::GivenUpSeats ServerCore::GiveUpSeats(std::size_t count, Clock::Duration now) {
  GivenUpSeats givenUp;
  for (; count > 0; --count) {
    auto seat = seats_->GiveUpOne(now);
    if (!seat) break;
    Live.Going();
    givenUp.push_back(std::move(*seat));
  }
  return givenUp;
}

void ServerCore::CloseGivenUp(const GivenUpSeats& seats, std::string_view warning) {
  for (const auto& [seat, address] : seats) {
    seatsShared_.Warn(warning, address);
    // Closed now, not after a closing handshake: a client that never answers its close would keep
    // the slot or the descriptor it was given up for.
    if (auto socket = seat.lock()) {
      socket->Dismiss(SeatSlotsFullStatus, std::string(SeatSlotsFullReason));
    }
  }
}

// ---- Websockets

std::optional<SeatId> ServerCore::TakeSeat(
    const std::string& clientKey, bool exempt,
    const std::function<std::weak_ptr<BeastWebSocket>(SeatId)>& open) {
  std::optional<SeatSlots<std::weak_ptr<BeastWebSocket>>::Taken> taken;
  {
    std::lock_guard lock(seatsMutex_);
    taken = seats_->Take(clientKey, exempt, Time.Monotonic(), open);
    if (taken && taken->GivenUp) Live.Going();
  }
  if (!taken) {
    webSocketsFull_.Warn(
        "A websocket was refused: the {Count} websockets this process's descriptor limit leaves "
        "room for are open, and its address holds its share of them",
        maxWebSockets_.load());
    // The program may hold fewer descriptors than last counted, and the slots be more.
    CountDescriptors();
    return std::nullopt;
  }
  if (taken->GivenUp) {
    CloseGivenUp({std::move(*taken->GivenUp)},
                 "Seat slots are full: a websocket of {Address}, which holds more than its share, "
                 "was closed to make room for another address's");
  }
  return taken->Mine;
}

void ServerCore::WebSocketGone(const std::string& clientKey, SeatId id) {
  bool givenUp = false;
  {
    std::lock_guard lock(seatsMutex_);
    givenUp = !seats_->Release(clientKey, id, Time.Monotonic());
  }
  // Its socket is closed: it holds no descriptor from here, given up or not, so a door waiting
  // for room (this PC's shed gave it up for one, or the bound was full) finds it now, not when
  // its pause runs out. Woken while it still counts as alive, so that a stop still waits for it.
  Live.LetGo(givenUp);
  RoomMayHaveCome();
  // Last: a stop waits for every connection to leave, and the server may be gone after it.
  Live.Leave(true);
}

// ---- Watchdog

void ServerCore::RunWatchdog(std::stop_token stop) {
  while (Time.SleepFor(SweepInterval, stop)) {
    const auto now = Time.Monotonic();
    for (const auto& session : sessions_.Alive()) {
      if (session->Due(now)) session->Expire();
      if (session->WaitsForRoom()) session->CheckDeparted();
      // An answer in flight progresses only as its client acknowledges it, which nothing else
      // tells: its strand looks once a sweep.
      session->LookAtAnswer();
    }
    if (reserveShort_) RefillReserve();
    // Memory freed by closed connections, or by bodies that grew and went, stays with the
    // allocator, scattered between what is still in use, until it is trimmed.
    const auto open = static_cast<std::size_t>(std::max(Live.Count(), 0));
    if (trim_.WorthReading(Live.Closed(), open, LanBodies.Used() + OwnBodies.Used())) {
      const auto heap = ::mallinfo2();
      if (trim_.Due(heap.uordblks, heap.fordblks)) ::malloc_trim(0);
    }
  }
}

}  // namespace aislewing::host::detail
