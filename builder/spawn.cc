/*
 * Runs a program as a child with its standard streams on pipes, writes the given input and closes
 * it, then collects both outputs until they end or the deadline passes, and reaps the child. Each
 * Pipe closes its own open ends when Spawn returns, so early returns release them too.
 */
#include "builder/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace builder {
namespace {

constexpr size_t kKeep = 64 << 10;

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // O_CLOEXEC keeps these ends out of the child; the dup2 actions give it descriptors 0, 1 and 2,
  // which do not carry the flag.
  bool Open() { return pipe2(fd, O_CLOEXEC) == 0; }
  void CloseEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

SpawnResult Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  const std::string &input, int seconds) {
  SpawnResult r;
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) {
    r.error = strerror(errno);
    return r;
  }
  std::vector<std::string> envText;
  for (char **e = environ; *e; ++e) envText.push_back(*e);
  for (const std::string &e : env) envText.push_back(e);
  std::vector<char *> envp, args;
  for (std::string &e : envText) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argText = argv;
  for (std::string &a : argText) args.push_back(&a[0]);
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  pid_t pid;
  // posix_spawn takes args[0] as a path and does not search PATH.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.error = strerror(rc);
    return r;
  }
  r.started = true;
  // The parent drops the child's ends so that its reads see end of file once the child closes its
  // own.
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);
  // Input first (small: it fits the pipe), then both outputs until they end.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // If the child has exited, the write raises SIGPIPE; blocking it here and draining any pending
  // one below keeps the builder alive.
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = write(in.fd[1], input.data(), input.size());
  (void)w;
  in.CloseEnd(1);
  struct timespec zero = {0, 0};
  while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  double deadline = Now() + seconds;
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    struct pollfd p[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    int left = int((deadline - Now()) * 1000);
    if (left <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(p, 2, left) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      std::string &keep = i == 0 ? r.out : r.err;
      if (n > 0) {
        // Reading continues past the cap so the child never stalls on a full pipe. With 65000
        // bytes kept and 4096 read, min(4096, 65536 - 65000) appends 536.
        keep.append(buf, std::min(size_t(n), kKeep - std::min(kKeep, keep.size())));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out : err).CloseEnd(0);
      }
    }
  }
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A timed-out child killed by SIGKILL reports 128 + 9 = 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace builder
