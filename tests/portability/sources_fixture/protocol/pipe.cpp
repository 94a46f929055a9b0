// Breaks: a Linux-only pipe call with a Linux fcntl command (line 7: one finding each) and a
// socket flag (line 8). The same calls spelt portably (lines 9 and 10) pass.
#include <fcntl.h>
#include <unistd.h>

int openPipe(int fds[2], int socket) {
  if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[1], F_SETPIPE_SZ, 1 << 16) < 0) return -1;
  if (send(socket, "x", 1, MSG_NOSIGNAL) != 1) return -1;
  if (pipe(fds) != 0) return -1;
  return fcntl(fds[0], F_SETFD, FD_CLOEXEC);
}
