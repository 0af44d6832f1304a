/*
 * Answers HTTP requests over TLS from registered files, or as queued answers direct: shortened,
 * lengthened, delayed, mislabelled or dropped. Each connection goes through a handshake and then a
 * loop that parses a request head, records it and sends the answer, until either side ends it.
 * Files, queued answers and recorded requests are shared under one mutex, which is released before
 * any delay or network work. Waits are divided into steps that look at the stop flag, so a stalled
 * answer or an idle client does not hold up stopping.
 */
#include "tests/support/loopback_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "common/encoding.h"
#include "common/error.h"

namespace torvel::testkit {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStep = kLoopbackStep;
constexpr auto kIdleLimit = 30s;           // a kept-alive connection nobody uses
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kPiece = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "bytes=a-b" with a <= b < size.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  // A comma means several ranges, which are not supported.
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    // Nineteen digits always fit in 64 unsigned bits, so the sum below cannot overflow.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  auto a = number(value.substr(0, dash));
  auto b = number(value.substr(dash + 1));
  // For a size of 100, "bytes=10-19" gives 10 and 19, while "bytes=90-100" and "bytes=10-" give
  // nothing and the caller sends the whole file.
  if (!a || !b || *a > *b || *b >= size) return std::nullopt;
  return std::pair{*a, *b};
}

}  // namespace

void sleep_unless(const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!stop && Clock::now() < end) std::this_thread::sleep_for(std::min<Clock::duration>(kStep, end - Clock::now()));
}

// Names are stored in lower case, so the name asked for must be too. The first of several equal
// headers wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

// One TLS connection over a non-blocking socket; every wait is bounded and looks at the stop flag.
struct LoopbackServer::Conn {
  platform::Socket socket;
  SSL* ssl = nullptr;
  const std::atomic<bool>& stop;

  Conn(platform::Socket s, SSL_CTX* ctx, const std::atomic<bool>& stop_flag) : socket(std::move(s)), stop(stop_flag) {
    ssl = SSL_new(ctx);
    // The SSL object uses the descriptor without owning it; socket keeps ownership and is
    // destroyed after the destructor body has freed ssl.
    SSL_set_fd(ssl, socket.native_handle());
  }
  ~Conn() { SSL_free(ssl); }

  // Waits as OpenSSL asks; false when the connection is done (closed, failed, stopped, idle).
  bool wait(int ret, Clock::time_point deadline) {
    // The result must be read before another OpenSSL call on this thread. Clearing the error queue
    // then keeps an old error from distorting the next result.
    int err = SSL_get_error(ssl, ret);
    ERR_clear_error();
    while (!stop && Clock::now() < deadline) {
      // The direction comes from OpenSSL because a TLS read may need to write first, and the
      // reverse.
      if (err == SSL_ERROR_WANT_READ) {
        if (socket.wait_readable(kStep)) return true;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        if (socket.wait_writable(kStep)) return true;
      } else {
        return false;
      }
    }
    return false;
  }

  bool handshake() {
    auto deadline = Clock::now() + 10s;
    for (;;) {
      int r = SSL_accept(ssl);
      if (r == 1) return true;
      if (!wait(r, deadline)) return false;
    }
  }

  // Some bytes, or 0 when the connection ended (or the server stops).
  std::size_t read_some(char* data, std::size_t n) {
    auto deadline = Clock::now() + kIdleLimit;
    for (;;) {
      int r = SSL_read(ssl, data, static_cast<int>(n));
      if (r > 0) return static_cast<std::size_t>(r);
      if (!wait(r, deadline)) return 0;
    }
  }

