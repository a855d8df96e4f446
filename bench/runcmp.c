/* runcmp: times whole commands side by side.
 *
 *   runcmp [-n RUNS] [-p PREPARE] NAME=COMMAND ...
 *
 * Runs each COMMAND (through /bin/sh -c) RUNS times, the commands taking
 * turns, so that a change in the machine's load hits all of them alike.
 * PREPARE, when given, runs before every timed run and is not timed (to
 * empty a target folder, say); the name of the command about to run is in
 * its environment as RUNCMP_NAME. One untimed round warms the caches.
 * Prints, for each command, the median wall time, the median CPU time
 * (user and system, children included) and the median peak resident
 * memory, then each median wall and CPU time as a ratio to the first
 * command's, the last command's beside each other one, and the load
 * average before and after. Exits 1 when any run fails. */
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct Sample {
  double wall, cpu, rss;
};

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int Compare(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double Median(double *v, int n) {
  qsort(v, (size_t)n, sizeof *v, Compare);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* Runs `command` through the shell; fills *s; returns its exit status. */
static int Run(const char *command, const char *name, struct Sample *s) {
  char *argv[] = {"sh", "-c", (char *)command, NULL};
  setenv("RUNCMP_NAME", name, 1);
  pid_t pid;
  double start = Now();
  if (posix_spawn(&pid, "/bin/sh", NULL, NULL, argv, environ) != 0) return -1;
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return -1;
  if (s) {
    s->wall = Now() - start;
    s->cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
             (double)ru.ru_stime.tv_usec / 1e6;
    s->rss = (double)ru.ru_maxrss;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static void Load(char *out, size_t size) {
  FILE *f = fopen("/proc/loadavg", "r");
  out[0] = 0;
  if (f) {
    if (fgets(out, (int)size, f)) out[strcspn(out, " ")] = 0;
    fclose(f);
  }
}

int main(int argc, char **argv) {
  int runs = 5, opt;
  const char *prepare = NULL;
  while ((opt = getopt(argc, argv, "n:p:")) != -1) {
    if (opt == 'n') runs = atoi(optarg);
    else if (opt == 'p') prepare = optarg;
    else return 2;
  }
  int n = argc - optind;
  if (n < 1 || runs < 1) {
    fprintf(stderr, "usage: runcmp [-n RUNS] [-p PREPARE] NAME=COMMAND ...\n");
    return 2;
  }
  char **names = calloc((size_t)n, sizeof *names);
  char **commands = calloc((size_t)n, sizeof *commands);
  for (int i = 0; i < n; ++i) {
    char *eq = strchr(argv[optind + i], '=');
    if (!eq) return 2;
    names[i] = strndup(argv[optind + i], (size_t)(eq - argv[optind + i]));
    commands[i] = eq + 1;
  }
  struct Sample *samples = calloc((size_t)(n * runs), sizeof *samples);
  char before[64], after[64];
  Load(before, sizeof before);
  for (int round = -1; round < runs; ++round) {
    for (int i = 0; i < n; ++i) {
      if (prepare && Run(prepare, names[i], NULL) != 0) {
        fprintf(stderr, "runcmp: the preparation failed before %s\n", names[i]);
        return 1;
      }
      int rc = Run(commands[i], names[i], round < 0 ? NULL : &samples[i * runs + round]);
      if (rc != 0) {
        fprintf(stderr, "runcmp: %s failed with status %d\n", names[i], rc);
        return 1;
      }
    }
  }
  Load(after, sizeof after);
  double *v = calloc((size_t)runs, sizeof *v);
  double (*med)[3] = calloc((size_t)n, sizeof *med);
  double wall0 = 0, cpu0 = 0;
  printf("%-14s %12s %12s %14s %10s %10s\n", "command", "wall ms", "cpu ms", "peak RSS KiB", "wall/1st", "cpu/1st");
  for (int i = 0; i < n; ++i) {
    double m[3];
    for (int k = 0; k < 3; ++k) {
      for (int r = 0; r < runs; ++r) {
        struct Sample *s = &samples[i * runs + r];
        v[r] = k == 0 ? s->wall : k == 1 ? s->cpu : s->rss;
      }
      m[k] = Median(v, runs);
      med[i][k] = m[k];
    }
    if (i == 0) wall0 = m[0], cpu0 = m[1];
    printf("%-14s %12.1f %12.1f %14.0f %10.3f %10.3f\n", names[i], m[0] * 1e3, m[1] * 1e3, m[2],
           m[0] / wall0, m[1] / cpu0);
  }
  /* The last command beside each other one. */
  for (int i = 0; i + 1 < n; ++i) {
    printf("%s / %s: wall %.3f, cpu %.3f\n", names[n - 1], names[i], med[n - 1][0] / med[i][0],
           med[n - 1][1] / med[i][1]);
  }
  printf("medians of %d runs each, taking turns; load average %s before, %s after, %ld processors\n", runs, before,
         after, sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}
