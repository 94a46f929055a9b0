// Darwin's extended locale calls that libc++ calls on Apple systems: the `_l` forms of the
// C library's functions, with the locale passed in (xlocale(3) in macOS's manual), that
// glibc lacks. POSIX's own (newlocale, uselocale, isalpha_l...) come from glibc's headers.
// Our own declarations, for compiling for an Apple target against glibc's headers
// (tests/macos/apple_target.sh); never on a Mac's include path.
#pragma once

#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

// <ctype.h>'s character classes as Darwin's runetype numbers them; libc++'s ctype<char>
// masks are made of them. Only their types matter to a compile.
#define _CTYPE_A 0x00000100L
#define _CTYPE_C 0x00000200L
#define _CTYPE_D 0x00000400L
#define _CTYPE_G 0x00000800L
#define _CTYPE_L 0x00001000L
#define _CTYPE_P 0x00002000L
#define _CTYPE_S 0x00004000L
#define _CTYPE_U 0x00008000L
#define _CTYPE_X 0x00010000L
#define _CTYPE_B 0x00020000L
#define _CTYPE_R 0x00040000L

#ifdef __cplusplus
extern "C" {
#endif

#define MB_CUR_MAX_L(loc) (___mb_cur_max_l(loc))
int ___mb_cur_max_l(locale_t);
struct lconv* localeconv_l(locale_t);

int asprintf_l(char**, locale_t, const char*, ...);
int snprintf_l(char*, size_t, locale_t, const char*, ...);
int sscanf_l(const char*, locale_t, const char*, ...);

wint_t btowc_l(int, locale_t);
int wctob_l(wint_t, locale_t);
size_t mbrlen_l(const char*, size_t, mbstate_t*, locale_t);
size_t mbrtowc_l(wchar_t*, const char*, size_t, mbstate_t*, locale_t);
size_t mbsnrtowcs_l(wchar_t*, const char**, size_t, size_t, mbstate_t*, locale_t);
size_t mbsrtowcs_l(wchar_t*, const char**, size_t, mbstate_t*, locale_t);
int mbtowc_l(wchar_t*, const char*, size_t, locale_t);
size_t wcrtomb_l(char*, wchar_t, mbstate_t*, locale_t);
size_t wcsnrtombs_l(char*, const wchar_t**, size_t, size_t, mbstate_t*, locale_t);

// glibc declares these too, with its GNU extensions on.
#ifndef __USE_GNU
double strtod_l(const char*, char**, locale_t);
float strtof_l(const char*, char**, locale_t);
long double strtold_l(const char*, char**, locale_t);
long long strtoll_l(const char*, char**, int, locale_t);
unsigned long long strtoull_l(const char*, char**, int, locale_t);
double wcstod_l(const wchar_t*, wchar_t**, locale_t);
float wcstof_l(const wchar_t*, wchar_t**, locale_t);
long double wcstold_l(const wchar_t*, wchar_t**, locale_t);
long long wcstoll_l(const wchar_t*, wchar_t**, int, locale_t);
unsigned long long wcstoull_l(const wchar_t*, wchar_t**, int, locale_t);
#endif

#ifdef __cplusplus
}
#endif
