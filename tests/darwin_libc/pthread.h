// Darwin's <pthread.h>: glibc's, with Darwin's thread-name calls in place of glibc's.
// Darwin names only the calling thread (pthread_setname_np(3) in macOS's manual), where
// glibc takes the thread as a first argument under its GNU extensions; glibc's
// declaration is moved aside so that Darwin's can stand under the name.
#pragma once

#define pthread_setname_np tap_glibc_pthread_setname_np
#define pthread_getname_np tap_glibc_pthread_getname_np
#include_next <pthread.h>
#undef pthread_setname_np
#undef pthread_getname_np

#ifdef __cplusplus
extern "C" {
#endif

int pthread_setname_np(const char* name);
int pthread_getname_np(pthread_t thread, char* name, size_t size);

#ifdef __cplusplus
}
#endif
