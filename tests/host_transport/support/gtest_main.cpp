// main() for the guest test programs, which link the static i386 GoogleTest
// without its gtest_main.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
