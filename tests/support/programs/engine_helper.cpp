// Child process for the engine's tests. Subcommands:
//   component-lock DIR  takes the component lock of the local data folder DIR, prints "held", then
//                       sleeps until killed (60 s at most); prints the error and exits 3 when refused
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "common/error.h"
#include "engine/component_lock.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: engine_helper COMMAND ARG\n";
    return 64;
  }
  std::string command = argv[1];
  try {
    if (command == "component-lock") {
      auto lock = torvel::engine::acquire_component_lock(argv[2]);
      std::cout << "held" << std::endl;
      std::this_thread::sleep_for(std::chrono::seconds(60));
      return 0;
    }
  } catch (const torvel::Error& e) {
    std::cout << e.render() << std::endl;
    return 3;
  }
  std::cerr << "unknown command " << command << '\n';
  return 64;
}
