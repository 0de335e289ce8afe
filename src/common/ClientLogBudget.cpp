/*
 * Decides under the lock whether a client's line fits its budgets, then writes it and any
 * summaries due once the lock is released. Write and Tick both close a minute that is over, and
 * WriteLeftOut closes an open one early. Closing empties the table through the same step that
 * makes room when it is full, so both paths report an address's count. Methods named Locked need
 * the caller to hold mutex_.
 */
#include "common/ClientLogBudget.hpp"

#include <cassert>
#include <utility>

#include "common/ThisPc.hpp"

namespace aislewing {

ClientLogBudget::ClientLogBudget(const Clock& clock) : ClientLogBudget(clock, Limits()) {}

ClientLogBudget::ClientLogBudget(const Clock& clock, Limits limits, Logger log)
    : limits_(limits), log_(std::move(log)), minutes_(clock) {}

void ClientLogBudget::Write(std::string_view address, const Logger& log, LogLevel level,
                            std::string message, std::optional<std::string> exceptionText) {
  const std::size_t bytes = message.size() + (exceptionText ? exceptionText->size() : 0);
  Summaries summaries;
  bool written = false;
  {
    std::lock_guard lock(mutex_);
    written = AdmitLocked(address, bytes, summaries);
  }
  // Summaries go first, so the counts of the closed minute stand in the log before the first line
  // of the new one.
  WriteSummaries(summaries);
  if (written) log.WriteRendered(level, std::move(message), std::move(exceptionText));
}

bool ClientLogBudget::AdmitLocked(std::string_view address, std::size_t bytes,
                                  Summaries& summaries) {
  // Closing must come before the counting below, or this line would be charged to the minute that
  // is over.
  if (minutes_.Over()) CloseLocked(summaries);
  minutes_.Begin();
  auto found = byAddress_.find(address);
  if (found == byAddress_.end()) {
    if (addresses_.size() >= limits_.Addresses) ForgetFirstLocked(summaries);
    addresses_.push_back(AddressCounts{std::string(address), {}, false});
    // The key views the string inside the list node, which stays put while other nodes come and
    // go. A view of the `address` parameter could outlive the caller's text.
    found = byAddress_.emplace(addresses_.back().Address, std::prev(addresses_.end())).first;
  }
  assert(byAddress_.size() == addresses_.size());
  AddressCounts& counts = *found->second;
  if (counts.Used.Lines >= limits_.LinesPerAddress ||
      counts.Used.Bytes >= limits_.BytesPerAddress) {
    ++counts.Used.LeftOut;
    return false;
  }
  const bool all = !IsThisPc(address);
  if (all && (allClients_.Lines >= limits_.LinesInAll || allClients_.Bytes >= limits_.BytesInAll)) {
    ++allClients_.LeftOut;
    if (!counts.LeftOutOfAll) {
      counts.LeftOutOfAll = true;
      ++allAddresses_;
    }
    // Used is untouched here, so a line refused by the shared budget costs the address nothing of
    // its own.
    return false;
  }
  ++counts.Used.Lines;
  counts.Used.Bytes += bytes;
  if (all) {
    ++allClients_.Lines;
    allClients_.Bytes += bytes;
  }
  return true;
}

void ClientLogBudget::Tick() {
  if (!minutes_.Ticking()) return;
  Summaries summaries;
  {
    std::lock_guard lock(mutex_);
    // Asked under the lock, since a line on another thread may have closed the minute after
    // Ticking was read.
    if (minutes_.Over()) CloseLocked(summaries);
  }
  WriteSummaries(summaries);
}

void ClientLogBudget::WriteLeftOut() {
  Summaries summaries;
  {
    std::lock_guard lock(mutex_);
    if (minutes_.Open()) CloseLocked(summaries);
  }
  WriteSummaries(summaries);
}

std::size_t ClientLogBudget::Addresses() const {
  std::lock_guard lock(mutex_);
  return addresses_.size();
}

void ClientLogBudget::CloseLocked(Summaries& summaries) {
  while (!addresses_.empty()) ForgetFirstLocked(summaries);
  if (allClients_.LeftOut > 0) {
    summaries.push_back({true, {}, allClients_.LeftOut, allAddresses_});
  }
  allClients_ = Counts{};
  allAddresses_ = 0;
  minutes_.End();
}

void ClientLogBudget::ForgetFirstLocked(Summaries& summaries) {
  AddressCounts& first = addresses_.front();
  if (first.Used.LeftOut > 0) summaries.push_back({false, first.Address, first.Used.LeftOut, 1});
  // The map entry must go before the node, because its key views the string in that node.
  byAddress_.erase(first.Address);
  addresses_.pop_front();
  assert(byAddress_.size() == addresses_.size());
}

// Reads only the const limits_ and log_, so it needs no lock.
void ClientLogBudget::WriteSummaries(const Summaries& summaries) const {
  for (const Summary& summary : summaries) {
    std::string text = std::to_string(summary.Lines);
    text += summary.Lines == 1 ? " more line" : " more lines";
    text += " of requests and connections from ";
    if (!summary.AllClients) {
      text += EscapeLogValue(summary.Address);
    } else {
      text += std::to_string(summary.Addresses);
      text += summary.Addresses == 1 ? " address" : " addresses";
    }
    text += summary.Lines == 1 ? " was" : " were";
    text += " left out of the log in the last minute: ";
    text += summary.AllClients ? "all clients together have " : "one address has ";
    text += std::to_string(summary.AllClients ? limits_.LinesInAll : limits_.LinesPerAddress);
    text += " lines or ";
    text +=
        std::to_string((summary.AllClients ? limits_.BytesInAll : limits_.BytesPerAddress) / 1024);
    text += " KiB a minute";
    log_.WriteRendered(LogLevel::Warning, std::move(text));
  }
}

}  // namespace aislewing
