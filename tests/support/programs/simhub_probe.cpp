// Runs SimHub discovery from wherever this program was copied and prints its answer:
// "root: <path>", "none" or "error: <chain>". The discovery tests copy it into a SimHub folder to
// stand for the setup program kept there.
#include <iostream>

#include "common/error.h"
#include "engine/simhub.h"

int main() {
  try {
    auto root = torvel::engine::find_simhub_root(false, std::nullopt);
    if (root)
      std::cout << "root: " << root->string() << "\n";
    else
      std::cout << "none\n";
  } catch (const torvel::Error& e) {
    std::cout << "error: " << e.render() << "\n";
  }
  return 0;
}
