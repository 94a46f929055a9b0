// Breaks: reads procfs (line 6) and sysfs (line 7).
#include <fstream>
#include <string>

int threadsNow() {
  std::ifstream status("/proc/self/status");
  std::ifstream cpus("/sys/devices/system/cpu/online");
  std::string line;
  return std::getline(status, line) && std::getline(cpus, line) ? 1 : 0;
}
