// Times whole processes side by side: runs each command in turn, RUNS
// rounds, each started with posix_spawn with its output sent to /dev/null,
// and prints for each the medians of its wall time, CPU time (user +
// system), user time and system time, in milliseconds, then the machine's
// load average, then each median wall and CPU time as a ratio to the first
// command's.
// Alternating the commands lets a change in the machine's load hit all of
// them alike. Usage: spawn_alternate RUNS NAME=COMMAND... (a command is
// split at spaces).
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Command {
  std::string name;
  std::vector<std::string> words;
  std::vector<double> wall, cpu, user, sys;
};

double Seconds(const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool RunOnce(Command &c) {
  std::vector<char *> argv;
  for (auto &w : c.words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status;
  rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  c.wall.push_back((t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6);
  c.cpu.push_back((Seconds(ru.ru_utime) + Seconds(ru.ru_stime)) * 1e3);
  c.user.push_back(Seconds(ru.ru_utime) * 1e3);
  c.sys.push_back(Seconds(ru.ru_stime) * 1e3);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s RUNS NAME=COMMAND...\n", argv[0]);
    return 2;
  }
  int runs = atoi(argv[1]);
  std::vector<Command> commands;
  for (int i = 2; i < argc; i++) {
    const char *eq = strchr(argv[i], '=');
    if (eq == nullptr) {
      fprintf(stderr, "not NAME=COMMAND: %s\n", argv[i]);
      return 2;
    }
    Command c;
    c.name.assign(argv[i], static_cast<size_t>(eq - argv[i]));
    std::istringstream words(eq + 1);
    for (std::string w; words >> w;) c.words.push_back(w);
    commands.push_back(c);
  }
  for (int r = 0; r < runs; r++) {
    for (auto &c : commands) {
      if (!RunOnce(c)) {
        fprintf(stderr, "%s failed\n", c.name.c_str());
        return 1;
      }
    }
  }
  printf("%-24s %10s %10s %10s %10s   (%d runs each, alternating)\n", "command", "wall ms", "cpu ms",
         "user ms", "sys ms", runs);
  for (auto &c : commands) {
    printf("%-24s %10.3f %10.3f %10.3f %10.3f\n", c.name.c_str(), Median(c.wall), Median(c.cpu), Median(c.user),
           Median(c.sys));
  }
  double load[3];
  if (getloadavg(load, 3) == 3) printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  const double wall0 = Median(commands[0].wall), cpu0 = Median(commands[0].cpu);
  for (size_t i = 1; i < commands.size(); i++) {
    printf("%s / %s: wall %.3f, cpu %.3f\n", commands[i].name.c_str(), commands[0].name.c_str(),
           Median(commands[i].wall) / wall0, Median(commands[i].cpu) / cpu0);
  }
  return 0;
}
