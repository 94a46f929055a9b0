// A background task: runs a function on a worker thread of its own, detached. The caller
// keeps no handle and never waits for it.
#pragma once

#include <functional>

void launchBackgroundTask(std::function<void()> body);
