// msgpick as it ships, but with its file clock a minute ahead: to the reject
// list's cache every station file is old, so a list is kept from its first
// complete reading on, as one written long before the run would be.
#include <cstdint>

#include "platform/platform.h"
#include "run/run_control.h"

namespace {

int64_t g_a_minute_ahead;

int64_t a_minute_ahead() { return g_a_minute_ahead; }

}  // namespace

int main(int argc, char** argv) {
  ignore_write_signals();
  g_a_minute_ahead = file_clock_seconds() + 60;
  set_file_clock(&a_minute_ahead);
  return run_msgpick(argc, argv);
}
