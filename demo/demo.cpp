// The demo: the built setup program doing its job in simulated user sessions, as a person and the
// running product start it. Each step prints one line of what happened; the demo ends with exit
// code 1 when any step did not end as it says.
//
//   torvel-demo [--steps NAME,...] [--private-display] [--no-pauses] [--out FOLDER]
//     --steps            only these steps (release, install, tour, update, repair, rollback,
//                        uninstall); install, tour, repair and uninstall share one session and
//                        each needs the ones before it
//     --private-display  the windows open on a private X server even when a display is there
//     --no-pauses        no pauses for a person to see each state (the product's startup check
//                        takes no time, keys come at once); the pictures may then miss a state
//     --out              the folder for the sessions and pictures (default: a new one in TMPDIR)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bootstrap/payload.h"
#include "bootstrap/preparation.h"
#include "bootstrap/seed.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/tempfile.h"
#include "demo/screen.h"
#include "demo/session.h"
#include "engine/shortcuts.h"
#include "engine/versions.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "tests/support/fake_versions.h"
#include "tests/support/file_bytes.h"
#include "tests/support/pipe_text.h"

namespace fs = std::filesystem;
using namespace torvel;
using namespace torvel::demo;
using namespace std::chrono_literals;

namespace {

constexpr const char* kVersion = "0.7.4";
constexpr const char* kOlder = "0.7.3";
const char* const kSetupTitle = "Torvel \u00b7 (Setup|Update)";
const char* const kUninstallTitle = "Torvel \u00b7 Uninstall";

// The lines under a step's line: gathered while it runs, printed after it.
std::vector<std::string>& details() {
  static std::vector<std::string> lines;
  return lines;
}
void detail(const std::string& text) { details().push_back(text); }

// Every product file of the payload in `folder` (a staged release's desktop tree, or an installed
// version folder), with its size and hash; the first difference fails the step.
void check_release_files(const bootstrap::Payload& payload, const fs::path& folder, const std::string& prefix) {
  for (const bootstrap::Pack& pack : payload.packs)
    for (const bootstrap::FilePlan& plan : pack.files) {
      if (!plan.path.starts_with(prefix)) continue;
      const fs::path file = folder / plan.path.substr(prefix.size());
      if (!fs::is_regular_file(file) || fs::file_size(file) != plan.size || sha256_file_hex_plain(file) != plan.hash)
        step_failed("the file " + plan.path + " differs from the release");
    }
}

const bootstrap::Payload& seed() {
  static const bootstrap::Payload payload = bootstrap::parse_payload(bootstrap::seed_payload(), std::nullopt);
  return payload;
}

// --- 0. the release ---------------------------------------------------------------------------

// While the demo stages in its own process, what the host engine writes to standard error goes to
// a file of the session, as it does for the setup program, which starts it without a console.
class StandardErrorTo {
 public:
  explicit StandardErrorTo(const fs::path& file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  }
  ~StandardErrorTo() {
    std::fflush(stderr);
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StandardErrorTo(const StandardErrorTo&) = delete;

 private:
  int saved_ = -1;
};

std::string step_release(const fs::path& out) {
  Session session(out / "release");
  if (!programs().payload_folder) step_failed("this build carries no demo release (a real payload archive is built in)");
  const fs::path local = session.local();
  const fs::path updates = local / "Updates";
  fs::create_directories(updates / "blocks");
  const bootstrap::Payload& payload = seed();
  std::string packs;
  for (const bootstrap::Pack& pack : payload.packs) packs += (packs.empty() ? "" : ", ") + pack.runtime;

  bootstrap::PreparationRequest request;
  request.payload_bytes = bootstrap::seed_payload();
  request.cache_root = updates / "blocks";
  request.offline_root = session.downloads() / programs().payload_folder->filename();
  request.network = false;  // everything comes from beside the program
  // Host engine runs that completed (exit code 0): the fake product logs each run's end.
  auto engine_runs = [&] {
    std::size_t n = 0;
    for (const json::Value& exit : session.product().events("exit")) n += exit.value("code", -1) == 0 ? 1 : 0;
    return n;
  };
  const fs::path messages = session.folder() / "host-engine-messages.txt";
  auto staged = [&](const char* label) {
    StandardErrorTo quiet(messages);
    const std::size_t runs = engine_runs();
    ProgressLine progress(
        label, std::function<std::uint64_t()>([&] { return testkit::tree_size(updates).bytes; }), "staged");
    std::optional<TempDir> stage = bootstrap::prepare_payload(request, updates, never_cancel());
    if (!stage) step_failed("staging gave no release folder");
    check_release_files(payload, stage->path(), "");
    return std::make_pair(std::move(*stage), engine_runs() > runs);
  };
  auto [first, by_engine] = staged("staging from the pack archives");
  // The first staged release stands for the installed version: without archives and network
  // every block must come from its files.
  request.installation = first.path() / "desktop";
  request.offline_root = local / "no-offline-folder";
  auto [second, again_by_engine] = staged("staging from the installed files");
  const testkit::TreeSize staged_size = testkit::tree_size(first.path());
  detail("packs: " + packs + "; " + std::to_string(staged_size.files) + " files, " + format_bytes(staged_size.bytes));
  detail(std::string("from the archives beside the program: staged ") +
         (by_engine ? "through the host engine" : "by local assembly"));
  detail(std::string("again from the installed files alone, no archives, no network: ") +
         (again_by_engine ? "through the host engine" : "by local assembly (the host engine cannot get blocks there)") +
         ", every file verified");
  if (fs::exists(messages) && fs::file_size(messages) > 0)
    detail("what the host engine wrote to standard error: " + messages.string());
  return std::string("release ") + kVersion + " (" + std::to_string(payload.packs.size()) +
         " packs) staged from the offline payload folder and again from installed files, every file verified";
}

// --- the setup window ---------------------------------------------------------------------------

platform::Process start_setup(const Session& session, std::vector<std::string> args) {
  platform::SpawnOptions command;
  command.program = session.downloaded_setup();
  command.args = std::move(args);
  command.working_dir = session.downloads();
  command.stdin_mode = platform::Stdio::Null;
  command.stdout_mode = platform::Stdio::Null;
  command.stderr_mode = platform::Stdio::Null;
  return platform::Process::spawn(command);
}

void await_end(platform::Process& process, const std::string& what, std::chrono::seconds limit) {
  auto status = process.wait_for(limit);
  if (!status) {
    process.kill();
    process.wait();
    step_failed(what + " did not end within " + std::to_string(limit.count()) + " s");
  }
  if (!status->success()) step_failed(what + " ended with " + status->render());
}

std::string setup_error(const Session& session) {
  return testkit::read_all(session.local() / "Logs" / "setup-error.log");  // "" while there is none
}

// Opens the setup window, presses its main button (a person clicks it where there is a display)
// and waits until the run has ended. Pictures: "<name>-1-first-screen", "<name>-2-progress", and
// "<name>-3-done" (or "-3-failed") when the window shows the end of the run; a run without notes
// closes the window itself, and then its last picture is "<name>-3-last". Answers the time the
// run took and whether the window closed itself.
struct WindowRun {
  Clock::duration took{};
  bool closed_itself = false;
};

WindowRun setup_window_run(const Session& session, Screen& screen, const std::string& name) {
  fs::remove(session.local() / "Logs" / "setup-error.log");
  const std::size_t starts = session.desktop_starts().size();
  auto finished = [&] { return !setup_error(session).empty() || session.desktop_starts().size() > starts; };
  platform::Process setup = start_setup(session, {});
  WindowRun run;
  if (!screen.driven()) {
    std::printf("      the setup window is open: click its main button (and Close, should it stay open)\n");
    std::fflush(stdout);
    const auto start = Clock::now();
    await_end(setup, "the setup window", 1800s);
    if (!setup_error(session).empty()) step_failed("the run failed: " + setup_error(session));
    run.took = Clock::now() - start;
    return run;
  }
  const std::string window = screen.find_window(kSetupTitle);
  const std::string first = screen.settled(window);
  screen.save(first, name + "-1-first-screen");
  screen.press(window, {"Return"});  // the main button has the focus
  const auto start = Clock::now();
  std::string last = first;
  bool progress_saved = false;
  {
    ProgressLine progress(
        "the setup window works",
        std::function<std::uint64_t()>([&] { return testkit::tree_size(session.local_app_data()).bytes; }), "written");
    std::string previous;
    wait_until("the end of the run", 120s, [&] {
      std::optional<std::string> now = screen.try_dump(window);
      if (!now) return run.closed_itself = true;
      previous = std::exchange(last, std::move(*now));
      if (!progress_saved && last != first) {
        screen.save(last, name + "-2-progress");  // the page's first change: the run has begun
        progress_saved = true;
      }
      return finished() && last == previous;  // the page holds still on its final state
    });
  }
  run.took = Clock::now() - start;
  const bool failed = !setup_error(session).empty();
  screen.save(last, name + (run.closed_itself ? "-3-last" : failed ? "-3-failed" : "-3-done"));
  if (!run.closed_itself) screen.press(window, {"Escape"});  // closes the window once no run is busy
  await_end(setup, "the setup program", 30s);
  if (failed) step_failed("the window shows \"Setup couldn\u2019t finish\": " + setup_error(session));
  if (!finished()) step_failed("the window closed, but Torvel was not started");
  return run;
}

// --- 1. the first install -------------------------------------------------------------------

// `health_check`: how long the product's startup check takes.
std::string step_install(Session& session, Screen& screen, std::chrono::milliseconds health_check) {
  session.enter();
  if (engine::find_installed_version(session.programs_root())) step_failed("the session is not fresh");
  session.product().roles({{"health", {{"delay_ms", health_check.count()}}}});
  const WindowRun run = setup_window_run(session, screen, "install");
  const auto installed = engine::find_installed_version(session.programs_root());
  if (installed != kVersion) step_failed("after the run the installed version is " + installed.value_or("none"));
  check_release_files(seed(), session.programs_root() / kVersion, "desktop/");
  if (session.running_desktops().empty()) step_failed("the run ended, but Torvel does not run");
  return std::string("the setup window installed ") + kVersion + " and started Torvel in " + format_seconds(run.took) +
         (screen.driven() ? " (Install pressed on the page)" : "") +
         (run.closed_itself ? "; the window closed itself" : "");
}

// --- 2. what the session holds ----------------------------------------------------------------

std::string cmdline_program(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

std::string step_tour(Session& session) {
  session.enter();
  const fs::path root = session.programs_root();
  const auto version = engine::find_installed_version(root);
  if (!version) step_failed("nothing is installed");
  detail("installed tree " + platform::windows_path_text(root) + ":");
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::none)) {
    const fs::path rel = e.path().lexically_relative(root);
    if (e.is_symlink()) {
      entries.push_back(rel.string() + " -> " + fs::read_symlink(e.path()).lexically_relative(root).string());
    } else if (e.is_regular_file()) {
      entries.push_back(rel.string() + " (" + format_bytes(e.file_size()) + ")");
    }
  }
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) detail("  " + entry);
  const fs::path current = root / "Current";
  if (!fs::is_symlink(current)) step_failed("there is no Current junction");

