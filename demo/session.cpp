/*
 * Prepares the surroundings of a demo run and supplies the waiting and progress helpers its steps
 * use. A Session lays out its folder, points the platform root and temporary folder into it, and
 * later recognises its processes by the root they carry, ending them when it is destroyed. A
 * ReleaseServer serves the payload zips from loopback and steers traffic there through a proxy.
 * Both work by changing this process's environment, so they have to be set up before the programs
 * that should inherit it are started.
 */
#include "demo/session.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bootstrap/proxy.h"
#include "platform/root.h"
#include "platform/system.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/file_bytes.h"
#include "tests/support/process_root.h"

namespace torvel::demo {

void step_failed(const std::string& why) { throw StepFailed(why); }

const Programs& programs() {
  static const Programs built = [] {
    Programs p;
    p.setup = TORVEL_DEMO_SETUP;
    p.fake_product = TORVEL_DEMO_FAKE_PRODUCT;
    p.handoff_driver = TORVEL_DEMO_HANDOFF_DRIVER;
    p.fake_powershell = TORVEL_DEMO_FAKE_POWERSHELL;
    // An empty setting leaves payload_folder unset: Session then copies no payload, and
    // ReleaseServer refuses to start.
    if (std::string folder = TORVEL_DEMO_PAYLOAD_FOLDER; !folder.empty()) p.payload_folder = folder;
    return p;
  }();
  return built;
}

// Units are decimal: 1,540,000 gives "1.5 MB" and 1,540 gives "2 kB".
std::string format_bytes(std::uint64_t bytes) {
  char text[32];
  if (bytes >= 1000000) std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  else if (bytes >= 1000) std::snprintf(text, sizeof text, "%.0f kB", static_cast<double>(bytes) / 1e3);
  else std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

std::string format_seconds(Clock::duration elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(elapsed).count());
  return text;
}

// Shared by the ProgressLine and its painter thread. One side writes stop while the other reads
// it, hence the atomic.
struct ProgressLine::State {
  std::atomic<bool> stop{false};
  std::thread painter;
};

// The status function runs on the painter thread, so it must not throw, and whatever it reads must
// outlive this object. When stdout is not a terminal no thread starts and status is not called.
ProgressLine::ProgressLine(std::string label, std::function<std::string()> status)
    : state_(std::make_shared<State>()) {
  if (!::isatty(STDOUT_FILENO)) return;
  state_->painter = std::thread([state = state_, label = std::move(label), status = std::move(status)] {
    const auto start = Clock::now();
    while (!state->stop) {
      std::string line = "  " + label + "\u2026 " + format_seconds(Clock::now() - start);
      if (status) line += ", " + status();
      // Going back to the line start and erasing it keeps a shorter text from leaving the tail of
      // a longer one. There is no newline to push the text out, so it is flushed by hand.
      std::printf("\r\033[K%s", line.c_str());
      std::fflush(stdout);
      // The 200 ms between repaints are slept in four slices, so the destructor's join need not
      // sit out the whole pause.
      for (int i = 0; i < 4 && !state->stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("\r\033[K");
    std::fflush(stdout);
  });
}

// Wraps a running byte count as a status text. The starting count is read here, on the caller's
// thread, so bytes from earlier steps stay out of the amount and the rate.
ProgressLine::ProgressLine(std::string label, std::function<std::uint64_t()> bytes, std::string what)
    : ProgressLine(std::move(label), [bytes, what = std::move(what), start = Clock::now(), first = bytes()] {
        const std::uint64_t now = bytes();
        // The subtraction is unsigned; a count that fell below its start would wrap to a huge
        // number without this test.
        const std::uint64_t n = now > first ? now - first : 0;  // what came since the step began
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::string text = format_bytes(n) + " " + what;
        // The rate waits for half a second of data, since a tiny divisor would make it jump.
        // 3,000,000 bytes after 2 s show as 1.5 MB/s.
        if (seconds >= 0.5) text += ", " + format_bytes(static_cast<std::uint64_t>(static_cast<double>(n) / seconds)) + "/s";
        return text;
      }) {}

// Joining makes sure the line is erased before the caller prints anything further.
ProgressLine::~ProgressLine() {
  state_->stop = true;
  if (state_->painter.joinable()) state_->painter.join();
}

// The condition is tested before the clock, so one that already holds returns without sleeping.
// The limit is checked only between calls, so a slow condition can overrun it, and an exception
// from the condition ends the wait at once.
void wait_until(const std::string& what, std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) step_failed(what + " did not happen within " + std::to_string(limit.count()) + " s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// A process that cannot be opened counts as not running.
bool runs(std::uint32_t pid) {
  try {
    platform::Process process = platform::Process::open(pid);
    return !process.try_wait();
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

// The folder must be fresh, because copy_file throws when the setup program is already there.
// product_ is built from the member folder_, as the parameter has been moved from by then, so
// folder_ must stay declared before it. enter() runs before local_app_data() so that the lookup
// happens with this session's root in force.
Session::Session(fs::path folder)
    : folder_(std::move(folder)), product_(folder_ / "product.log", folder_ / "product-scenario.json") {
  fs::create_directories(folder_ / "platform");
  fs::create_directories(downloads());
  fs::create_directories(temp());
  enter();
  fs::create_directories(local_app_data());
  product_.roles(json::Value::object());
  // Windows PowerShell is the test kit's stand-in: the shortcut script saves the Start-menu link
  // (a file with its target), the link reader reads it back, every other script succeeds.
  testkit::install_fake_powershell(programs().fake_powershell);
  testkit::PowerShellAnswer save_link, read_links;
  save_link.match = "CreateShortcut($menu)";
  save_link.action = "save-link";
  read_links.match = "TORVEL_LINKS";
  read_links.link_targets = true;
  testkit::write_powershell_scenario({save_link, read_links});
  // The user's download: the setup program with its offline payload folder beside it.
  fs::copy_file(programs().setup, downloaded_setup());
  if (programs().payload_folder)
    fs::copy(*programs().payload_folder, downloads() / programs().payload_folder->filename(),
             fs::copy_options::recursive);
}

Session::~Session() {
  // An exception leaving a destructor would terminate the program, so a failed cleanup is dropped.
  try {
    end_own_processes();
  } catch (...) {
  }
}

// These settings hold for the whole process: with several sessions, the one entered last is in
// force.
void Session::enter() const {
  platform::set_platform_root(folder_ / "platform");
  platform::set_env("QEL_FAKE_SCENARIO", product_.scenario_file.string());
  platform::set_env("TMPDIR", temp().string());  // the user's temporary folder
}

fs::path Session::local_app_data() const { return platform::known_folder(platform::KnownFolder::LocalAppData); }

// A start event without args reads as an empty list and so counts as a desktop start.
std::vector<json::Value> Session::desktop_starts() const {
  std::vector<json::Value> out;
  for (json::Value& start : product_.events("start")) {
    if (fs::path(start.value("program", "")).filename() != "QEL Torvel.exe") continue;
    if (!start.value("args", json::Value::array()).empty()) continue;  // a hook, not the program
    out.push_back(std::move(start));
  }
  return out;
}

std::vector<std::uint32_t> Session::running_desktops() const {
  std::vector<std::uint32_t> out;
  for (const json::Value& start : desktop_starts()) {
    const auto pid = start.value("pid", 0u);
    // The system can hand an old pid to another program, so a live pid must also carry the
    // platform root. That is the root in force now, so this session has to be the one entered
    // last.
    if (pid && runs(pid) && testkit::carries_platform_root(pid, platform::platform_root().string())) out.push_back(pid);
  }
  return out;
}

// Builds the root from its own folder, so it works whichever session was entered last. The current
// process is left out, or end_own_processes could kill the demo itself.
std::vector<platform::ProcessEntry> Session::own_processes() const {
  std::vector<platform::ProcessEntry> out;
  const std::string root = (folder_ / "platform").string();
  for (const platform::ProcessEntry& entry : platform::process_snapshot())
    if (entry.pid != platform::current_pid() && testkit::carries_platform_root(entry.pid, root)) out.push_back(entry);
  return out;
}

void Session::end_own_processes() const {
  for (const platform::ProcessEntry& entry : own_processes()) {
    // Caught per process, so one that has already ended does not keep the rest from being killed.
    try {
      platform::Process process = platform::Process::open(entry.pid);
      process.kill();
      process.wait_for(std::chrono::seconds(5));
    } catch (const Error&) {
      // it ended meanwhile
    }
  }
}

namespace {

// Hands the folder back so that it can be created inside an initialiser list, before ca_ is built
// on it.
const fs::path& made(const fs::path& folder) {
  fs::create_directories(folder);
  return folder;
}

}  // namespace

ReleaseServer::ReleaseServer(const fs::path& folder)
    : ca_(made(folder), {std::string(bootstrap::RELEASE_HOST)}), server_(ca_) {
  if (!programs().payload_folder) step_failed("this build carries no demo release to serve");
  for (const auto& entry : fs::directory_iterator(*programs().payload_folder)) {
    if (entry.path().extension() != ".zip") continue;
    const std::string path = testkit::LoopbackServer::pack_path(entry.path().stem().string());
    // The path is stored exactly as served, because bytes_sent finds the size by comparing it with
    // the request target.
    sizes_.emplace_back(path, fs::file_size(entry.path()));
    server_.serve(path, testkit::read_all(entry.path()));
  }
  proxy_.route(std::string(bootstrap::RELEASE_HOST) + ":443", server_.port());
  ca_.trust_in_this_process();
  platform::set_env("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy_.port()));
  // A matching NO_PROXY entry would send requests past the proxy set above.
  for (const char* name : {"NO_PROXY", "ALL_PROXY", "HTTP_PROXY"}) platform::set_env(name, std::nullopt);
}

ReleaseServer::~ReleaseServer() {
  for (const char* name : {"HTTPS_PROXY", "SSL_CERT_FILE", "CURL_CA_BUNDLE"}) platform::set_env(name, std::nullopt);
}

// Works the total out from the recorded requests. For a file of 1,000 bytes, "bytes=900-1999" is
// cut to the last byte, 999, and adds 100.
std::uint64_t ReleaseServer::bytes_sent() const {
  std::uint64_t total = 0;
  for (const testkit::RecordedRequest& request : server_.requests()) {
    std::uint64_t size = 0;
    for (const auto& [path, bytes] : sizes_)
      if (path == request.target) size = bytes;
    // Skips targets that are not release zips, and keeps size - 1 below from wrapping.
    if (size == 0) continue;
    unsigned long long first = 0, last = 0;
    auto range = request.header("range");
    if (range && std::sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) == 2 && last >= first && first < size)
      total += std::min<std::uint64_t>(last, size - 1) - first + 1;
    else
      total += size;
  }
  return total;
}

}  // namespace torvel::demo
