// Stands for the running product handing over to the setup program.
//
//   handoff_driver automatic SETUP UPDATES [--nonce N] [--require-handoff] [--ready TEXT]
//                  [--no-ready] [--size-delta D] [--sha TEXT] [--stay-ms MS] [-- EXTRA ARGS...]
//     starts SETUP with --automatic, --parent-pid (its own id), --expected-size and
//     --expected-sha256 of SETUP's file (and --component-lock-nonce N, --require-handoff), then the
//     extra arguments; prints "setup-pid <id>" and, with a nonce, waits (10 s at most) for
//     UPDATES/installer-lock-N.json and answers UPDATES/installer-ready-N.json with TEXT ("0.7.4";
//     none with --no-ready); stays MS milliseconds more (0), then exits 0.
//   handoff_driver prepare SETUP [--close-after-ms MS] [-- EXTRA ARGS...]
//     starts SETUP with --prepare-blocks --watch-stdin and a pipe on its standard input, prints
//     "setup-pid <id>", closes the pipe after MS milliseconds (never: waits for SETUP) and
//     prints "exit <status>" once SETUP has ended.
// The setup program inherits this program's environment and working folder.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "platform/process.h"

namespace fs = std::filesystem;
namespace p = torvel::platform;
using namespace std::chrono_literals;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int automatic(const std::vector<std::string>& a) {
  if (a.size() < 2) return 64;
  const fs::path setup = a[0];
  const fs::path updates = a[1];
  std::optional<std::string> nonce;
  bool require = false, no_ready = false;
  std::string ready = "0.7.4";
  long long size_delta = 0;
  std::optional<std::string> sha;
  long stay_ms = 0;
  std::vector<std::string> extra;
  for (std::size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--nonce" && i + 1 < a.size()) nonce = a[++i];
    else if (a[i] == "--require-handoff") require = true;
    else if (a[i] == "--ready" && i + 1 < a.size()) ready = a[++i];
    else if (a[i] == "--no-ready") no_ready = true;
    else if (a[i] == "--size-delta" && i + 1 < a.size()) size_delta = std::stoll(a[++i]);
    else if (a[i] == "--sha" && i + 1 < a.size()) sha = a[++i];
    else if (a[i] == "--stay-ms" && i + 1 < a.size()) stay_ms = std::stol(a[++i]);
    else if (a[i] == "--") {
      extra.assign(a.begin() + static_cast<long>(i) + 1, a.end());
      break;
    } else return 64;
  }
  p::SpawnOptions command;
  command.program = setup;
  command.args = {"--automatic", "--parent-pid", std::to_string(p::current_pid()), "--expected-size",
                  std::to_string(static_cast<long long>(fs::file_size(setup)) + size_delta), "--expected-sha256",
                  sha ? *sha : torvel::sha256_hex(read_all(setup))};
  if (nonce) {
    command.args.insert(command.args.end(), {"--component-lock-nonce", *nonce});
    if (require) command.args.push_back("--require-handoff");
  }
  command.args.insert(command.args.end(), extra.begin(), extra.end());
  command.stdin_mode = p::Stdio::Null;
  command.detached = true;  // it outlives this program, as the setup program outlives the product
  p::Process child = p::Process::spawn(command);
  std::cout << "setup-pid " << child.pid() << std::endl;
  if (nonce && !no_ready) {
    const fs::path lock = updates / ("installer-lock-" + *nonce + ".json");
    for (int i = 0; i < 1000 && !fs::exists(lock); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(lock)) return 3;
    std::ofstream(updates / ("installer-ready-" + *nonce + ".json"), std::ios::binary) << ready;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(stay_ms));
  return 0;
}

int prepare(const std::vector<std::string>& a) {
  if (a.empty()) return 64;
  std::optional<long> close_after;
  std::vector<std::string> extra;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--close-after-ms" && i + 1 < a.size()) close_after = std::stol(a[++i]);
    else if (a[i] == "--") {
      extra.assign(a.begin() + static_cast<long>(i) + 1, a.end());
      break;
    } else return 64;
  }
  p::SpawnOptions command;
  command.program = a[0];
  command.args = {"--prepare-blocks", "--watch-stdin"};
  command.args.insert(command.args.end(), extra.begin(), extra.end());
  command.stdin_mode = p::Stdio::Pipe;
  p::Process child = p::Process::spawn(command);
  std::cout << "setup-pid " << child.pid() << std::endl;
  if (close_after) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*close_after));
    child.stdin_pipe().close();
  }
  p::ExitStatus status = child.wait();
  std::cout << "exit " << status.render() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    std::string mode = argv[1];
    if (mode == "automatic") return automatic(args);
    if (mode == "prepare") return prepare(args);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 70;
  }
  return 64;
}