  auto key = platform::RegistryKey::open(platform::Hive::CurrentUser, platform::View::Bits64, engine::UNINSTALL_KEY_PATH);
  detail(std::string("uninstall entry HKCU\\") + engine::UNINSTALL_KEY_PATH + ":");
  for (const std::string& name : key.value_names()) {
    auto value = key.value(name);
    if (!value) continue;
    const std::string shown = std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value)
                                                                           : std::to_string(std::get<std::uint32_t>(*value));
    detail("  " + name + " = " + shown);
  }
  if (key.string_value("DisplayVersion") != *version) step_failed("the uninstall entry names another version");

  const fs::path link = engine::start_menu_link_path();
  if (!fs::exists(link)) step_failed("there is no Start-menu shortcut at " + link.string());
  detail("Start-menu shortcut " + platform::windows_path_text(link) + " -> " +
         platform::windows_path_text(testkit::read_all(link)));

  const auto running = session.running_desktops();
  if (running.empty()) step_failed("Torvel does not run");
  const std::string started_as = cmdline_program(running.back());
  if (fs::path(started_as).parent_path() != current)
    step_failed("Torvel runs, but was started as " + started_as + ", not from Current");
  detail("running: " + platform::windows_path_text(started_as) + " (process " + std::to_string(running.back()) + ")");
  return "version " + *version + " installed with " + std::to_string(testkit::tree_size(root / *version).files) +
         " files, Current, the uninstall entry and the Start-menu shortcut; Torvel runs from Current";
}

