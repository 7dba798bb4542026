/*
 * Gives the service a single Config holding its declared default values.
 */
#include "platform/config.h"

namespace parvex {

const Config& fixed_config() {
  // Built on the first call, then shared by every later call.
  static const Config config;
  return config;
}

}  // namespace parvex
