#include "setup/entry.h"

#include <cstdio>

namespace torvel::setup {

int run_main(int, char**) {
  std::fputs("setup modes are not built yet\n", stderr);
  return 1;
}

}  // namespace torvel::setup
