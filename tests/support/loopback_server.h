#pragma once
// The loopback release server: HTTPS on 127.0.0.1 with a certificate of a TestCa, serving files by
// path (pack archives at "/torvel/packages/{sha256}.zip", the release feed, setup programs) with
// single byte ranges, keeping connections alive. Every request is recorded with its headers and
// the connection that carried it. Scripted answers replace the normal answer of the next requests
// in order: another status, other headers, the whole file instead of a range, a longer or shorter
// body, stalls, a dropped connection. All loops are bounded and stop with the server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_service.h"
#include "tests/support/test_ca.h"

namespace torvel::testkit {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;  // names in lower case, in the order sent
  std::uint64_t connection = 0;  // 1 for the first connection the server accepted, ...
  std::chrono::steady_clock::time_point at;
  std::optional<std::string> header(std::string_view name) const;  // name in lower case
};

struct Answer {
  enum class Kind {
    Normal,  // the file, as a 206 for a valid single range, else as a 200 (404 for no file)
    Whole,   // the whole file as a 200, whatever the request asked
    Status,  // `status` with `body`
    Drop,    // the connection is closed without an answer
  };
  Kind kind = Kind::Normal;
  int status = 0;
  std::string body;
  Headers headers;                            // added to the head
  std::optional<std::string> content_range;   // replaces the computed one ("" leaves it out)
  std::optional<std::string> content_length;  // replaces the computed one ("" leaves it out,
                                              // and the body then ends with the connection)
  // Bytes sent beyond (+) or short of (-) the body; the computed content-length follows a longer
  // body and stays at the full size for a shorter one, whose connection is then closed.
  std::int64_t body_delta = 0;
  std::chrono::milliseconds stall_before_head{0};
  std::chrono::milliseconds stall_mid_body{0};  // after half of the body

  static Answer normal() { return {}; }
  static Answer whole() { return Answer{.kind = Kind::Whole}; }
  static Answer with_status(int status, std::string body = {}, Headers headers = {}) {
    return Answer{.kind = Kind::Status, .status = status, .body = std::move(body), .headers = std::move(headers)};
  }
  static Answer drop() { return Answer{.kind = Kind::Drop}; }
};

class LoopbackServer : public LoopbackService {
 public:
  explicit LoopbackServer(const TestCa& ca);
  ~LoopbackServer() override;

  static std::string pack_path(std::string_view sha256) { return "/torvel/packages/" + std::string(sha256) + ".zip"; }
  void serve(std::string path, std::shared_ptr<const std::string> bytes);
  void serve(std::string path, std::string bytes) { serve(std::move(path), std::make_shared<const std::string>(std::move(bytes))); }
  // Answers for the next requests, in order; normal answers once they are used up.
  void script(Answer answer);
  void script(std::vector<Answer> answers);

  std::vector<RecordedRequest> requests() const;

 private:
  struct Conn;
  void handle(platform::Socket socket, std::uint64_t id) override;
  bool answer(Conn& conn, const RecordedRequest& request);

  SSL_CTX* ctx_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> files_;
  std::deque<Answer> script_;
  std::vector<RecordedRequest> requests_;
};

// Sleeps up to `limit` in small steps, ending early when `stop` is set.
void sleep_unless(const std::atomic<bool>& stop, std::chrono::milliseconds limit);

}  // namespace torvel::testkit
