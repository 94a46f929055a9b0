// Breaks: a glibc header (line 4); the standard one passes.
#pragma once
#include <cstdlib>
#include <malloc.h>

inline void* intakeBlock(std::size_t bytes) { return std::malloc(bytes); }