// --- 3. the automatic update -------------------------------------------------------------------

// A session whose user has the older release installed, its product about to hand over.
void install_older(Session& session) {
  testkit::install_fake_version(session.programs_root(), kOlder, programs().fake_product);
  fs::create_directories(session.updates());
}

// What the failed automatic update recorded for the product; "" when it did not fail.
std::string automatic_error(const Session& session) {
  return testkit::read_all(session.updates() / "automatic-error.txt");
}

struct Handoff {
  Clock::duration took{};
  std::uint64_t downloaded = 0;
};

// The running product hands over to the setup program it downloaded (the handoff driver stands
// for it: it starts the program with --automatic and the handoff options, answers its lock file
// and exits, as the product does); the run fetches what it lacks from the release server.
Handoff hand_over(Session& session, const std::string& label) {
  ReleaseServer server(session.folder() / "release-server");
  const fs::path download = session.folder() / "product-download" / "QEL-Torvel-0.7.4-Setup.exe";
  fs::create_directories(download.parent_path());
  fs::copy_file(programs().setup, download);
  platform::SpawnOptions driver;
  driver.program = programs().handoff_driver;
  driver.args = {"automatic", download.string(), session.updates().string(), "--nonce", random_id_64(),
                 "--require-handoff"};
  driver.stdin_mode = platform::Stdio::Null;
  driver.stderr_mode = platform::Stdio::Null;  // the program reports through its files
  driver.stdout_mode = platform::Stdio::Pipe;  // the setup program holds it too: only its first line is read
  const auto start = Clock::now();
  platform::Process handing = platform::Process::spawn(driver);
  const std::string line = testkit::read_line(handing.stdout_pipe());
  try {
    await_end(handing, "the running product's handoff", 60s);
  } catch (const StepFailed&) {
    if (const std::string error = automatic_error(session); !error.empty())
      step_failed("the automatic update failed: " + error);
    throw;
  }
  std::uint32_t pid = 0;
  if (std::sscanf(line.c_str(), "setup-pid %u", &pid) != 1) step_failed("the handoff started no setup program");
  {
    ProgressLine progress(label, std::function<std::uint64_t()>([&] { return server.bytes_sent(); }), "downloaded");
    try {
      platform::Process setup = platform::Process::open(pid);
      if (!setup.wait_for(300s)) step_failed("the automatic update did not end within 300 s");
    } catch (const Error&) {
      // it has already ended
    }
  }
  return {Clock::now() - start, server.bytes_sent()};
}

