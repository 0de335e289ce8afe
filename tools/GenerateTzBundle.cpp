// Builds the compiled tz database file (tz bundle) that the bridge's time-zone data reads, from
// an installed zoneinfo folder such as Debian's tzdata in /usr/share/zoneinfo.
//
//   GenerateTzBundle <output file> [zoneinfo folder]
#include <cstdio>
#include <exception>
#include <filesystem>

#include "common/AtomicFile.hpp"
#include "registry/TzBundle.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <output file> [zoneinfo folder, default /usr/share/zoneinfo]\n",
                 argv[0]);
    return 2;
  }
  const std::filesystem::path output = argv[1];
  const std::filesystem::path folder = argc == 3 ? argv[2] : "/usr/share/zoneinfo";
  try {
    const auto built = aislewing::registry::TzBundle::FromZoneinfo(folder);
    for (const std::string& skipped : built.Skipped) {
      std::fprintf(stderr, "skipped %s\n", skipped.c_str());
    }
    if (built.ZoneCount == 0) {
      std::fprintf(stderr, "%s holds no zones\n", folder.c_str());
      return 1;
    }
    aislewing::WriteFileAtomically(output, built.Bytes);
    std::printf("%s: tz database %s, %zu zones, %zu bytes\n", output.c_str(), built.Version.c_str(),
                built.ZoneCount, built.Bytes.size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
