/*
 * Computes SHA-256 digests as lower-case hex through OpenSSL's EVP interface. A Sha256 object
 * takes any number of update calls and then one finish_hex; the helpers for strings, spans and
 * files run that same sequence, and hex_lower writes the digits.
 */
#include "common/hash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/error.h"

namespace torvel {

// Defined here so that the header needs no OpenSSL types. The destructor has to stay in this file
// too, since destroying state_ needs the complete type.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) fail("sha-256 unavailable");
}

Sha256::~Sha256() {
  if (state_ && state_->ctx) EVP_MD_CTX_free(state_->ctx);
}

void Sha256::update(const void* data, std::size_t size) {
  // An empty update is skipped, so a null pointer with size 0 does not reach OpenSSL.
  if (size && EVP_DigestUpdate(state_->ctx, data, size) != 1) fail("sha-256 failed");
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) fail("sha-256 failed");
  return hex_lower(digest, length);
}

std::string hex_lower(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high half comes first and leading zeros are kept: 0x0A becomes "0a".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.finish_hex();
}

std::string sha256_file_hex_plain(const std::filesystem::path& path) {
  // "e": the descriptor never reaches a child started meanwhile.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) fail_os(errno);
  // Large enough that hashing, not reading, is the cost; small enough that the many small files
  // of a folder comparison do not each pay for a big buffer.
  std::vector<unsigned char> buffer(1 << 16);
  Sha256 h;
  for (;;) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f.get());
    if (n) h.update(buffer.data(), n);
    // A short read means end or error, which ferror tells apart. A file of exactly 65536 bytes
    // takes a second read, which returns 0 and ends the loop.
    if (n < buffer.size()) {
      if (std::ferror(f.get())) fail_os(errno ? errno : EIO);
      break;
    }
  }
  return h.finish_hex();
}

bool is_sha256_hex(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace torvel
