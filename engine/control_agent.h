#pragma once
// The local control agent: plain HTTP/1.1 to the product's control endpoint on the loopback
// address, built for one host shutdown. No proxy, no redirects followed, one whole-call limit per
// request and no other; the reply body is bounded. Failures are the HTTP client's Errors
// (HttpIo, HttpTimeout, HttpConnect, HttpStatus with the status as code, ...).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torvel::engine {

class ControlAgent {
 public:
  explicit ControlAgent(std::chrono::milliseconds whole_call);
  ~ControlAgent();
  ControlAgent(ControlAgent&&) noexcept;
  ControlAgent& operator=(ControlAgent&&) noexcept;
  ControlAgent(const ControlAgent&) = delete;

  // Called once the connection stands and before the first byte of the request leaves; an Error
  // it throws ends the call with that Error and nothing is sent.
  using BeforeSend = std::function<void()>;

  // POSTs `body` to `url` with the header lines ("Name: value") in the given order; returns the
  // reply body. A body longer than `body_limit` fails with "reply too large".
  std::string post(const std::string& url, const std::vector<std::string>& headers, std::string_view body,
                   std::size_t body_limit, const BeforeSend& before_send);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvel::engine