  bool write_all(std::string_view bytes) {
    // One deadline covers the whole text, not each piece of it.
    auto deadline = Clock::now() + kIdleLimit;
    while (!bytes.empty()) {
      // SSL_write takes an int length, hence the cap. The view moves on only after success, since
      // OpenSSL expects a retry with the same data.
      int r = SSL_write(ssl, bytes.data(), static_cast<int>(std::min(bytes.size(), kPiece)));
      if (r > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (!wait(r, deadline)) return false;
    }
    return true;
  }

  void close_notify() {
    // Sends the TLS closing alert without waiting for the peer's, so the client can tell a
    // deliberate end from a cut connection.
    SSL_shutdown(ssl);
    socket.shutdown_write();
  }
};

LoopbackServer::LoopbackServer(const TestCa& ca) : ctx_(ca.server_context()) { start(); }

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::serve(std::string path, std::shared_ptr<const std::string> bytes) {
  std::lock_guard lock(mutex_);
  // A path has one file at most. An answer already being sent holds its own shared pointer, so
  // replacing the file does not disturb it.
  std::erase_if(files_, [&](const auto& f) { return f.first == path; });
  files_.emplace_back(std::move(path), std::move(bytes));
}

void LoopbackServer::script(Answer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

void LoopbackServer::script(std::vector<Answer> answers) {
  for (auto& a : answers) script(std::move(a));
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::handle(platform::Socket socket, std::uint64_t id) {
  {
    Conn conn(std::move(socket), ctx_, stop_);
    if (!conn.handshake()) return;
    std::string buffer;
    char piece[16 * 1024];
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Checked before each read, so the buffer can exceed the limit by up to one piece.
        if (buffer.size() > kHeadLimit) return;
        std::size_t n = conn.read_some(piece, sizeof piece);
        if (n == 0) return;
        buffer.append(piece, n);
      }
      // This is a view into buffer, so the parts to keep are copied into request before the erase
      // below.
      std::string_view head(buffer.data(), end);
      RecordedRequest request;
      request.connection = id;
      request.at = Clock::now();
      auto line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      auto sp1 = line.find(' ');
      // Without a first space, sp1 + 1 wraps to 0 and this search finds nothing either; the next
      // check covers both cases.
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
      request.method = std::string(line.substr(0, sp1));
      // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from position 4 give
      // "/a".
      request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        auto colon = h.find(':');
        if (colon != std::string_view::npos)
          request.headers.emplace_back(ascii_lower(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
      }
      buffer.erase(0, end + 4);  // requests carry no body
      {
        std::lock_guard lock(mutex_);
        // Recorded before answering, so a request that is then dropped or stalled is listed too.
        requests_.push_back(request);
      }
      if (!answer(conn, request)) return;
      auto connection = request.header("connection");
      if (connection && equals_ignore_ascii_case(*connection, "close")) {
        conn.close_notify();
        return;
      }
    }
  }
}

bool LoopbackServer::answer(Conn& conn, const RecordedRequest& request) {
  Answer a;
  std::shared_ptr<const std::string> file;
  {
    std::lock_guard lock(mutex_);
    // Each request takes one queued answer, whatever its path or connection. With none left, a
    // stays default-constructed.
    if (!script_.empty()) {
      a = std::move(script_.front());
      script_.pop_front();
    }
    for (const auto& [path, bytes] : files_)
      if (path == request.target) file = bytes;
  }
  sleep_unless(stop_, a.stall_before_head);
  if (stop_ || a.kind == Answer::Kind::Drop) return false;

  int status = 200;
  std::string_view body;
  std::optional<std::string> content_range;
  std::uint64_t range_start = 0;
  if (a.kind == Answer::Kind::Status) {
    status = a.status;
    body = a.body;
  } else if (!file) {
    status = 404;
    body = "not found";
  } else {
    body = *file;
    auto range = request.header("range");
    std::optional<std::pair<std::uint64_t, std::uint64_t>> r;
    // Only a normal answer honours the range; other kinds that serve the file send all of it with
    // status 200.
    if (a.kind == Answer::Kind::Normal && range) r = parse_range(*range, file->size());
    if (r) {
      status = 206;
      range_start = r->first;
      // Both ends are inclusive: 10-19 of a 100-byte file gives ten bytes and "bytes 10-19/100".
      body = body.substr(r->first, r->second - r->first + 1);
      content_range = "bytes " + std::to_string(r->first) + "-" + std::to_string(r->second) + "/" + std::to_string(file->size());
    }
  }

  // The bytes actually sent: shorter, or longer with the file's next bytes (zeros past its end).
  std::string extra;
  std::size_t sent = body.size();
  if (a.body_delta < 0) {
    sent = static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(body.size()) + a.body_delta));
  } else if (a.body_delta > 0) {
    std::size_t more = static_cast<std::size_t>(a.body_delta);
    // After range 10-19 with a delta of 5, the extra bytes are 20 to 24 of the file; after a whole
    // file they are zeros.
    std::uint64_t next = range_start + body.size();
    if (file && a.kind != Answer::Kind::Status && next < file->size())
      extra = file->substr(next, more);
    extra.resize(more, '\0');
  }

  // A shortened body still declares its full length, so 100 bytes with a delta of -30 declare 100
  // and send 70. A delta of 5 declares and sends 105.
  std::string declared_length = std::to_string(body.size() + extra.size());
  if (a.content_length) declared_length = *a.content_length;
  // A value that is set but empty removes the header, and an empty content_length does the same
  // for the length.
  if (a.content_range) content_range = a.content_range->empty() ? std::nullopt : a.content_range;
  // Without a length only the close marks the end of the body, and after a changed body the
  // connection is not reused.
  bool keep_alive = !declared_length.empty() && a.body_delta == 0;

  std::string head = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  if (content_range) head += "Content-Range: " + *content_range + "\r\n";
  if (!declared_length.empty()) head += "Content-Length: " + declared_length + "\r\n";
  for (const auto& [n, v] : a.headers) head += n + ": " + v + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  if (!conn.write_all(head)) return false;
  if (request.method == "HEAD") return keep_alive;

  std::string_view out = body.substr(0, sent);
  // Half of what is really sent: 101 bytes split into 50 before the stall and 51 after it.
  std::size_t half = out.size() / 2;
  if (a.stall_mid_body.count() > 0) {
    if (!conn.write_all(out.substr(0, half))) return false;
    sleep_unless(stop_, a.stall_mid_body);
    if (stop_) return false;
    out.remove_prefix(half);
  }
  if (!conn.write_all(out) || !conn.write_all(extra)) return false;
  if (!keep_alive) {
    conn.close_notify();
    return false;
  }
  return true;
}

}  // namespace torvel::testkit
