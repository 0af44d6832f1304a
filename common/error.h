#pragma once
// The one error type of the program. Errors travel as exceptions of type Error; every fallible
// operation either returns its value or throws. A chain of contexts is kept innermost first and
// rendered outermost first with ": " between the parts.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvel {

// Kinds that callers look for anywhere in a chain. None marks a plain message.
enum class ErrorKind {
  None,
  // installation engine
  AlreadyCurrent,
  // the automatic update's failure files are written already, or left to the product (a busy
  // component lock it waits on with its nonce): the entry writes none
  FailureRecorded,
  IncompleteInstallRollback,
  SimHubNotClosed,
  SimHubSelectionUnavailable,
  // payload delivery
  RuntimeDownloadFailed,
  Cancelled,
  // HTTP client: what failed, told apart
  HttpIo,
  HttpTimeout,
  HttpUnresolvedHost,
  HttpConnect,
  HttpTls,  // handshake or certificate check failed: never retried
  HttpStatus,
  // file system and platform
  NotFound,
  AlreadyExists,
  SharingViolation,
  AccessDenied,  // refused by the entry's rights or its read-only attribute
  LockViolation,
  Io,
  Timeout,
  Disconnected,
};

class Error : public std::exception {
 public:
  struct Layer {
    std::string text;
    ErrorKind kind = ErrorKind::None;
    std::int64_t code = 0;  // HTTP status, OS error number, ... where the kind has one
  };

  explicit Error(std::string message, ErrorKind kind = ErrorKind::None, std::int64_t code = 0);

  // Adds a phrase in front of the chain (outermost).
  Error& context(std::string phrase, ErrorKind kind = ErrorKind::None, std::int64_t code = 0) &;
  Error&& context(std::string phrase, ErrorKind kind = ErrorKind::None, std::int64_t code = 0) &&;

  // Outermost first, ": " between the parts.
  std::string render() const;
  const char* what() const noexcept override;

  // Gives the chain a kind without changing its text.
  Error& mark(ErrorKind kind) &;
  bool has(ErrorKind kind) const noexcept;
  const Layer* find(ErrorKind kind) const noexcept;
  // The innermost message (the root cause) and the outermost one.
  const std::string& root_message() const noexcept { return layers_.front().text; }
  const std::string& outer_message() const noexcept { return layers_.back().text; }
  // Innermost first.
  const std::vector<Layer>& layers() const noexcept { return layers_; }

 private:
  std::vector<Layer> layers_;  // innermost first
  std::vector<ErrorKind> marks_;
  mutable std::string rendered_;
};

[[noreturn]] void fail(std::string message, ErrorKind kind = ErrorKind::None, std::int64_t code = 0);

// An error from an OS error number: the system's text in lower case, with the kind derived from
// the number (not found, exists, ...).
Error os_error(int errnum);
[[noreturn]] void fail_os(int errnum);
// The same with a phrase in front: "{what}: {os text}".
[[noreturn]] void fail_os(std::string what, int errnum);

// Inside a catch block: the exception being handled as an Error with its text, so every failure
// takes the same way out.
Error current_exception_as_error();

// Runs a step whose failure changes nothing for the caller (a record, a clean-up); true when it
// went well.
template <class F>
bool ignore_failure(F&& step) noexcept {
  try {
    step();
    return true;
  } catch (...) {
    return false;
  }
}

// Runs step; a failure, as an Error, goes through `handle` before it is thrown on.
template <class F, class H>
decltype(auto) on_failure(F&& step, H&& handle) {
  try {
    return std::forward<F>(step)();
  } catch (...) {
    Error error = current_exception_as_error();
    handle(error);
    throw error;
  }
}

// Runs f; an Error it throws gets `phrase` in front of its chain.
template <class F>
decltype(auto) with_context(std::string phrase, F&& f, ErrorKind kind = ErrorKind::None) {
  try {
    return std::forward<F>(f)();
  } catch (Error& e) {
    e.context(std::move(phrase), kind);
    throw;
  }
}

}  // namespace torvel
