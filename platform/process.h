#pragma once
// Processes: spawn with arguments, working folder, environment changes and creation flags; piped
// standard input and output; waits with and without deadline; kill; run to completion; opening
// another process by id; snapshots with parent id and full image path.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvel::platform {

namespace fs = std::filesystem;

// How a process ended. On Windows only exit codes exist; here a death by a signal is kept apart.
struct ExitStatus {
  std::uint32_t code = 0;
  std::optional<int> signal;
  bool success() const noexcept { return !signal && code == 0; }
  std::string render() const;  // "exit code: 3", "exit code: 0x80000003", "signal: 9"
};

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  fs::path program;
  std::vector<std::string> args;  // without the program itself
  std::optional<fs::path> working_dir;
  // Environment changes applied to this process's environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env_changes;
  bool clear_env = false;  // start from an empty environment before the changes
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  bool no_console_window = false;  // CREATE_NO_WINDOW; recorded, nothing to do here
  // Not awaited by anyone: the child survives this process (its own session here, reaped in the
  // background). One that inherits standard output keeps that pipe's reader waiting until it ends.
  bool detached = false;
};

// A pipe end owned by the parent.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) : fd_(fd) {}
  ~PipeEnd();
  PipeEnd(PipeEnd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PipeEnd& operator=(PipeEnd&& o) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  bool is_open() const noexcept { return fd_ >= 0; }
  // Blocking; 0 at end of stream. Interrupted reads repeat.
  std::size_t read(void* data, std::size_t n);
  void write_all(const void* data, std::size_t n);
  // Writes with a deadline; false when the deadline passed before everything was written
  // (the reader stopped reading). Throws on a broken pipe.
  bool write_all_until(const void* data, std::size_t n, std::chrono::steady_clock::time_point deadline);
  void close();
  int native_handle() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

class Process {
 public:
  Process() = default;
  ~Process();  // closes handles; never kills or waits
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;

  static Process spawn(const SpawnOptions& options);
  // Opens a running process by id (for waiting on it); NotFound when it is gone.
  static Process open(std::uint32_t pid);

  std::uint32_t pid() const noexcept { return pid_; }
  PipeEnd& stdin_pipe() { return stdin_; }
  PipeEnd& stdout_pipe() { return stdout_; }
  PipeEnd& stderr_pipe() { return stderr_; }

  // For a process opened by id (or a detached child) only the end is known, not the exit code:
  // its status reads as exit code 0. A death by a signal reports the signal and code 128 + signal.
  std::optional<ExitStatus> try_wait();  // non-blocking
  ExitStatus wait();
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  void kill();  // forced end; no error when it already ended
  // The full image path of the running process; fails when it cannot be read (the process ended,
  // or it is not ours to inspect).
  fs::path image_path() const;

 private:
  std::uint32_t pid_ = 0;
  int pidfd_ = -1;
  bool child_ = false;  // ours, so we reap it
  std::optional<ExitStatus> status_;
  PipeEnd stdin_, stdout_, stderr_;
};

struct CompletedProcess {
  ExitStatus status;
  std::string out;
  std::string err;
};
// Runs to completion with standard output and error captured (standard input closed).
CompletedProcess run_captured(SpawnOptions options);
// The same within a limit: a process still running at the limit (or still holding its output
// open through a child of its own) is killed and awaited, and the call fails with
// "operation timed out" (kind Timeout).
CompletedProcess run_captured(SpawnOptions options, std::chrono::milliseconds limit);

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  fs::path image;  // full image path; empty when it cannot be read
  // The executable's file name as the system lists it, readable for every process (when the
  // image is not, the kernel's short name of the process, which is cut to 15 bytes).
  std::string name;
};
// The running processes; ended ones that nobody has reaped yet are not listed, as on Windows.
std::vector<ProcessEntry> process_snapshot();
std::uint32_t current_pid();
fs::path current_executable();
// Hands the heap's free memory back to the system (as a heap compaction would), so a phase that
// freed large buffers does not keep them resident through the next one.
void release_free_memory() noexcept;

// The environment of this process. Names are compared ignoring ASCII letter case, as on Windows.
std::map<std::string, std::string> environment();
std::optional<std::string> get_env(const std::string& name);
// Sets (a value) or removes (nullopt) a variable of this process; every variable whose name equals
// ignoring ASCII case is replaced. Children started afterwards inherit the change.
void set_env(const std::string& name, const std::optional<std::string>& value);
// Every "NAME=VALUE" entry exactly as the process holds it (names in their own case, duplicates
// that differ only in case included).
std::vector<std::string> environment_entries();

}  // namespace torvel::platform
