/*
 * Sends one POST at a time over a reusable libcurl handle and returns the bounded reply. The
 * constructor sets the options that hold for the agent's lifetime; post fills in the state of the
 * call, which the two callbacks reach through a pointer to Impl. Errors raised inside a callback
 * are parked there and rethrown once libcurl has returned. Calls on one agent must not overlap,
 * since they share that state.
 */
#include "engine/control_agent.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "bootstrap/http_agent.h"
#include "common/error.h"

namespace torvel::engine {

// Lives on the heap so that its address, which libcurl keeps for the callbacks and the error text,
// stays the same when the agent is moved.
struct ControlAgent::Impl {
  CURL* easy = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};

  // The call in progress.
  const BeforeSend* before_send = nullptr;
  std::string reply;
  std::size_t limit = 0;
  // An exception must not pass through libcurl's C frames, so the callbacks store it here and stop
  // the transfer.
  std::exception_ptr failure;

  ~Impl() {
    if (easy) curl_easy_cleanup(easy);
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(impl->easy, CURLINFO_RESPONSE_CODE, &status);
    // Returning n tells libcurl that the data was consumed. An error reply of any length thus ends
    // as its status and not as "reply too large".
    if (status >= 400 && status <= 599) return n;  // the status decides; the body is not read
    if (impl->reply.size() + n > impl->limit) {
      impl->failure = std::make_exception_ptr(Error("reply too large", ErrorKind::HttpIo));
      // A return value other than n aborts the transfer. With a limit of 10, 8 bytes held and 3
      // arriving, 11 exceeds it and 0 is returned; for n of 0 that would mean success, hence the
      // 1.
      return n == 0 ? 1 : 0;
    }
    impl->reply.append(data, n);
    return n;
  }

  static int on_prereq(void* self, char*, char*, int, int) {
    auto* impl = static_cast<Impl*>(self);
    try {
      if (*impl->before_send) (*impl->before_send)();
      return CURL_PREREQFUNC_OK;
    } catch (...) {
      impl->failure = std::current_exception();
      return CURL_PREREQFUNC_ABORT;
    }
  }
};

ControlAgent::ControlAgent(std::chrono::milliseconds whole_call) : impl_(std::make_unique<Impl>()) {
  static std::once_flag once;
  // The global setup must run before the first handle is created, and once for the process however
  // many agents there are.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Impl& d = *impl_;
  d.easy = curl_easy_init();
  if (!d.easy) fail("cannot create an http client");
  CURL* h = d.easy;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, d.error_text);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 0L);
  // No proxy: neither a configured one nor libcurl's own reading of the proxy variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // libcurl takes 0 as no time limit at all, so a zero or negative duration is raised to one
  // millisecond.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(whole_call.count(), 1)));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Impl::on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &d);
}

ControlAgent::~ControlAgent() = default;
ControlAgent::ControlAgent(ControlAgent&&) noexcept = default;
ControlAgent& ControlAgent::operator=(ControlAgent&&) noexcept = default;

std::string ControlAgent::post(const std::string& url, const std::vector<std::string>& headers, std::string_view body,
                               std::size_t body_limit, const BeforeSend& before_send) {
  Impl& d = *impl_;
  d.before_send = &before_send;
  d.reply.clear();
  d.limit = body_limit;
  d.failure = nullptr;
  d.error_text[0] = '\0';

  bootstrap::CurlHeaderList list = bootstrap::curl_header_list(headers);
  curl_easy_setopt(d.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(d.easy, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so the body must outlive the transfer. The size is
  // given separately because a string_view need not end in a null byte and may contain some.
  curl_easy_setopt(d.easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(d.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(d.easy, CURLOPT_HTTPHEADER, list.get());
  CURLcode result = curl_easy_perform(d.easy);
  // The handle outlives this call, but the header list and the body may not, so both pointers are
  // taken out again.
  curl_easy_setopt(d.easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(d.easy, CURLOPT_POSTFIELDS, nullptr);

  // A parked error goes first: libcurl's own result would only say that a callback stopped the
  // transfer.
  if (d.failure) std::rethrow_exception(d.failure);
  if (result != CURLE_OK) throw bootstrap::curl_transfer_error(result, d.error_text);
  long status = 0;
  curl_easy_getinfo(d.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && status <= 599) throw bootstrap::http_status_error(static_cast<int>(status));
  return std::move(d.reply);
}

}  // namespace torvel::engine
