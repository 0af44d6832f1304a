// Fuzz target: the installer worker's output-line reader over a real pipe. The input is the
// child's whole output; the lines delivered must be the input's lines in order (one "\r" before
// each "\n" removed), a line that is not UTF-8 replaced by its error, and a line longer than the
// limit never delivered: its time-out error ends the stream.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bootstrap/worker.h"
#include "common/channel.h"
#include "common/error.h"
#include "tests/fuzz/fuzz_support.h"

using namespace torvel;
using fuzz::finding;

namespace {

constexpr std::size_t kMaxLine = 64;

std::vector<std::string> expected_lines(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    if (end == std::string_view::npos) {
      lines.emplace_back(output);
      break;
    }
    std::string line(output.substr(0, end));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    output.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  // The whole output waits in the pipe before the reader starts, and the channel holds every line
  // it can deliver, so one thread runs it all: no thread started per input.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) finding("no pipe");
  if (fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::max<std::size_t>(size, 4096))) < 0) finding("pipe too small");
  for (std::size_t done = 0; done < output.size();) {
    ssize_t n = write(fds[1], output.data() + done, output.size() - done);
    if (n <= 0) finding("cannot fill the pipe");
    done += static_cast<std::size_t>(n);
  }
  close(fds[1]);
  const std::vector<std::string> expected = expected_lines(output);
  auto [tx, rx] = make_channel<bootstrap::WorkerLine>(expected.size() + 1);
  bootstrap::read_worker_output(platform::PipeEnd(fds[0]), std::move(tx), kMaxLine);

  std::size_t i = 0;
  bool stopped = false;
  for (;; ++i) {
    bootstrap::WorkerLine line;
    try {
      line = rx.receive_until(std::chrono::steady_clock::now());
    } catch (const Error& e) {
      if (!e.has(ErrorKind::Disconnected)) finding("the reader neither delivered nor ended");
      break;
    }
    if (stopped) finding("a line after the time-out");
    if (i >= expected.size()) finding("more lines than the output holds");
    if (const auto* text = std::get_if<std::string>(&line)) {
      if (*text != expected[i]) finding("a line other than the output's");
      if (text->size() > kMaxLine) finding("a line past the limit delivered");
    } else if (std::get<Error>(line).has(ErrorKind::Timeout)) {
      if (expected[i].size() <= kMaxLine) finding("a line within the limit refused as too long");
      stopped = true;
    }
  }
  if (!stopped && i != expected.size()) finding("lines lost");
  return 0;
}
