#pragma once
// A real FIFO that notices a reader: a watcher thread keeps trying to open it for writing without
// blocking, which succeeds only while someone has it open for reading. It then records that and
// closes at once, so the reader sees the end of its input and the code under test goes on instead
// of hanging the test.
#include <filesystem>
#include <string>

namespace torvel::testkit {

class FifoWatch {
 public:
  explicit FifoWatch(std::filesystem::path path);  // makes the FIFO (its folder must exist)
  ~FifoWatch();
  FifoWatch(const FifoWatch&) = delete;
  FifoWatch& operator=(const FifoWatch&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Whether anything opened the FIFO for reading so far.
  bool opened_for_reading() const;

 private:
  struct State;
  std::filesystem::path path_;
  State* state_;
};

}  // namespace torvel::testkit
