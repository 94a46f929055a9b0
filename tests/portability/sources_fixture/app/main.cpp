// Passes: mentions in comments are left out, /proc/self/status or MSG_NOSIGNAL included.
#include "app/program.h"

int main() { return runProgram(); }  // not pipe2(fds, O_CLOEXEC)
