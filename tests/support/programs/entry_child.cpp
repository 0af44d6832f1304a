// A child process for the entry tests.
//   entry_child exit N          ends with exit code N
//   entry_child sleep MS        sleeps, then ends with 0
//   entry_child hold            owns the setup lock, says "held", keeps it until its input ends
//   entry_child prepare ARGS    runs the setup program's entry with ARGS; its block preparation
//                               says "preparing" and then waits for its cancel test, at most
//                               ENTRY_CHILD_PREPARE_MS (10 s); once cancelled it takes
//                               ENTRY_CHILD_STOP_MS (0) to stop
//   entry_child lock-wait MS ARGS  runs the setup program's entry with ARGS, the setup lock
//                               waited for at most MS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/named.h"
#include "setup/entry.h"
#include "setup/setup_lock.h"
#include "setup/timings.h"

using namespace std::chrono_literals;
namespace setup = torvel::setup;

namespace {

void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int hold() {
  torvel::platform::NamedMutex mutex(setup::SETUP_UI_MUTEX);
  auto result = mutex.wait(10s);
  if (result != torvel::platform::WaitResult::Acquired && result != torvel::platform::WaitResult::Abandoned) return 2;
  say("held");
  while (std::fgetc(stdin) != EOF) {
  }
  mutex.release();
  return 0;
}

std::chrono::milliseconds env_ms(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return std::chrono::milliseconds(value ? std::atoi(value) : fallback);
}

// The entry sees "entry_child ARGS" as its command line, ARGS from argv[first] on.
int run_entry(int argc, char** argv, int first) {
  std::vector<char*> args{argv[0]};
  for (int i = first; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  return setup::run_main(static_cast<int>(args.size() - 1), args.data());
}

int prepare(int argc, char** argv) {
  setup::ModeSteps steps = setup::default_mode_steps();
  steps.prepare_blocks = [](const setup::InstallContext&, torvel::CancelTest cancelled) {
    say("preparing");
    auto deadline = std::chrono::steady_clock::now() + env_ms("ENTRY_CHILD_PREPARE_MS", 10000);
    while (std::chrono::steady_clock::now() < deadline) {
      if (cancelled()) {
        std::this_thread::sleep_for(env_ms("ENTRY_CHILD_STOP_MS", 0));
        torvel::fail("preparation cancelled", torvel::ErrorKind::Cancelled);
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  setup::ScopedModeSteps scoped(steps);
  return run_entry(argc, argv, 2);
}

int lock_wait(int argc, char** argv) {
  setup::SetupTimings timings;
  timings.lock_wait = std::chrono::milliseconds(std::atoi(argv[2]));
  setup::ScopedSetupTimings scoped(timings);
  return run_entry(argc, argv, 3);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "sleep" && argc > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "hold") return hold();
  if (mode == "prepare") return prepare(argc, argv);
  if (mode == "lock-wait" && argc > 2) return lock_wait(argc, argv);
  std::fputs("usage: entry_child exit N | sleep MS | hold | prepare ARGS | lock-wait MS ARGS\n", stderr);
  return 64;
}
