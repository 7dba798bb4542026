#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/e2e/namespaces.h"
#include "tests/e2e/places.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The tests compute slot keys in the zone the program runs in.
  ::setenv("TZ", parvex::e2e::kZone, 1);
  ::tzset();
  ::testing::AddGlobalTestEnvironment(new parvex::e2e::PrivateNamespaces);
  return RUN_ALL_TESTS();
}
