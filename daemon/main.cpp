/*
 * Hands the whole run to service_main, whose result becomes the exit status.
 */
#include "daemon/service.hpp"

int main() {
  return brindle::daemon::service_main();
}
