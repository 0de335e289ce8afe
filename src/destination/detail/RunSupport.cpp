/*
 * Sorts caught errors into expected outside failures and faults, and runs task bodies on threads
 * that must each be joined before their handle is destroyed.
 */
#include "destination/detail/RunSupport.hpp"

#include <stdexcept>
#include <system_error>

#include "common/Json.hpp"
#include "destination/WeatherSourceError.hpp"
#include "pois/PoiSourceError.hpp"

namespace aislewing::destination::detail {

CaughtError Examine(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const WeatherSourceError& e) {
    return {e.what(), true, e.Error().Recovery};
  } catch (const pois::PoiSourceError& e) {
    return {e.what(), true, e.Error().Recovery};
  } catch (const JsonError& e) {
    return {e.what(), true};
  } catch (const std::system_error& e) {
    return {e.what(), true};
  } catch (const std::exception& e) {
    // Has to follow the handlers above: std::system_error is also a std::exception and would be
    // taken for a fault here.
    return {e.what(), false};
  } catch (...) {
    return {"unknown error", false};
  }
}

void TaskThreads::Spawn(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done] {
    body();
    done->store(true);
  });
  tasks_.push_back(Task{std::move(thread), std::move(done)});
}

void TaskThreads::Reap() {
  std::erase_if(tasks_, [](Task& task) {
    if (!task.Done->load()) return false;
    // The flag is set after the body returns, so this join waits only for the thread to exit.
    task.Thread.join();
    return true;
  });
}

void TaskThreads::JoinAll() {
  for (auto& task : tasks_) task.Thread.join();
  tasks_.clear();
}

}  // namespace aislewing::destination::detail
