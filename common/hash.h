#pragma once
// SHA-256 as 64 lower-case hexadecimal digits (OpenSSL, hardware-accelerated where the CPU has it).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace torvel {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  std::string finish_hex();  // 64 lower-case hex digits; the object can't be updated after this

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// Whole file, read in large pieces. Throws Error on I/O failure.
std::string sha256_file_hex_plain(const std::filesystem::path& path);

// Exactly 64 characters, each 0-9 or a-f.
bool is_sha256_hex(std::string_view text) noexcept;

std::string hex_lower(const void* data, std::size_t size);

}  // namespace torvel
