/*
 * Performs HTTPS GET requests on libcurl, one at a time per agent, with a separate deadline for
 * each phase of a call. libcurl calls back into the agent's Impl with header lines, body pieces,
 * new sockets and the moment before sending. Those callbacks set the flags and times from which
 * the loop in get picks the current deadline, and they store exceptions for get to rethrow once
 * libcurl has returned. The multi handle outlives single calls and keeps finished connections for
 * the next one.
 */
#include "bootstrap/http_agent.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "bootstrap/seed.h"
#include "common/encoding.h"
#include "common/error.h"

namespace torvel::bootstrap {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex hooks_mutex;
std::optional<std::string> connect_to_hook;  // "host:port:127.0.0.1:port"

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The system's trust store as OpenSSL knows it (its default file and folder, which honour
// SSL_CERT_FILE and SSL_CERT_DIR); no root list of our own.
CURLcode use_system_trust_store(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

// Result codes absent from the switch, such as CURLE_URL_MALFORMAT, give ErrorKind::None.
// Certificate and cipher problems stay apart from CURLE_SSL_CONNECT_ERROR, which counts as a
// dropped connection.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::HttpUnresolvedHost;
    case CURLE_COULDNT_CONNECT:
    // A proxy that refused or dropped its handshake (SOCKS, tunnel): the connection failed.
    case CURLE_PROXY:
      return ErrorKind::HttpConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::HttpTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return ErrorKind::HttpTls;
    // A handshake cut short looks like this too; it is retried like any dropped connection.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ErrorKind::HttpIo;
    default:
      return ErrorKind::None;
  }
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

ScopedConnectTo::ScopedConnectTo(std::string host, std::uint16_t port, std::uint16_t loopback_port) {
  std::lock_guard lock(hooks_mutex);
  // Saving the outer value lets hooks nest, provided they are destroyed in reverse order.
  previous_ = connect_to_hook;
  connect_to_hook = host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(loopback_port);
}

ScopedConnectTo::~ScopedConnectTo() {
  std::lock_guard lock(hooks_mutex);
  connect_to_hook = previous_;
}

// Compares exactly, so name must already be lower case, as header_line stores it. The view points
// into this head's strings and must not outlive them.
std::optional<std::string_view> HttpHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name) return std::string_view(h.value);
  return std::nullopt;
}

std::string default_user_agent() { return "Torvel-Setup/" + std::string(SETUP_VERSION); }

std::string release_origin() { return "https://" + std::string(RELEASE_HOST); }

// Lives on the heap so that the addresses handed to libcurl (error_text and the callbacks' data
// pointer) stay valid when an HttpAgent is moved.
struct HttpAgent::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* connect_to = nullptr;
  HttpLimits limits;
  std::string proxy_password;  // removed from any message
  std::uint64_t connections = 0;
  char error_text[CURL_ERROR_SIZE] = {};

  // The call in progress.
  const HeadHandler* on_head = nullptr;
  const BodyHandler* on_body = nullptr;
  HttpHead head;
  bool head_done = false;
  bool socket_opened = false;
  bool ready = false;  // connection up, request about to go out
  Clock::time_point socket_at, ready_at;
  // An exception thrown inside a callback, held here because it must not unwind through libcurl's
  // C frames.
  std::exception_ptr failure;

  // The easy handle leaves the multi handle before either is destroyed. connect_to goes last
  // because libcurl keeps only a pointer to the list.
  ~Impl() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(connect_to);
  }

  // The test for an empty password is needed: an empty string is found at every position, so the
  // loop would never end.
  std::string clean(std::string text) const {
    text = redact_userinfo(text);
    if (!proxy_password.empty())
      for (auto at = text.find(proxy_password); at != std::string::npos; at = text.find(proxy_password, at))
        text.replace(at, proxy_password.size(), "***");
    return text;
  }

  static size_t on_header_line(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::size_t n = size * count;
    try {
      impl->header_line(std::string_view(data, n));
      return n;
    } catch (...) {
      impl->failure = std::current_exception();
      return 0;
    }
  }

  void header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new head (after an interim 1xx one, the previous is dropped).
      head = HttpHead{};
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        // A non-digit drives the value negative and later digits keep it there: "204" goes 2, 20,
        // 204, while "2x4" goes 2, -1000, -9996 and becomes 0.
        int status = 0;
        for (char c : code) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
        head.status = status < 0 ? 0 : status;
      }
      return;
    }
    std::string_view content = trim_line(line);
    if (content.empty()) {
      if (head.status >= 100 && head.status < 200) return;  // interim head; the final one follows
      head_done = true;
      // Leaves through on_header_line, which stores it in failure and aborts the transfer, so
      // neither handler sees an error response.
      if (head.status >= 400 && head.status <= 599) throw http_status_error(head.status);
      (*on_head)(head);
      return;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return;
    head.headers.push_back(HttpHeader{ascii_lower(trim_line(content.substr(0, colon))),
                                      std::string(trim_line(content.substr(colon + 1)))});
  }

  static size_t on_body_piece(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    std::size_t n = size * count;
    try {
      (*impl->on_body)(std::string_view(data, n));
      return n;
    } catch (...) {
      impl->failure = std::current_exception();
      // The return value must differ from n to abort the transfer. libcurl may deliver an empty
      // piece, for which 0 would mean success, hence the 1.
      return n == 0 ? 1 : 0;
    }
  }

  static int on_socket(void* self, curl_socket_t, curlsocktype purpose) {
    auto* impl = static_cast<Impl*>(self);
    if (purpose == CURLSOCKTYPE_IPCXN) {
      ++impl->connections;
      // Only the first socket of a call sets the time, so attempts at further addresses share one
      // connect limit instead of restarting it.
      if (!impl->socket_opened) {
        impl->socket_opened = true;
        impl->socket_at = Clock::now();
      }
    }
    return CURL_SOCKOPT_OK;
  }

  // libcurl calls this once the connection is usable and before the request is sent, also when it
  // reuses a kept-alive connection and on_socket has not run.
  static int on_prereq(void* self, char*, char*, int, int) {
    auto* impl = static_cast<Impl*>(self);
    impl->ready = true;
    impl->ready_at = Clock::now();
    return CURL_PREREQFUNC_OK;
  }
};

