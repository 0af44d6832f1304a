#pragma once
// A watch on every mutating file-system and registry call of the platform layer: each such call
// reports itself here before it does anything. Nothing is watching unless a test-kit program puts
// an observer in place (the kill-point harness counts the calls and ends its child at one of
// them, or makes one of them fail); the setup program never does, and reads nothing that could
// make it do so.
#include <cstdint>

namespace torvel::platform {

enum class Mutation : std::uint8_t {
  Create,  // a file opened with creation, a folder made
  Write,   // bytes written, a size set
  Flush,   // a file or folder flushed to disk
  Rename,
  Link,      // a hard link
  Junction,  // a junction made or rewritten
  Remove,    // a file, folder or junction removed
  RegistrySet,
  RegistryDelete,
};

// Answers true when the call is to fail instead (the harness's injected failure).
using MutationObserver = bool (*)(Mutation);

// Puts an observer in place (nullptr takes it away); returns the one it replaced.
MutationObserver set_mutation_observer(MutationObserver observer) noexcept;
// Called first thing by every mutating call; fails with "injected failure" when the observer asks.
void observe_mutation(Mutation what);

}  // namespace torvel::platform
