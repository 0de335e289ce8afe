#include <string>
#include <vector>

#include "host/Program.hpp"

int main(int argc, char** argv) {
  return aislewing::host::Program::Main(std::vector<std::string>(argv + 1, argv + argc));
}