HttpAgent::HttpAgent(AgentConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  global_init();
  Impl& d = *impl_;
  d.limits = http_limits();
  d.multi = curl_multi_init();
  d.easy = curl_easy_init();
  if (!d.multi || !d.easy) fail("cannot create an http client");
  CURL* h = d.easy;
  // Raises anything below 1 to 1, because libcurl takes a connect timeout of 0 as a request for
  // its own default.
  auto ms = [](std::chrono::milliseconds v) { return static_cast<long>(std::max<std::int64_t>(v.count(), 1)); };

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A call given up while the system resolver still works returns at once; the resolver thread
  // is left to end by itself instead of being waited for.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, d.error_text);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A redirect is not followed: its 3xx head goes to on_head like that of a success.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_system_trust_store);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(READ_CHUNK));
  curl_easy_setopt(h, CURLOPT_USERAGENT,
                   config_.user_agent.empty() ? default_user_agent().c_str() : config_.user_agent.c_str());
  // The libcurl backstop; the call loop below applies the real limits phase by phase.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(d.limits.resolve + d.limits.connect));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  // Only our own choice: libcurl must not read proxy variables of its own.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (config_.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, config_.proxy->url().c_str());
    // Without this the proxy's CONNECT reply would reach header_line and be passed to on_head as
    // if it were the server's.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    d.proxy_password = config_.proxy->password;
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    std::lock_guard lock(hooks_mutex);
    // The hook is read only here, so an agent keeps the routing it was built with even after the
    // hook has ended.
    if (connect_to_hook) {
      d.connect_to = curl_slist_append(nullptr, connect_to_hook->c_str());
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, d.connect_to);
    }
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body_piece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &Impl::on_socket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &d);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Impl::on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &d);
}

HttpAgent::~HttpAgent() = default;
HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;

std::uint64_t HttpAgent::connections_opened() const noexcept { return impl_ ? impl_->connections : 0; }

