// A stand-in update installer for tests: writes a line naming its log argument to its standard
// output (the runner sends it to the log) and exits with AISLEWING_FAKE_INSTALLER_EXIT (0 when
// unset), or ends itself with SIGKILL when that is "signal".

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  std::printf("fake installer ran with log %s\n", argc > 1 ? argv[1] : "(none)");
  std::fflush(stdout);
  const char* exit = std::getenv("AISLEWING_FAKE_INSTALLER_EXIT");
  if (exit != nullptr && std::string_view(exit) == "signal") ::raise(SIGKILL);
  return exit != nullptr ? std::atoi(exit) : 0;
}
