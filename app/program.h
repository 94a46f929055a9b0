// The program's whole life: create the process-wide objects, install the signal handlers,
// launch capture start-up in the background and park the main thread. Called from main()
// on the main thread; reads no arguments, environment or files.
#pragma once

int runProgram();
