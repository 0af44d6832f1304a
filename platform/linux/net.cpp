/*
 * Provides loopback TCP sockets and finds out whether a given process owns the listener on a port.
 * The sockets made here are non-blocking, so waiting is done by poll with a limit, while reads and
 * writes answer nullopt when they would block; a read of 0 bytes is different and means the peer
 * has finished sending. The owner check works in two passes: it collects listener inodes from the
 * kernel's TCP tables, then compares them with the socket links in the process's fd folder.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <mutex>
#include <vector>

#include "common/error.h"

namespace torvel::platform {

namespace {

// Writes to a socket whose peer left must fail with EPIPE, not end the process: OpenSSL writes
// through plain write(), where MSG_NOSIGNAL can't be passed.
void ignore_broken_pipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The three errors that mean the connection is gone become Disconnected, so callers can tell them
// from other OS failures.
[[noreturn]] void fail_socket(int err) {
  if (err == ECONNRESET || err == EPIPE || err == ENOTCONN) fail("connection closed by peer", ErrorKind::Disconnected, err);
  fail_os(err);
}

// poll takes a negative timeout as forever, so negative limits become 0; the upper bound, about
// 11.6 days, keeps the value within int.
int poll_ms(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms < 0) return 0;
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, poll_ms(limit));
    if (r >= 0) return r > 0;
    if (errno != EINTR) fail_os(errno);
  }
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int new_socket() {
  ignore_broken_pipe();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_os(errno);
  return fd;
}

void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket Socket::connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  Socket s(new_socket());
  sockaddr_in addr = loopback(port);
  // A non-blocking connect can report EINPROGRESS. The socket then turns writable when the attempt
  // ends, whether it succeeded or failed, so SO_ERROR has to be read to learn which.
  if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) fail_socket(errno);
    if (!s.wait_writable(limit)) fail("connect timed out", ErrorKind::Timeout);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) fail_socket(err);
  }
  set_no_delay(s.fd_);
  return s;
}

bool Socket::wait_readable(std::chrono::milliseconds limit) const { return wait_for(fd_, POLLIN, limit); }
bool Socket::wait_writable(std::chrono::milliseconds limit) const { return wait_for(fd_, POLLOUT, limit); }

std::optional<std::size_t> Socket::try_read(void* data, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, data, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    fail_socket(errno);
  }
}

std::optional<std::size_t> Socket::try_write(const void* data, std::size_t n) {
  for (;;) {
    ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    fail_socket(errno);
  }
}

void Socket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Socket::close_with_reset() noexcept {
  if (fd_ < 0) return;
  // Lingering with a zero timeout makes close drop unsent data and send a reset instead of the
  // normal FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

std::optional<std::size_t> wait_any_readable(std::span<const Socket* const> sockets, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  for (const Socket* s : sockets) fds.push_back(pollfd{s->native_handle(), POLLIN, 0});
  for (;;) {
    int r = ::poll(fds.data(), fds.size(), poll_ms(limit));
    if (r < 0) {
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    if (r == 0) return std::nullopt;
    // Any event counts, a hang-up or error included, so the caller's next read can report it; the
    // lowest ready index wins.
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0) return i;
    return std::nullopt;
  }
}

TcpListener TcpListener::bind_loopback() {
  TcpListener l;
  l.socket_ = Socket(new_socket());
  int fd = l.socket_.native_handle();
  // Port 0 lets the kernel choose a free port; getsockname below reads back the number it chose.
  sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail_os(errno);
  if (::listen(fd, 64) != 0) fail_os(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail_os(errno);
  l.port_ = ntohs(addr.sin_port);
  return l;
}

std::optional<Socket> TcpListener::accept(std::chrono::milliseconds limit) {
  if (!socket_.wait_readable(limit)) return std::nullopt;
  for (;;) {
    int fd = ::accept4(socket_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      set_no_delay(fd);
      return Socket(fd);
    }
    if (errno == EINTR) continue;
    // Another thread may have taken the connection, or the client may have given up, between poll
    // and accept; both count as no connection, even with time left.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::nullopt;
    fail_os(errno);
  }
}

// ---- listener owners (/proc/net/tcp{,6} and /proc/<pid>/fd) ----

namespace {

// Local addresses (as the kernel writes them) whose listeners take connections to 127.0.0.1.
bool takes_loopback_v4(std::string_view address) { return address == "0100007F" || address == "00000000"; }
bool takes_loopback_v6(std::string_view address) {
  return address == "00000000000000000000000000000000" || address == "0000000000000000FFFF00000100007F";
}

// The inodes of the listening sockets on `port` whose address takes loopback connections.
void collect_listeners(const char* table, bool v6, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  if (!in) {
    if (v6) return;  // a machine without IPv6 has no such table
    fail_os(std::string("cannot read ") + table, errno ? errno : EIO);
  }
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // TCP_LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port follows the last colon in hexadecimal: 0100007F:1F90 is port 8080 on 127.0.0.1.
    unsigned long local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    if (local_port != port) continue;
    std::string_view address(local.data(), colon);
    if (v6 ? takes_loopback_v6(address) : takes_loopback_v4(address)) inodes.insert(inode);
  }
}

}  // namespace

bool loopback_listener_belongs_to(std::uint16_t port, std::uint32_t pid) {
  std::set<std::string> listeners;
  collect_listeners("/proc/net/tcp", false, port, listeners);
  collect_listeners("/proc/net/tcp6", true, port, listeners);
  if (listeners.empty()) return false;
  std::set<std::string> owned;
  std::error_code ec;
  std::filesystem::path fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    // For socket:[12345], 14 characters long, skipping 8 and keeping 14 - 9 = 5 leaves 12345, the
    // form the table's inode column has.
    if (!link_ec && target.starts_with("socket:[") && target.ends_with("]"))
      owned.insert(target.substr(8, target.size() - 9));
  }
  // A missing fd folder means there is no such process, hence ESRCH. Other failures are thrown
  // too, so an unreadable folder is not taken for a process that owns nothing.
  if (ec) fail_os(ec.value() == ENOENT ? ESRCH : ec.value());
  // One foreign listener is enough for false: with several sockets on the port, a connection could
  // reach the one held elsewhere.
  for (const std::string& inode : listeners)
    if (!owned.contains(inode)) return false;
  return true;
}

}  // namespace torvel::platform