std::string step_update(const fs::path& out) {
  Session session(out / "update");
  install_older(session);
  Handoff run = hand_over(session, "the automatic update");
  if (const std::string error = automatic_error(session); !error.empty())
    step_failed("the automatic update failed: " + error);
  const fs::path record = session.updates() / "last-automatic-update.json";
  if (!fs::exists(record)) step_failed("the update ended without its record for the product");
  const auto installed = engine::find_installed_version(session.programs_root());
  if (installed != kVersion) step_failed("after the update the installed version is " + installed.value_or("none"));
  check_release_files(seed(), session.programs_root() / kVersion, "desktop/");
  if (session.running_desktops().empty()) step_failed("the update ended, but Torvel does not run");
  detail("record for the product: " + testkit::read_all(record));
  return std::string("the running ") + kOlder + " handed over; " + kVersion + " installed and started in " +
         format_seconds(run.took) + ", " + format_bytes(run.downloaded) + " downloaded from the release server";
}

// --- 4. repair, and a failed update rolled back -------------------------------------------------

std::string step_repair(Session& session, Screen& screen, std::chrono::milliseconds health_check) {
  session.enter();
  if (engine::find_installed_version(session.programs_root()) != kVersion) step_failed("nothing to repair");
  // A file of the installed version went bad.
  const fs::path damaged = session.programs_root() / kVersion / "resources" / "licenses" / "LICENSE.txt";
  fs::permissions(damaged, fs::perms::owner_write, fs::perm_options::add);
  testkit::write_all(damaged, "damaged");
  session.product().roles({{"health", {{"delay_ms", health_check.count()}}}});
  const WindowRun run = setup_window_run(session, screen, "repair");
  if (engine::find_installed_version(session.programs_root()) != kVersion) step_failed("the repair changed the version");
  check_release_files(seed(), session.programs_root() / kVersion, "desktop/");
  return std::string("the setup window repaired ") + kVersion + " in " + format_seconds(run.took) +
         ": the damaged LICENSE.txt is whole again";
}

