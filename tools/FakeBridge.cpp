// A stand-in bridge for tests of the update runner. With "--hold" it waits until its standard
// input ends (the test decides when the "bridge" exits). Otherwise it appends its arguments
// ("arg: " and one argument a line) and its working folder ("cwd: ") to "restarted.txt" in its
// working folder.

#include <unistd.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--hold") {
    char byte = 0;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
  }
  std::FILE* out = std::fopen("restarted.txt", "a");
  if (out == nullptr) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(out, "arg: %s\n", argv[i]);
  char folder[4096] = {};
  std::fprintf(out, "cwd: %s\n", ::getcwd(folder, sizeof folder) != nullptr ? folder : "?");
  std::fclose(out);
  return 0;
}
