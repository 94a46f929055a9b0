// The main run loop: parks the calling (main) thread for the rest of the process's life.
#pragma once

// Does not return in normal operation.
void runMainRunLoop();