std::string step_rollback(const fs::path& out) {
  Session session(out / "rollback");
  install_older(session);
  // The new version fails its startup check: it exits without confirming that it started.
  session.product().roles({{"health", {{"readiness", nullptr}, {"exit_code", 3}}}});
  const std::size_t starts = session.desktop_starts().size();
  hand_over(session, "the automatic update");
  const std::string error = automatic_error(session);
  if (error.empty()) step_failed("the update did not fail");
  detail("recorded for the product: " + error);
  const auto installed = engine::find_installed_version(session.programs_root());
  if (installed != kOlder) step_failed("after the failed update the installed version is " + installed.value_or("none"));
  if (fs::exists(session.programs_root() / kVersion)) step_failed("the failed version's folder is still there");
  std::vector<std::uint32_t> running;
  wait_until("the start of the previous version", 30s, [&] {
    running = session.running_desktops();
    return session.desktop_starts().size() > starts && !running.empty();
  });
  return std::string("the update to ") + kVersion + " failed its startup check and was rolled back; " + kOlder +
         " is active and runs again";
}

// --- 5. the uninstall ---------------------------------------------------------------------------

std::string step_uninstall(Session& session, Screen& screen) {
  session.enter();
  const fs::path root = session.programs_root();
  if (!engine::find_installed_version(root)) step_failed("nothing to uninstall");
  const fs::path data = session.local() / "Data";
  fs::create_directories(data);
  testkit::write_all(data / "dashboards.json", "{\"kept\":true}");  // the user's own data
  const fs::path record = session.local() / "Logs" / "uninstall-error.txt";
  fs::remove(record);
  // The installed Uninstall.exe of the demo release is the fake product (the program cannot carry
  // itself in its own payload); the downloaded setup program is the same program.
  platform::Process launcher = start_setup(session, {"--uninstall"});
  await_end(launcher, "the uninstall launcher", 30s);
  auto removed = [&] { return !fs::exists(root) || fs::exists(record); };
  if (screen.driven()) {
    const std::string window = screen.find_window(kUninstallTitle);
    const std::string first = screen.settled(window);
    screen.save(first, "uninstall-1-first-screen");
    screen.press(window, {"Tab", "Return"});  // from Cancel to "Uninstall Torvel"
    {
      ProgressLine progress("uninstalling");
      wait_until("the removal", 120s, removed);
    }
    screen.save(screen.settled(window, first), fs::exists(record) ? "uninstall-2-failed" : "uninstall-2-removed");
    screen.press(window, {"Escape"});
    wait_until("the uninstall window's end", 30s, [&] { return screen.window_gone(kUninstallTitle); });
  } else {
    std::printf("      the uninstall window is open: click \"Uninstall Torvel\", then Close\n");
    std::fflush(stdout);
    wait_until("the removal", 1800s, removed);
    wait_until("the uninstall window's end", 1800s, [&] { return session.own_processes().empty(); });
  }
  if (fs::exists(record)) step_failed("the uninstall failed: " + testkit::read_all(record));
  wait_until("the end of every program of the session", 30s, [&] { return session.own_processes().empty(); });
  if (platform::RegistryKey::exists(platform::Hive::CurrentUser, platform::View::Bits64, engine::UNINSTALL_KEY_PATH))
    step_failed("the uninstall entry is still there");
  if (fs::exists(engine::start_menu_link_path())) step_failed("the Start-menu shortcut is still there");
  if (testkit::read_all(data / "dashboards.json") != "{\"kept\":true}") step_failed("the user's data was touched");
  // The uninstaller's copy stays in the temporary folder it ran from; nothing else may.
  for (const auto& entry : fs::directory_iterator(session.temp()))
    if (!entry.path().filename().string().starts_with("QEL-Torvel-Uninstall-"))
      step_failed("left in the temporary folder: " + entry.path().string());
  detail("left: the local data folder " + platform::windows_path_text(session.local()) +
         " with the user's data and the logs");
  return "the uninstall window removed Torvel: no program files, uninstall entry, shortcut or running program "
         "left; the user's data kept";
}

