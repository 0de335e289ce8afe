/*
 * Loads a shared library on demand and hands out the addresses of its functions. Bind looks in
 * bound_ first, indexed by the function's enum value, and calls Load only on a miss; Load keeps
 * the first library it accepts for later calls. A failed load stores nothing, so the next Bind
 * tries again.
 */
#include "platform/DlSimConnectLibrary.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace aislewing::platform {

DlSimConnectLibrary::DlSimConnectLibrary(std::vector<std::filesystem::path> candidates)
    : candidates_(std::move(candidates)) {}

std::vector<std::filesystem::path> DlSimConnectLibrary::DefaultCandidates(
    const std::filesystem::path& programFolder) {
  return {programFolder / FileName, FileName};
}

DlSimConnectLibrary::~DlSimConnectLibrary() {
  // Never unloaded: a pump that outlived its client may still run code of the library.
}

void* DlSimConnectLibrary::Load() {
  std::lock_guard lock(mutex_);
  if (library_) return library_;
  std::string errors;
  for (const auto& candidate : candidates_) {
    if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      // Without its open function the library is as good as missing.
      if (!dlsym(handle, "SimConnect_Open")) {
        dlclose(handle);
        throw sim::SimConnectLoadError(candidate.string() + " has no SimConnect_Open");
      }
      library_ = handle;
      return library_;
    }
    // dlerror is read right after the failed dlopen because it reports only the latest error and
    // then clears it. Two failures give one message such as "a; b".
    if (const char* error = dlerror()) {
      if (!errors.empty()) errors += "; ";
      errors += error;
    }
  }
  throw sim::SimConnectLoadError(errors.empty() ? std::string("No SimConnect library to load")
                                                : errors);
}

void* DlSimConnectLibrary::Bind(sim::simconnect::Function function) {
  const auto index = static_cast<std::size_t>(function);
  if (void* bound = bound_[index].load()) return bound;
  void* library = Load();
  const char* name = sim::simconnect::FunctionNames[index];
  void* address = dlsym(library, name);
  if (!address) throw std::runtime_error(std::string("SimConnect has no function ") + name);
  // Two threads may both miss and look the name up; they store the same address, so this step
  // needs no lock.
  bound_[index].store(address);
  return address;
}

}  // namespace aislewing::platform
