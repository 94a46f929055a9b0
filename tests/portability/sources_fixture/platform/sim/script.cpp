// Breaks: the scripted backend is searched too (line 2).
#include <sys/eventfd.h>