// --- driver -------------------------------------------------------------------------------------

struct Step {
  const char* number;
  const char* name;
  std::function<std::string()> run;
};

int run_demo(const std::set<std::string>& chosen, bool private_display, bool pauses, const fs::path& out) {
  std::printf("simulated sessions in %s\n", out.string().c_str());
  // Pauses let a person see each state in the pictures: the product's startup check takes its
  // time, as the real one does, so the window shows progress; keys come at a person's pace.
  auto pause = [&](std::chrono::milliseconds wanted) { return pauses ? wanted : 0ms; };
  std::optional<Screen> screen;
  std::optional<Session> user;
  // The X server starts before any session exists, so it belongs to none of them.
  const bool windows = chosen.empty() || chosen.contains("install") || chosen.contains("repair") ||
                       chosen.contains("uninstall");
  std::optional<std::string> no_screen;
  if (windows) {
    try {
      screen.emplace(private_display, out / "pictures", pause(150ms));
    } catch (const StepFailed& e) {
      no_screen = e.what();
    }
  }
  auto needs_screen = [&]() -> Screen& {
    if (!screen) step_failed(no_screen.value_or("no screen"));
    return *screen;
  };
  auto first_user = [&]() -> Session& {
    if (!user) user.emplace(out / "user");
    return *user;
  };
  bool installed = false;
  const std::vector<Step> steps = {
      {"0", "release", [&] { return step_release(out); }},
      {"1", "install",
       [&] {
         std::string line = step_install(first_user(), needs_screen(), pause(1500ms));
         installed = true;
         return line;
       }},
      {"2", "tour",
       [&] {
         if (!installed) step_failed("needs the install step");
         return step_tour(first_user());
       }},
      {"3", "update", [&] { return step_update(out); }},
      {"4", "repair",
       [&] {
         if (!installed) step_failed("needs the install step");
         return step_repair(first_user(), needs_screen(), pause(1000ms));
       }},
      {"4", "rollback", [&] { return step_rollback(out); }},
      {"5", "uninstall",
       [&] {
         if (!installed) step_failed("needs the install step");
         return step_uninstall(first_user(), needs_screen());
       }},
  };
  int failed = 0;
  for (const Step& step : steps) {
    if (!chosen.empty() && !chosen.contains(step.name)) continue;
    std::string line;
    bool ok = false;
    try {
      line = step.run();
      ok = true;
    } catch (const StepFailed& e) {
      line = e.what();
    } catch (const Error& e) {
      line = e.render();
    } catch (const std::exception& e) {
      line = e.what();
    }
    std::printf("%s %s. %s: %s\n", ok ? "[ok]    " : "[FAILED]", step.number, step.name, line.c_str());
    for (const std::string& text : details()) std::printf("      %s\n", text.c_str());
    details().clear();
    std::fflush(stdout);
    failed += ok ? 0 : 1;
  }
  if (screen && !screen->saved().empty()) std::printf("pictures of the windows: %s\n", screen->pictures().string().c_str());
  user.reset();
  if (failed) std::printf("%d step%s did not end as it says\n", failed, failed == 1 ? "" : "s");
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> chosen;
  bool private_display = false;
  bool pauses = true;
  std::optional<fs::path> out;
  const std::set<std::string> known = {"release", "install", "tour", "update", "repair", "rollback", "uninstall"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--steps" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string name; std::getline(list, name, ',');) {
        if (!known.contains(name)) {
          std::fprintf(stderr, "unknown step %s\n", name.c_str());
          return 2;
        }
        chosen.insert(name);
      }
    } else if (arg == "--private-display") {
      private_display = true;
    } else if (arg == "--no-pauses") {
      pauses = false;
    } else if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--steps NAME,...] [--private-display] [--no-pauses] [--out FOLDER]\n", argv[0]);
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines in order with what the programs write
  try {
    if (!out) {
      TempDir made(system_temp_dir(), "torvel-demo-");
      made.keep();
      out = made.path();
    }
    fs::create_directories(*out);
    return run_demo(chosen, private_display, pauses, *out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo: %s\n", e.what());
    return 1;
  }
}
