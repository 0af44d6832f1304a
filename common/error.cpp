/*
 * Builds the layered error chain and turns errno values and foreign exceptions into it. The
 * constructor lays down the root layer and context appends outward, so render walks the vector
 * backwards to print the outermost phrase first. Kinds live on the layers and in a separate list
 * of marks, and has consults both.
 */
#include "common/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace torvel {

Error::Error(std::string message, ErrorKind kind, std::int64_t code) {
  layers_.push_back(Layer{std::move(message), kind, code});
}

Error& Error::context(std::string phrase, ErrorKind kind, std::int64_t code) & {
  layers_.push_back(Layer{std::move(phrase), kind, code});
  // what() may have cached the shorter chain; clearing it makes the next call render the new
  // phrase too.
  rendered_.clear();
  return *this;
}

Error&& Error::context(std::string phrase, ErrorKind kind, std::int64_t code) && {
  context(std::move(phrase), kind, code);
  return std::move(*this);
}

std::string Error::render() const {
  std::string out;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += it->text;
  }
  return out;
}

const char* Error::what() const noexcept {
  try {
    if (rendered_.empty()) rendered_ = render();
    return rendered_.c_str();
  } catch (...) {
    return "error";
  }
}

Error& Error::mark(ErrorKind kind) & {
  marks_.push_back(kind);
  return *this;
}

bool Error::has(ErrorKind kind) const noexcept {
  for (ErrorKind k : marks_)
    if (k == kind) return true;
  // A kind set through mark() alone makes this function true while find() still returns null.
  return find(kind) != nullptr;
}

const Error::Layer* Error::find(ErrorKind kind) const noexcept {
  for (const auto& layer : layers_)
    if (layer.kind == kind) return &layer;
  return nullptr;
}

void fail(std::string message, ErrorKind kind, std::int64_t code) {
  throw Error(std::move(message), kind, code);
}

static ErrorKind kind_of_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::AlreadyExists;
    case EWOULDBLOCK:
      return ErrorKind::LockViolation;
    case EACCES:
      return ErrorKind::AccessDenied;
    case ETIMEDOUT:
      return ErrorKind::Timeout;
    default:
      return ErrorKind::Io;
  }
}

Error os_error(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns the text and may leave buffer untouched, so the returned pointer is
  // used. On Linux, ENOENT ends up as "no such file or directory (os error 2)".
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  std::string message(text ? text : "unknown error");
  if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  message += " (os error " + std::to_string(errnum) + ")";
  return Error(std::move(message), kind_of_errno(errnum), errnum);
}

void fail_os(int errnum) { throw os_error(errnum); }

void fail_os(std::string what, int errnum) { throw os_error(errnum).context(std::move(what)); }

Error current_exception_as_error() {
  try {
    // Rethrows the exception in flight to sort it by type; with none in flight this ends in
    // std::terminate.
    throw;
  } catch (const Error& error) {
    return error;
  } catch (const std::exception& error) {
    return Error(error.what());
  } catch (...) {
    return Error("unexpected failure");
  }
}

}  // namespace torvel
