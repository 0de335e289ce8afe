// The photo cache's index file: read, written back and read again to the same index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/Json.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "pois/PhotoService.hpp"

// An index that parses must yield acceptable photo file names and survive a write and second read;
// only the first parse may fail with a JsonError.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace aislewing;
  using pois::PhotoService;
  PhotoService::Index index;
  try {
    index = PhotoService::ParseIndex(fuzz::Text(data, size));
  } catch (const JsonError&) {
    return 0;
  }
  for (const auto& [key, entry] : index) {
    if (entry.Photo) {
      // With a key "k" and size text "9", the name tested is "k-9.jpg".
      const std::string name = PhotoService::NameKey(entry.Photo->File) + "-" +
                               PhotoService::SizeText(entry.Photo->LargeUrl) + ".jpg";
      if (!PhotoService::IsPhotoFileName(name)) std::abort();
    }
  }
  // This parse has no try around it, so a rejected rewrite also ends the run.
  if (!(PhotoService::ParseIndex(ToJson(index)) == index)) std::abort();
  return 0;
}
