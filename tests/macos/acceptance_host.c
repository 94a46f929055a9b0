/* The host app of the acceptance run's signed-bundle row (tests/macos/acceptance.sh builds
 * a bundle around it): a stand-in for a meeting app, which runs the tap as its child the
 * way a real host does, so that the system attributes the capture to this bundle. Started
 * by `open`, which hands no exit status back, it writes how the tap ended to a file.
 *
 *   acceptance_host <tap> <seconds> <status file>
 *
 * The tap inherits stdin, stdout and stderr and gets no arguments; unless it ended first,
 * it gets SIGTERM after <seconds>. The file then holds "status N" or "signal N". Exits 0
 * once the file is written, 64 on a wrong command line, 70 when the tap could not be
 * started or waited for or the file not written. Plain POSIX, so the unit test runs it on
 * Linux too. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <tap> <seconds> <status file>\n", argv[0]);
    return 64;
  }
  pid_t child = fork();
  if (child < 0) return 70;
  if (child == 0) {
    execl(argv[1], argv[1], (char *)NULL);
    _exit(127);
  }
  const struct timespec tenth = {0, 100000000L};
  long tenths = 10 * strtol(argv[2], NULL, 10);
  int status = 0;
  pid_t ended = 0;
  for (long t = 0; ended == 0 && t < tenths; ++t) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended == 0) nanosleep(&tenth, NULL);
  }
  if (ended == 0) {
    kill(child, SIGTERM);
    ended = waitpid(child, &status, 0);
  }
  if (ended != child) return 70;
  FILE *out = fopen(argv[3], "w");
  if (out == NULL) return 70;
  if (WIFSIGNALED(status))
    fprintf(out, "signal %d\n", WTERMSIG(status));
  else
    fprintf(out, "status %d\n", WEXITSTATUS(status));
  return fclose(out) == 0 ? 0 : 70;
}
