// What the payload reader allocates at once: one buffer of an entry's declared size plus one byte,
// never the entry limit for every entry and never a copy of the whole archive. Watched through the
// sanitizer allocator's hooks, so it runs in the sanitized test build only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>

#include "tests/payload/payload_fixture.h"

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                          void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace torvel::bootstrap::test {
namespace {

std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};

void on_malloc(const volatile void*, std::size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
void on_free(const volatile void*) {}

bool hooks_installed() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks != nullptr && __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}

std::size_t largest_allocation_during(const std::function<void()>& f) {
  g_largest = 0;
  g_watching = true;
  f();
  g_watching = false;
  return g_largest;
}

constexpr std::size_t kLiteralSize = 1 << 20;

TEST(ReaderMemory, OneBufferOfTheDeclaredSizePerEntryAndNoCopyOfTheArchive) {
  if (!hooks_installed()) GTEST_SKIP() << "no sanitizer allocator in this build";
  // Three stored literals of 1 MiB make an archive of more than 3 MiB; many small entries beside
  // them would each cost the entry limit if the reader sized its buffer by the limit.
  std::string archive = with_entries([](std::vector<ZipEntrySpec>& entries) {
    for (char c : {'a', 'b', 'c'})
      entries.push_back(testkit::zip_entry(std::string("media/") + c + ".bin", std::string(kLiteralSize, c), testkit::kZipStored));
    for (int i = 0; i < 8; ++i) entries.push_back(testkit::zip_entry("notes/" + std::to_string(i) + ".txt", "note"));
  });
  ASSERT_GT(archive.size(), 3 * kLiteralSize);
  std::size_t largest = largest_allocation_during([&] { parse_payload(bytes_of(archive), std::nullopt); });
  // The literal's own buffer: its size, the one byte more, the string's terminator.
  EXPECT_LE(largest, kLiteralSize + 16);
}

TEST(ReaderMemory, AnEntryInflatingFarBeyondItsDeclaredSizeIsReadOnlyOneBytePast) {
  if (!hooks_installed()) GTEST_SKIP() << "no sanitizer allocator in this build";
  // Declares 10 bytes, inflates to 8 MiB of zeros.
  ZipEntrySpec bomb = testkit::zip_zeros_entry("desktop/bomb.bin", 8u << 20);
  bomb.declared_size = 10;
  std::string archive = with_entry(bomb);
  std::string message;
  std::size_t largest = largest_allocation_during([&] { message = parse_error(archive); });
  EXPECT_EQ(message, "invalid entry");
  // zlib's window and state are the largest pieces left.
  EXPECT_LT(largest, std::size_t{64} << 10);
}

}  // namespace
}  // namespace torvel::bootstrap::test
