// atomic_writer TARGET SIZE COUNT: replaces TARGET through write_file_atomic COUNT times (0: until
// killed), alternating a body of SIZE bytes 'B' and one of SIZE bytes 'A'. Tests kill it midway and
// look at what the target holds.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/error.h"
#include "engine/files.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: atomic_writer TARGET SIZE COUNT\n");
    return 2;
  }
  const std::size_t size = std::strtoull(argv[2], nullptr, 10);
  const unsigned long count = std::strtoul(argv[3], nullptr, 10);
  const std::string bodies[] = {std::string(size, 'B'), std::string(size, 'A')};
  try {
    for (unsigned long i = 0; count == 0 || i < count; ++i) torvel::engine::write_file_atomic(argv[1], bodies[i % 2]);
  } catch (const torvel::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
