#include "tests/support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "common/error.h"
#include "platform/process.h"

namespace torvel::testkit {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) fail(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  check(cert != nullptr, "allocation");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  (void)issuer_key;
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signature"); }

}  // namespace

TestCa::TestCa(const fs::path& folder, const std::vector<std::string>& hosts) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Torvel Test Authority", nullptr, nullptr);
  sign(ca.get(), ca_key.get());

  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), hosts.empty() ? "localhost" : hosts.front().c_str(), ca.get(), ca_key.get());
  add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  std::string names = "IP:127.0.0.1";
  for (const auto& h : hosts) names += ",DNS:" + h;
  add_ext(server.get(), ca.get(), NID_subject_alt_name, names.c_str());
  sign(server.get(), ca_key.get());

  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(mem, ca.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(mem, &data);
  ca_file_ = folder / "test-ca.pem";
  {
    std::ofstream out(ca_file_, std::ios::binary);
    out.write(data, len);
    check(static_cast<bool>(out), "writing the authority");
  }
  BIO_free(mem);

  server_ctx_ = SSL_CTX_new(TLS_server_method());
  check(server_ctx_ != nullptr, "server context");
  SSL_CTX_set_min_proto_version(server_ctx_, TLS1_2_VERSION);
  check(SSL_CTX_use_certificate(server_ctx_, server.get()) == 1, "server certificate");
  check(SSL_CTX_use_PrivateKey(server_ctx_, server_key.get()) == 1, "server key");
  SSL_CTX_set_mode(server_ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TestCa::~TestCa() { SSL_CTX_free(server_ctx_); }

void TestCa::trust_in_this_process() const {
  platform::set_env("SSL_CERT_FILE", ca_file_.string());
  platform::set_env("CURL_CA_BUNDLE", ca_file_.string());
}

}  // namespace torvel::testkit
