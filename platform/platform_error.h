// The platform's error object: what a failed platform call hands back.
// Plain value, safe to copy between threads.
#pragma once

#include <string>

struct PlatformError {
  // Human-readable text, passed to the host unchanged. May be empty, hold spaces,
  // line feeds or any UTF-8.
  std::string localizedDescription;
};