void HttpAgent::get(const std::string& url, const std::vector<std::string>& headers, const HeadHandler& on_head,
                    const BodyHandler& on_body) {
  Impl& d = *impl_;
  d.on_head = &on_head;
  d.on_body = &on_body;
  // Clears what the previous call left behind. The two times need no reset, since each is read
  // only after its flag has been set again.
  d.head = HttpHead{};
  d.head_done = d.socket_opened = d.ready = false;
  d.failure = nullptr;
  d.error_text[0] = '\0';

  CurlHeaderList list = curl_header_list(headers);
  curl_easy_setopt(d.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(d.easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(d.easy, CURLOPT_HTTPHEADER, list.get());

  if (curl_multi_add_handle(d.multi, d.easy) != CURLM_OK) fail("cannot start an http request");
  // Runs on every exit from here on, throws included. Declared after list, it is destroyed first,
  // so the easy handle drops its header pointer before the list is freed.
  struct Detach {
    Impl& d;
    ~Detach() {
      // Removing a transfer that has not finished closes its connection; a finished one stays
      // in the pool for the next request.
      curl_multi_remove_handle(d.multi, d.easy);
      curl_easy_setopt(d.easy, CURLOPT_HTTPHEADER, nullptr);
    }
  } detach{d};

  const HttpLimits& limits = d.limits;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_io = start;
  std::optional<CURLcode> result;
  std::optional<Error> timeout;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(d.multi, &running);
    if (mc != CURLM_OK) fail(std::string("http client failure: ") + curl_multi_strerror(mc), ErrorKind::HttpIo);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(d.multi, &queued))
      if (m->msg == CURLMSG_DONE && m->easy_handle == d.easy) result = m->data.result;
    if (result || running == 0) break;

    // The limit of the phase the call is in, and of the single wait for the connection.
    const Clock::time_point now = Clock::now();
    struct Limit {
      Clock::time_point at;
      const char* text;
    };
    std::vector<Limit> active{{start + config_.whole_call, "request timed out"}};
    // With the default limits, a socket opened at 2s moves the phase deadline from 30s to 32s, and
    // a connection ready at 3s moves it to 48s for the response head. A reused connection sets
    // ready without socket_opened, which is why both flags are tested.
    if (!d.socket_opened && !d.ready) {
      active.push_back({start + limits.resolve, "name resolution timed out"});
    } else if (!d.ready) {
      active.push_back({d.socket_at + limits.connect, "connect timed out"});
    } else {
      if (!d.head_done) active.push_back({d.ready_at + limits.response_head, "response head timed out"});
      // Once request bytes have gone out, a silent connection counts as a read wait, before that
      // as a write wait. Both run from the last activity, not from the start of the phase.
      long sent = 0;
      curl_easy_getinfo(d.easy, CURLINFO_REQUEST_SIZE, &sent);
      if (sent > 0)
        active.push_back({last_io + limits.read, "read timed out"});
      else
        active.push_back({last_io + limits.write, "write timed out"});
    }
    auto first = std::min_element(active.begin(), active.end(), [](const Limit& a, const Limit& b) { return a.at < b.at; });
    if (now >= first->at) {
      timeout.emplace(first->text, ErrorKind::HttpTimeout);
      break;
    }
    // The cast drops the fraction: with 0.4ms left the poll would get 0ms and spin, so 1ms is
    // added. No wait exceeds one second before the limits are checked again.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(first->at - now) + 1ms;
    int events = 0;
    curl_multi_poll(d.multi, nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)), &events);
    if (events > 0) last_io = Clock::now();
  }

  // A callback's own exception comes first, because libcurl reports the abort it caused only as a
  // general write error.
  if (d.failure) std::rethrow_exception(d.failure);
  if (timeout) throw *timeout;
  if (!result) fail("http request ended without a result", ErrorKind::HttpIo);
  if (*result != CURLE_OK) {
    Error e = curl_transfer_error(*result, d.error_text);
    // Rebuilds the error around cleaned text, in case libcurl's detail quotes proxy credentials,
    // and carries the kind over.
    throw Error(d.clean(e.render()), e.layers().front().kind);
  }
  if (!d.head_done) fail("response without a head", ErrorKind::HttpIo);
}

Error http_status_error(int status) {
  return Error("http status " + std::to_string(status), ErrorKind::HttpStatus, status);
}

// Code 28, for example, gives "timeout was reached" with kind HttpTimeout. Only libcurl's general
// text is lowered; the detail keeps its case.
Error curl_transfer_error(int code, std::string_view detail) {
  auto result = static_cast<CURLcode>(code);
  std::string text = ascii_lower(curl_easy_strerror(result));
  if (!detail.empty()) text += " (" + std::string(detail) + ")";
  return Error(std::move(text), kind_of(result));
}

CurlHeaderList curl_header_list(const std::vector<std::string>& lines) {
  CurlHeaderList list(nullptr, &curl_slist_free_all);
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) fail("cannot build an http request");
    // Append returns the head of the list, the same pointer from the second line on. A reset
    // without the release would free the list just extended.
    list.release();
    list.reset(next);
  }
  return list;
}

// The proxy is chosen once, here, and stays fixed for this agent's later requests.
HttpAgent build_release_agent(std::chrono::seconds whole_call) {
  return HttpAgent(AgentConfig{.whole_call = whole_call, .proxy = choose_proxy(RELEASE_HOST)});
}

HttpAgent make_download_agent() { return build_release_agent(DOWNLOAD_AGENT_TIMEOUT); }

}  // namespace torvel::bootstrap
