// Preloaded into a test child (LD_PRELOAD): getaddrinfo for the host named by
// TESTKIT_SLOW_RESOLVE_HOST sleeps TESTKIT_SLOW_RESOLVE_MS, then answers "no such name"; every
// other name goes to the system resolver. In TESTKIT_SLOW_RESOLVE_DIR it creates "called" on
// entry and "returned" just before answering, so a test sees whether a caller waited for it.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void touch(const char* dir, const char* name) {
  if (!dir) return;
  std::string path = std::string(dir) + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  const char* slow = std::getenv("TESTKIT_SLOW_RESOLVE_HOST");
  if (node && slow && std::strcmp(node, slow) == 0) {
    const char* dir = std::getenv("TESTKIT_SLOW_RESOLVE_DIR");
    const char* ms = std::getenv("TESTKIT_SLOW_RESOLVE_MS");
    touch(dir, "called");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atol(ms) : 5000));
    touch(dir, "returned");
    return EAI_NONAME;
  }
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real ? real(node, service, hints, res) : EAI_FAIL;
}
