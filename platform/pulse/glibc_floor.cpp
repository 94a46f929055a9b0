// Built into the program only against a C library older than the one this compiler's C++
// runtime was built with (TAP_LINUX_FLOOR: GCC 12's libstdc++.a, built on glibc 2.36, linked
// into a program built against Debian 11's glibc 2.31). That runtime refers to two names
// the older library lacks, from parts every program links (std::string's and the
// exceptions' reference counts; std::random_device, which the error classes pull in
// through the old string ABI). Defined here, they bind inside the program, so it asks the
// C library for nothing newer than the one it was built against. Hidden: the program
// exports neither, so no library it loads (libbsd has an arc4random of its own) binds to
// these copies instead of its own.
#include <features.h>

#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 32)
// glibc 2.32 tells through this whether the process has only ever had one thread, and
// libstdc++ then counts references without atomic instructions. Always false here: every
// count stays atomic, which is right for any number of threads (the tap always has several)
// and costs nothing measurable at the tap's rate of string and exception use.
extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
#endif

#if defined(__GLIBC__) && !__GLIBC_PREREQ(2, 36)
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// glibc 2.36's random word from the kernel, which std::random_device reads by default. The
// program never makes one; should it, getrandom (Linux 3.17, glibc 2.25) gives the same.
// Like glibc's, it never fails: without the kernel's randomness it ends the process.
extern "C" __attribute__((visibility("hidden"))) std::uint32_t arc4random() {
  std::uint32_t word = 0;
  for (;;) {
    const ssize_t got = getrandom(&word, sizeof word, 0);
    if (got == static_cast<ssize_t>(sizeof word)) return word;
    if (got < 0 && errno != EINTR) std::abort();
  }
}
#endif
