// The converter suites run once per kernel path: ctest passes --kernel-path=NAME, and a
// path this CPU cannot run skips the whole run rather than fail it or fall back silently.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "converter_harness.h"

namespace {

class PathNotRunnable : public testing::Environment {
 public:
  explicit PathNotRunnable(std::string name) : name_(std::move(name)) {}
  void SetUp() override { GTEST_SKIP() << "this CPU cannot run the " << name_ << " kernel path"; }

 private:
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  constexpr const char* kFlag = "--kernel-path=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kFlag, std::strlen(kFlag)) != 0) continue;
    const std::string wanted = argv[i] + std::strlen(kFlag);
    std::optional<KernelPath> found;
    for (KernelPath path : runnableKernelPaths()) {
      if (wanted == kernelPathName(path)) found = path;
    }
    if (found) {
      harness::useKernelPath(*found);
    } else {
      testing::AddGlobalTestEnvironment(new PathNotRunnable(wanted));
    }
  }
  std::printf("[figures] kernel path: %s\n", kernelPathName(harness::kernelPath()));
  return RUN_ALL_TESTS();
}
