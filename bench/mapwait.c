/* Times programs from their start to their first window on the screen:
 * each command in turn, RUNS rounds, started with posix_spawn on DISPLAY;
 * the clock stops when the X server reports a top-level window mapped
 * (MapNotify on the root window), and the program is then ended. Prints
 * for each command the medians of that wall time and of the CPU time
 * (user + system) the program had used by then, in milliseconds, then the
 * machine's load average.
 * Usage: mapwait RUNS NAME=COMMAND... (a command is split at spaces).
 * Built against libX11: cc -O2 mapwait.c -o mapwait -lX11 */
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

#define MAX_COMMANDS 8
#define MAX_WORDS 32
#define TIMEOUT_MS 60000

struct command {
  char *name;
  char *words[MAX_WORDS + 1];
  double *wall, *cpu;
};

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double median(double *v, int n) {
  qsort(v, (size_t)n, sizeof *v, by_value);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* Waits for a MapNotify of a window whose parent is the root; -1 after
 * the time-out. */
static int wait_for_map(Display *d, Window root) {
  double deadline = now_ms() + TIMEOUT_MS;
  struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && e.xmap.event == root) return 0;
    }
    double left = deadline - now_ms();
    if (left <= 0) return -1;
    poll(&p, 1, (int)left);
  }
}

/* Runs c once; stores its times in slot i. Exits on failure. */
static void run_once(Display *d, Window root, struct command *c, int i) {
  XSync(d, True); /* events of earlier rounds are dropped */
  pid_t pid;
  double start = now_ms();
  if (posix_spawn(&pid, c->words[0], NULL, NULL, c->words, environ) != 0) {
    perror(c->words[0]);
    exit(1);
  }
  if (wait_for_map(d, root) != 0) {
    fprintf(stderr, "mapwait: %s mapped no window\n", c->name);
    kill(pid, SIGKILL);
    exit(1);
  }
  c->wall[i] = now_ms() - start;
  kill(pid, SIGKILL);
  int status;
  struct rusage ru;
  wait4(pid, &status, 0, &ru);
  c->cpu[i] = ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 +
              ru.ru_stime.tv_usec / 1e3;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: mapwait RUNS NAME=COMMAND...\n");
    return 2;
  }
  int runs = atoi(argv[1]);
  int n = argc - 2;
  if (runs < 1 || n > MAX_COMMANDS) return 2;
  struct command commands[MAX_COMMANDS];
  for (int k = 0; k < n; ++k) {
    struct command *c = &commands[k];
    char *eq = strchr(argv[k + 2], '=');
    if (eq == NULL) return 2;
    *eq = '\0';
    c->name = argv[k + 2];
    int w = 0;
    for (char *s = strtok(eq + 1, " "); s != NULL && w < MAX_WORDS; s = strtok(NULL, " ")) c->words[w++] = s;
    c->words[w] = NULL;
    c->wall = calloc((size_t)runs, sizeof(double));
    c->cpu = calloc((size_t)runs, sizeof(double));
  }
  Display *d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "mapwait: cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < n; ++k) run_once(d, root, &commands[k], i);
  }
  printf("%-14s %10s %10s  (medians of %d runs, ms)\n", "command", "wall", "cpu", runs);
  for (int k = 0; k < n; ++k) {
    printf("%-14s %10.2f %10.2f\n", commands[k].name, median(commands[k].wall, runs), median(commands[k].cpu, runs));
  }
  double load[3];
  if (getloadavg(load, 3) == 3) printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  XCloseDisplay(d);
  return 0;
}
