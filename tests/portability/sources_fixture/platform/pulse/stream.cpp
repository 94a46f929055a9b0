// Passes: Linux's own backend may use what Linux has.
#include <sys/epoll.h>

int waitForServer() { return epoll_create1(EPOLL_CLOEXEC); }
