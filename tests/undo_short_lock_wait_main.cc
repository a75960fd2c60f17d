// msgpick-undo as it ships, but waiting only a moment for the station
// directory's lock: the test that holds the lock need not wait a minute.
#include "platform/platform.h"
#include "undo/undo.h"

int main(int argc, char** argv) {
  ignore_write_signals();
  return run_undo(argc, argv, /*lock_wait_ms=*/300);
}
