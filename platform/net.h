#pragma once
// Loopback TCP sockets (127.0.0.1 only), for the test kit's servers and proxy doubles; the program
// itself talks HTTP through libcurl. Sockets are non-blocking: reads and writes that would block
// answer nullopt and the caller waits with a limit, so every loop can stop by itself. A peer that
// went away is an error (kind Disconnected), never a signal.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace torvel::platform {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Connects to 127.0.0.1:port within the limit (Timeout, or the connection error).
  static Socket connect_loopback(std::uint16_t port, std::chrono::milliseconds limit);

  bool is_open() const noexcept { return fd_ >= 0; }
  int native_handle() const noexcept { return fd_; }

  // Whether the socket became readable (data, end of stream or an error) / writable in time.
  bool wait_readable(std::chrono::milliseconds limit) const;
  bool wait_writable(std::chrono::milliseconds limit) const;

  // Bytes moved; 0 from try_read is the end of the stream; nullopt when the call would block.
  std::optional<std::size_t> try_read(void* data, std::size_t n);
  std::optional<std::size_t> try_write(const void* data, std::size_t n);

  void shutdown_write();
  void close() noexcept;
  // Closes so that the peer sees a reset instead of an orderly end.
  void close_with_reset() noexcept;

 private:
  int fd_ = -1;
};

// Waits until one of the sockets is readable; its index, or nullopt on time-out.
std::optional<std::size_t> wait_any_readable(std::span<const Socket* const> sockets, std::chrono::milliseconds limit);

class TcpListener {
 public:
  // Listens on 127.0.0.1 with a port the system picks.
  static TcpListener bind_loopback();
  TcpListener() = default;
  TcpListener(TcpListener&&) noexcept = default;
  TcpListener& operator=(TcpListener&&) noexcept = default;

  std::uint16_t port() const noexcept { return port_; }
  // The next connection, or nullopt when none arrived within the limit.
  std::optional<Socket> accept(std::chrono::milliseconds limit);
  void close() noexcept { socket_.close(); }

 private:
  Socket socket_;
  std::uint16_t port_ = 0;
};

// Whether connections to 127.0.0.1:port reach process `pid` alone: at least one listening TCP
// socket takes them (bound to 127.0.0.1 or to every address, IPv4 or IPv6) and every such socket
// is open in that process. The system's TCP tables and the process's handles are read anew.
bool loopback_listener_belongs_to(std::uint16_t port, std::uint32_t pid);

}  // namespace torvel::platform
