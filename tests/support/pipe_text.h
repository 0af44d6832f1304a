#pragma once
// Reading what a child writes to a pipe: a given number of bytes, one line, or all of it.
#include <cstddef>
#include <string>

#include "platform/process.h"

namespace torvel::testkit {

// Up to `n` bytes from a child's pipe, fewer only when it ends first.
inline std::string read_bytes(platform::PipeEnd& pipe, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const std::size_t more = pipe.read(out.data() + got, n - got);
    if (more == 0) break;
    got += more;
  }
  out.resize(got);
  return out;
}

// One line from a child's pipe, without its line feed (blocking); what came before the end of the
// stream otherwise. Read a byte at a time, so nothing after the line is taken from the pipe.
inline std::string read_line(platform::PipeEnd& pipe) {
  std::string line;
  char c = 0;
  while (pipe.read(&c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Everything a child's pipe delivers until every writer has closed it.
inline std::string read_to_end(platform::PipeEnd& pipe) {
  std::string text;
  char buffer[4096];
  while (const std::size_t n = pipe.read(buffer, sizeof buffer)) text.append(buffer, n);
  return text;
}

}  // namespace torvel::testkit
