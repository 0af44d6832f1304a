/*
 * Starts, finds, waits for and kills Linux processes, and handles their standard streams and
 * environment. spawn first builds arguments, environment and file actions, then starts the program
 * and gives the parent's pipe ends and a pidfd to the returned Process. Waiting polls the pidfd,
 * which stays bound to one process even if its numeric id is reused, and the collected status is
 * kept because the kernel hands it out once. run_captured ties these together: it spawns, drains
 * both output pipes under one deadline, then waits. Environment lookups ignore ASCII case, so
 * several spellings of a name count as one variable.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// This glibc's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/encoding.h"
#include "common/error.h"
#include "platform/linux/internal.h"

extern char** environ;

namespace torvel::platform {

using detail::Fd;

// The signal is asked first because a killed process also has a code, 128 plus the signal number.
std::string ExitStatus::render() const { return signal ? render_signal(*signal) : render_exit_code(code); }

// Writes to a pipe whose reader is gone must fail with EPIPE, not end this process.
static void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // The disposition changes only while it is still the default, so a handler the program
    // installed earlier stays in place.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

// ---- PipeEnd ----

PipeEnd::~PipeEnd() { close(); }

PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep -1.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void PipeEnd::close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second close, or the destructor after an explicit close, do nothing; a reused
  // descriptor number is not closed by mistake.
  fd_ = -1;
}

std::size_t PipeEnd::read(void* data, std::size_t n) { return detail::read_fd(fd_, data, n); }

void PipeEnd::write_all(const void* data, std::size_t n) {
  ignore_sigpipe();
  detail::write_all_fd(fd_, data, n);
}

// Turns a deadline into a poll(2) timeout. Rounding up means 0 is returned only once the deadline
// has passed: 0.3 ms left gives 1, where rounding down would give 0 and end the wait early. Very
// long waits are cut to INT_MAX ms, so a caller may have to poll again.
static int poll_timeout_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Writes until all bytes are in the pipe or the deadline passes. False means a time-out, and part
// of the data may already have been written. The deadline is looked at only when the pipe is full,
// so data that fits goes out even when the deadline is already past.
bool PipeEnd::write_all_until(const void* data, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  ignore_sigpipe();
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) fail_os(errno);
  // A blocking write could sleep in the kernel beyond the deadline; in non-blocking mode a full
  // pipe answers EAGAIN and the waiting is left to poll.
  if (!(flags & O_NONBLOCK) && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) fail_os(errno);
  struct Restore {
    int fd, flags;
    // Runs on success, time-out and throw alike. The flags belong to the open file description, so
    // other descriptors duplicated from this one would see O_NONBLOCK too if it stayed set.
    ~Restore() { ::fcntl(fd, F_SETFL, flags); }
  } restore{fd_, flags};
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::write(fd_, p, n);
    if (put >= 0) {
      p += put;
      n -= static_cast<std::size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) fail_os(errno);
    int timeout = poll_timeout_ms(deadline);
    if (timeout == 0) return false;
    struct pollfd pfd {fd_, POLLOUT, 0};
    int r = ::poll(&pfd, 1, timeout);
    if (r < 0 && errno != EINTR) fail_os(errno);
    // Readiness, an error (the next write reports it) or a time-out checked on the next round.
  }
  return true;
}

// ---- environment ----

static bool valid_env_name(const std::string& name) {
  // An '=' would move the split between name and value, and a zero byte would cut the name short
  // when passed as a C string.
  return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos;
}

// An entry without '=' counts as all name, since substr with npos takes the whole string.
static std::string_view env_name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // Entries with no '=' or with an empty name are left out.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(entry.substr(0, eq));
    // The map compares keys with case, so spellings that differ only in case are found by this
    // scan. The first one wins: "Path=a" followed by "PATH=b" yields just Path with value a.
    bool seen = false;
    for (const auto& [existing, value] : out)
      if (equals_ignore_ascii_case(existing, name)) seen = true;
    if (!seen) out.emplace(std::move(name), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> get_env(const std::string& name) {
  // The exact spelling has priority; only when it is absent does the first entry that matches
  // without regard to case answer.
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos && equals_ignore_ascii_case(entry.substr(0, eq), name))
      return std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (!valid_env_name(name)) fail("invalid environment variable name: " + name);
  if (value && value->find('\0') != std::string::npos) fail("environment value contains a zero byte");
  for (;;) {
    // Holds a copy of the name, because unsetenv rearranges environ while the views point into it.
    // The scan therefore starts afresh after each removal, until no spelling of the name is left.
    std::optional<std::string> existing;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry_name = env_name_of(*e);
      if (equals_ignore_ascii_case(entry_name, name)) existing = std::string(entry_name);
    }
    if (!existing) break;
    if (::unsetenv(existing->c_str()) != 0) fail_os(errno);
  }
  // With nullopt the removal above was the whole job; otherwise the variable returns under the
  // caller's spelling.
  if (value && ::setenv(name.c_str(), value->c_str(), 1) != 0) fail_os(errno);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Builds the child's "name=value" list without touching this process's environment. A change first
// drops all spellings of its name, then adds the new value if there is one: inherited "Path=/a"
// with PATH set to "/b" leaves only "PATH=/b".
static std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  if (!options.clear_env) env = environment_entries();
  for (const auto& [name, value] : options.env_changes) {
    if (!valid_env_name(name)) fail("invalid environment variable name: " + name);
    // Captured by name: clang 14 (the fuzzers' compiler) cannot capture a structured binding.
    std::erase_if(env, [&name = name](const std::string& entry) {
      return equals_ignore_ascii_case(env_name_of(entry), name);
    });
    if (value) {
      if (value->find('\0') != std::string::npos) fail("environment value contains a zero byte");
      env.push_back(name + "=" + *value);
    }
  }
  return env;
}

// ---- Process ----

Process::~Process() {
  // Closes the handle only; a process that is still running is neither killed nor waited for.
  if (pidfd_ >= 0) ::close(pidfd_);
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_),
      pidfd_(o.pidfd_),
      child_(o.child_),
      status_(o.status_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {
  // The source keeps no handle and gets id 0, so its destructor cannot close the moved descriptor
  // and its kill does nothing.
  o.pidfd_ = -1;
  o.pid_ = 0;
  o.child_ = false;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The old handle must go before it is overwritten, or the descriptor would leak.
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    child_ = o.child_;
    status_ = o.status_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    o.pidfd_ = -1;
    o.pid_ = 0;
    o.child_ = false;
  }
  return *this;
}

namespace {

// Ties the two posix_spawn objects to a scope, so that a throw halfway through the preparation
// still destroys them.
struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The posix_spawn functions return the error number instead of setting errno.
void check(int rc) {
  if (rc != 0) fail_os(rc);
}

// Sets up one standard stream of the child. Returns the parent's end of a pipe (or nothing).
Fd prepare_stdio(SpawnResources& r, Stdio mode, int target, std::vector<Fd>& child_ends) {
  switch (mode) {
    case Stdio::Inherit:
      return Fd();
    case Stdio::Null:
      // The child opens this itself, directly at the target number: for reading as stdin, for
      // writing as stdout or stderr.
      check(posix_spawn_file_actions_addopen(&r.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0));
      return Fd();
    case Stdio::Pipe: {
      int fds[2];
      // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the copy
      // dup2 makes at the target number does not carry the flag.
      if (::pipe2(fds, O_CLOEXEC) != 0) fail_os(errno);
      Fd read_end(fds[0]), write_end(fds[1]);
      // The child reads from its stdin and writes to the other two, so the end it gets depends on
      // the target.
      Fd& child_end = target == 0 ? read_end : write_end;
      check(posix_spawn_file_actions_adddup2(&r.actions, child_end.get(), target));
      // The child's end has to stay open in the parent until the spawn call has run the dup2
      // action.
      child_ends.push_back(std::move(child_end));
      return target == 0 ? std::move(write_end) : std::move(read_end);
    }
  }
  return Fd();
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = static_cast<std::uint32_t>(info.si_status);
  } else {
    s.signal = info.si_status;
    // Follows the shell convention: a process ended by SIGKILL (9) gets code 137.
    s.code = 128 + static_cast<std::uint32_t>(info.si_status);
  }
  return s;
}

}  // namespace

namespace {

// Windows starts any ".exe" its user may read, whatever made the file. Here a program that was
// assembled or copied from a release (without execute bits) gets them before it is started, so
// it starts as it would there; a failure is left to the start itself to report.
void allow_execution_of_exe(const fs::path& program) {
  if (ascii_lower(program.extension().string()) != ".exe") return;
  struct stat st {};
  // Anything but a regular file, and a file its owner can already execute, is left as it is.
  // Otherwise the bits are added to the existing mode, so 0644 becomes 0755.
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR)) return;
  ::chmod(program.c_str(), (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH);
}

}  // namespace

// Starts a program and returns its handle, or throws with no child left behind. Arguments,
// environment and working folder are checked before any pipe is created.
Process Process::spawn(const SpawnOptions& options) {
  if (options.program.empty()) fail("no program to start");
  std::vector<std::string> argv_text;
  // A relative path names a file from our working folder, not from the child's.
  bool search = options.program.string().find('/') == std::string::npos;
  // A bare name goes unchanged to posix_spawnp, which searches PATH. Anything with a slash is made
  // absolute here, since the child changes folder before it executes the program.
  if (search) {
    argv_text.push_back(options.program.string());
  } else {
    std::error_code ec;
    fs::path absolute = fs::absolute(options.program, ec);
    if (ec) fail_os("cannot resolve " + options.program.string(), ec.value());
    allow_execution_of_exe(absolute);
    argv_text.push_back(absolute.string());
  }
  for (const auto& a : options.args) {
    if (a.find('\0') != std::string::npos) fail("argument contains a zero byte");
    argv_text.push_back(a);
  }
  std::vector<std::string> env_text = child_environment(options);
  if (options.working_dir) {
    // Checked up front because a failed chdir in the child would come back as a plain error
    // number, not to be told apart from a missing program.
    struct stat st {};
    if (::stat(options.working_dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw Error("the directory name is invalid", ErrorKind::NotFound, ENOENT);
  }

  SpawnResources r;
  std::vector<Fd> child_ends;
  if (options.stdin_mode == Stdio::Pipe || options.stdout_mode == Stdio::Pipe || options.stderr_mode == Stdio::Pipe)
    ignore_sigpipe();
  Fd in = prepare_stdio(r, options.stdin_mode, 0, child_ends);
  Fd out = prepare_stdio(r, options.stdout_mode, 1, child_ends);
  Fd err = prepare_stdio(r, options.stderr_mode, 2, child_ends);
  if (options.working_dir) check(posix_spawn_file_actions_addchdir_np(&r.actions, options.working_dir->c_str()));
  // Only the three standard streams reach the child, whatever another thread opened meanwhile.
  check(posix_spawn_file_actions_addclosefrom_np(&r.actions, 3));

  // Blocked signals and ignored signals both survive exec. The empty mask and the full default set
  // give the child a fresh start, including SIGPIPE, which this process may be ignoring.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A session of its own detaches the child from our controlling terminal and its hang-up signal.
  if (options.detached) flags |= POSIX_SPAWN_SETSID;
  check(posix_spawnattr_setflags(&r.attr, flags));
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  check(posix_spawnattr_setsigmask(&r.attr, &empty));
  check(posix_spawnattr_setsigdefault(&r.attr, &defaults));

  std::vector<char*> argv, envp;
  // These pointers lead into argv_text and env_text, so neither vector nor its strings may change
  // from here until the spawn call returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = search ? posix_spawnp(&pid, argv[0], &r.actions, &r.attr, argv.data(), envp.data())
                  : posix_spawn(&pid, argv[0], &r.actions, &r.attr, argv.data(), envp.data());
  if (rc != 0) fail_os(rc);
  // Our copies of the child's ends must close now: while we held a write end, reading the child's
  // output would not reach end of file after the child exits.
  child_ends.clear();

  Process p;
  p.pid_ = static_cast<std::uint32_t>(pid);
  // Our own unreaped child keeps its id, so opening it afterwards cannot hit another process.
  p.pidfd_ = ::pidfd_open(pid, 0);
  p.child_ = true;
  // A stream that was not piped hands over -1 here.
  p.stdin_ = PipeEnd(in.release());
  p.stdout_ = PipeEnd(out.release());
  p.stderr_ = PipeEnd(err.release());
  if (options.detached) {
    // Nobody waits for it, so reap it in the background; it keeps running when we end.
    p.child_ = false;
    // The pidfd was opened before this thread can reap the child, so it refers to the right
    // process; through it a caller can still learn that the child ended, but not its status.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return p;
}

Process Process::open(std::uint32_t pid) {
  // pid_t is signed, so a larger value would turn negative in the cast below.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) throw Error("no such process", ErrorKind::NotFound, ESRCH);
  int fd = ::pidfd_open(static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    if (errno == ESRCH) throw Error("no such process", ErrorKind::NotFound, ESRCH);
    fail_os(errno);
  }
  Process p;
  p.pid_ = pid;
  p.pidfd_ = fd;
  // Not being the parent, we can see this process end but cannot collect its status.
  p.child_ = false;
  return p;
}

// A zero limit makes the poll return at once, so nullopt means still running.
std::optional<ExitStatus> Process::try_wait() { return wait_for(std::chrono::milliseconds(0)); }

ExitStatus Process::wait() {
  // Even the largest limit is cut, to a year for the deadline and to INT_MAX ms for one poll, so
  // an empty answer only means asking again.
  for (;;)
    if (auto s = wait_for(std::chrono::milliseconds::max())) return *s;
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds limit) {
  // The first successful wait reaps the child; a second waitid would fail, so later calls get the
  // stored status.
  if (status_) return status_;
  if (pid_ == 0) fail("no process");
  auto deadline = detail::deadline_after(limit);
  if (pidfd_ >= 0) {
    for (;;) {
      // A pidfd becomes readable when its process ends.
      struct pollfd pfd {pidfd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, poll_timeout_ms(deadline));
      if (r < 0) {
        if (errno == EINTR) continue;
        fail_os(errno);
      }
      if (r == 0) return std::nullopt;
      break;
    }
    if (!child_) {
      // Another process's (or a detached child's) status is not ours to read.
      status_ = ExitStatus{};
      return status_;
    }
    siginfo_t info {};
    // The child has already ended at this point, so the call collects the status and reaps it
    // without a long wait.
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) != 0)
      if (errno != EINTR) fail_os(errno);
    status_ = status_from(info);
    return status_;
  }
  // Without a process handle: poll the child's state.
  if (!child_) fail("process cannot be waited for");
  bool ended = detail::poll_until(
      [&] {
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0) {
          if (errno == EINTR) return false;
          fail_os(errno);
        }
        // With WNOHANG a running child is reported as success with si_pid 0, which is why info is
        // zeroed before each call.
        if (info.si_pid == 0) return false;
        status_ = status_from(info);
        return true;
      },
      limit);
  return ended ? status_ : std::nullopt;
}

void Process::kill() {
  // Once the status is collected the id may belong to another process, so no signal is sent.
  if (status_ || pid_ == 0) return;
  if (pidfd_ >= 0) {
    // ESRCH means the process has already ended, which is the result wanted.
    if (::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) fail_os(errno);
    return;
  }
  // Signalling by number is limited to our own child: until it is reaped, its id cannot be given
  // to another process.
  if (child_ && ::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) fail_os(errno);
}

CompletedProcess run_captured(SpawnOptions options) { return run_captured(std::move(options), std::chrono::milliseconds::max()); }

// Runs a program to its end and collects both outputs. The limit covers reading and waiting
// together, and a time-out throws, discarding the output gathered so far.
CompletedProcess run_captured(SpawnOptions options, std::chrono::milliseconds limit) {
  options.stdin_mode = Stdio::Null;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  options.detached = false;
  const auto deadline = detail::deadline_after(limit);
  Process p = Process::spawn(options);
  // Leaving early (time-out or error) never leaves the child running or unreaped.
  struct Reap {
    // Declared after p and so destroyed before it, while the handle is still open. The wait after
    // the kill keeps a zombie from staying behind.
    Process& p;
    bool armed = true;
    ~Reap() {
      if (!armed) return;
      try {
        p.kill();
        p.wait();
      } catch (const Error&) {
      }
    }
  } reap{p};
  CompletedProcess result;
  PipeEnd* ends[2] = {&p.stdout_pipe(), &p.stderr_pipe()};
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[8192];
  // Both pipes are polled together: reading one to its end first could deadlock with a child
  // blocked on the other, full pipe. The loop ends when both reach end of file, so a grandchild
  // that inherited them prolongs it.
  while (ends[0]->is_open() || ends[1]->is_open()) {
    struct pollfd pfds[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (ends[i]->is_open()) {
        pfds[count] = {ends[i]->native_handle(), POLLIN, 0};
        // Remembers which stream a poll slot stands for: with stdout closed, slot 0 holds stderr,
        // index 1.
        which[count++] = i;
      }
    int ready = ::poll(pfds, count, poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    if (ready == 0) {
      if (std::chrono::steady_clock::now() < deadline) continue;  // the wait is cut to INT_MAX ms
      throw Error("operation timed out", ErrorKind::Timeout);
    }
    for (nfds_t k = 0; k < count; ++k) {
      // A hang-up or error counts as well as data; the read then returns what is left, 0 at the
      // end, or throws.
      if (!pfds[k].revents) continue;
      int i = which[k];
      std::size_t n = ends[i]->read(buffer, sizeof buffer);
      if (n == 0)
        ends[i]->close();
      else
        sinks[i]->append(buffer, n);
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Closed pipes do not prove that the child has exited, so the rest of the time goes to waiting
  // for it. A negative remainder becomes zero, which still checks once.
  auto status = p.wait_for(std::max(left, std::chrono::milliseconds::zero()));
  if (!status) throw Error("operation timed out", ErrorKind::Timeout);
  reap.armed = false;
  result.status = *status;
  return result;
}

// ---- snapshots ----

static std::string read_link(const fs::path& path) {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  // readlink neither terminates the text nor reports truncation, so a completely filled buffer is
  // treated as a failure, and both give an empty string.
  if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// A replaced image still names the path it was started from.
static std::string without_deleted_mark(std::string image) {
  static constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this mark to the link once the file is unlinked or replaced: "/opt/a (deleted)"
  // becomes "/opt/a".
  if (image.size() > kDeleted.size() && image.ends_with(kDeleted)) image.resize(image.size() - kDeleted.size());
  return image;
}

static fs::path image_of(const std::string& proc_entry) {
  return fs::path(without_deleted_mark(read_link(fs::path("/proc") / proc_entry / "exe")));
}

fs::path Process::image_path() const {
  if (pid_ == 0) fail("no process");
  std::string buffer(PATH_MAX, '\0');
  fs::path link = fs::path("/proc") / std::to_string(pid_) / "exe";
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // A missing /proc entry means the process is gone, so it is reported as ESRCH, not as a missing
  // file.
  if (n < 0) fail_os(errno == ENOENT ? ESRCH : errno);
  if (static_cast<std::size_t>(n) >= buffer.size()) fail_os(ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(n));
  // The id may have passed to another process once this one ended: the answer counts only while
  // the handle still sees it running.
  if (pidfd_ >= 0) {
    // Checked after the link was read, since only this order shows that the id still belonged to
    // our process at that time.
    struct pollfd pfd {pidfd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, 0);
    if (r < 0) fail_os(errno);
    if (r > 0) fail_os(ESRCH);
  }
  return fs::path(without_deleted_mark(std::move(buffer)));
}

// Lists the processes /proc shows while it is being walked. It is not one frozen instant:
// processes may start or end during the walk, and those that vanish before their stat is read are
// skipped.
std::vector<ProcessEntry> process_snapshot() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Process folders have purely numeric names; other entries of /proc are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = detail::read_file(it->path() / "stat");
    } catch (const Error&) {
      continue;  // ended meanwhile
    }
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so look after the last ')'.
    auto open = stat.find('(');
    // For "42 (a) b) S 1" the first '(' is at 3 and the last ')' at 8, which gives the name "a)
    // b", state S and parent 1.
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    unsigned long ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %lu", &state, &ppid) != 2) continue;
    if (state == 'Z' || state == 'X') continue;  // ended, only its exit status is left
    ProcessEntry entry;
    entry.pid = static_cast<std::uint32_t>(std::stoul(name));
    entry.parent_pid = static_cast<std::uint32_t>(ppid);
    entry.image = image_of(name);
    // The link cannot be read for kernel threads or, without the rights, for other users'
    // processes; the name in stat then stands in, which the kernel cuts to 15 bytes.
    entry.name = entry.image.empty() ? stat.substr(open + 1, close - open - 1) : entry.image.filename().string();
    out.push_back(std::move(entry));
  }
  // An error also ends the loop, so it is told apart from a complete listing here.
  if (ec) fail_os(ec.value());
  return out;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Asks glibc to return unused heap pages to the kernel, with 0 bytes of slack kept at the top of
// the heap.
void release_free_memory() noexcept { ::malloc_trim(0); }

fs::path current_executable() {
  std::string image = read_link("/proc/self/exe");
  if (image.empty()) fail("current executable unavailable");
  return fs::path(image);
}

}  // namespace torvel::platform
