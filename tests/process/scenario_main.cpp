/*
 * Runs the requested scenario in a re-executed child, otherwise the tests.
 */
#include <gtest/gtest.h>

#include "tests/process/scenario.h"

int main(int argc, char** argv) {
  scenario::runIfChild(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
