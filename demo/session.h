#pragma once
// One simulated user session of the demo: its own platform root (registry, drives, known folders,
// named objects), the fake product's scenario and log, the fake PowerShell in the system folder,
// and the processes it started, which it ends again when it goes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/process.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/fake_product_files.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_ca.h"

namespace torvel::demo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A step that did not end as it says; the text is the step's line.
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void step_failed(const std::string& why);

// The built programs the demo puts to work.
struct Programs {
  fs::path setup, fake_product, handoff_driver, fake_powershell;
  std::optional<fs::path> payload_folder;  // the offline payload folder of the demo release
};
const Programs& programs();

// A running count shown on one terminal line while a person waits ("label… 2.1 s, status", or
// with a byte count, what it grew by since the step began: "label… 2.1 s, 3.4 MB staged,
// 1.6 MB/s"); on anything but a terminal it shows nothing.
class ProgressLine {
 public:
  ProgressLine(std::string label, std::function<std::string()> status = {});
  ProgressLine(std::string label, std::function<std::uint64_t()> bytes, std::string what);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits until `done` answers true, checking every 50 ms; after `limit` the step fails with
// "<what> did not happen within N s".
void wait_until(const std::string& what, std::chrono::seconds limit, const std::function<bool()>& done);

// "2.1 MB", "730 kB", "12 bytes"; "1.4 s".
std::string format_bytes(std::uint64_t bytes);
std::string format_seconds(Clock::duration elapsed);

class Session {
 public:
  // A fresh session in `folder` (made here); it becomes this process's platform root.
  explicit Session(fs::path folder);
  ~Session();  // ends the product processes of this session that still run
  Session(const Session&) = delete;

  // Makes this session the platform root of this process and its children again.
  void enter() const;

  const fs::path& folder() const { return folder_; }
  fs::path local_app_data() const;  // the user's local application data folder
  fs::path local() const { return local_app_data() / "QEL Torvel"; }
  fs::path updates() const { return local() / "Updates"; }
  fs::path programs_root() const { return local_app_data() / "Programs" / "QEL Torvel"; }
  fs::path downloads() const { return folder_ / "Downloads"; }
  fs::path temp() const { return folder_ / "Temp"; }
  // The setup program as the user downloaded it (with the offline payload folder beside it).
  fs::path downloaded_setup() const { return downloads() / "QEL-Torvel-0.7.4-Setup.exe"; }

  // The fake product's scenario (its behaviour for the next starts) and its log.
  const testkit::FakeProductFiles& product() const { return product_; }
  // Desktop program starts (QEL Torvel.exe without a hook option) logged so far.
  std::vector<json::Value> desktop_starts() const;
  // The ids of the desktop programs that still run.
  std::vector<std::uint32_t> running_desktops() const;
  // Processes of this session (they carry its platform root) that still run, but this one.
  std::vector<platform::ProcessEntry> own_processes() const;
  // Ends them (by id).
  void end_own_processes() const;

 private:
  fs::path folder_;
  testkit::FakeProductFiles product_;
};

// The release server of the demo: the loopback HTTPS server serving the demo release's pack
// archives under the release host's name, reached through a CONNECT proxy named in HTTPS_PROXY,
// with its authority trusted through SSL_CERT_FILE; all three variables are set in this process
// (so in the programs it starts) while the object lives.
class ReleaseServer {
 public:
  explicit ReleaseServer(const fs::path& folder);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;

  // Bytes of pack data the server has answered with so far.
  std::uint64_t bytes_sent() const;
  std::size_t requests() const { return server_.requests().size(); }

 private:
  testkit::TestCa ca_;
  testkit::LoopbackServer server_;
  testkit::ConnectProxy proxy_;
  std::vector<std::pair<std::string, std::uint64_t>> sizes_;  // served path, size
};

}  // namespace torvel::demo
