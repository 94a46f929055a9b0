/*
 * Hands control to runProgram() and returns its result as exit status.
 */
#include "app/program.h"

int main() { return runProgram(); }
