// msgpick as it ships, but waiting only a moment for the station directory's
// lock: the tests that hold the lock themselves need not wait a minute.
#include "platform/platform.h"
#include "run/run_control.h"

int main(int argc, char** argv) {
  ignore_write_signals();
  return run_msgpick(argc, argv, /*lock_wait_ms=*/300);
}
