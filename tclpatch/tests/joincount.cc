// Preloaded into a test process, this library counts the calls that reach
// the C library's pthread_join and pthread_exit, and at process end writes
// "joins N exits M" to the file named by KSTEST_COUNT_FILE.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace {
std::atomic<int> joins{0};
std::atomic<int> exits{0};

template <typename F>
F Next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void Report() {
  const char *path = getenv("KSTEST_COUNT_FILE");
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char line[64];
  int n = snprintf(line, sizeof line, "joins %d exits %d\n", joins.load(), exits.load());
  if (n > 0 && write(fd, line, static_cast<size_t>(n)) < 0) {
    // Nothing to do: the test then reads no counts and fails.
  }
  close(fd);
}
}  // namespace

// Declared here rather than through <pthread.h>, whose prototypes carry
// attributes that a definition would have to repeat exactly.
extern "C" int pthread_join(unsigned long thread, void **value) {
  joins++;
  static auto real = Next<int (*)(unsigned long, void **)>("pthread_join");
  return real(thread, value);
}

extern "C" void pthread_exit(void *value) {
  exits++;
  static auto real = Next<void (*)(void *)>("pthread_exit");
  real(value);
  abort();
}
