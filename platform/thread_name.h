// The name a thread shows in a debugger, a profiler, ps and a crash report.
#pragma once

#include <string_view>

// Names the calling thread; each thread names itself, as Darwin can name no other. A name
// longer than the system keeps is cut to its first bytes: 15 on Linux, 63 on Darwin.
// Elsewhere the thread keeps the name it had.
void nameCurrentThread(std::string_view name);
