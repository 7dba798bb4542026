/*
 * Runs the service with the fixed configuration and exits with its status.
 */
#include "platform/config.h"
#include "receiver/startup.h"

int main() { return parvex::run_service(parvex::fixed_config()); }
