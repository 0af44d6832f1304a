#pragma once
// A certificate authority made at test time (EC P-256, valid for a day) and one server
// certificate signed by it. Clients in the test process trust it through the system trust store's
// own environment (SSL_CERT_FILE), never through a switch of the program.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace torvel::testkit {

namespace fs = std::filesystem;

class TestCa {
 public:
  // The server certificate names these hosts (DNS names) and 127.0.0.1.
  TestCa(const fs::path& folder, const std::vector<std::string>& hosts);
  ~TestCa();
  TestCa(const TestCa&) = delete;

  const fs::path& ca_file() const noexcept { return ca_file_; }  // PEM of the authority
  // SSL_CERT_FILE (and CURL_CA_BUNDLE for the curl tool) name ca_file() in this process and
  // its children.
  void trust_in_this_process() const;
  // A TLS 1.2+ server context with the server certificate; owned by this object.
  SSL_CTX* server_context() const noexcept { return server_ctx_; }

 private:
  fs::path ca_file_;
  SSL_CTX* server_ctx_ = nullptr;
};

}  // namespace torvel::testkit
