/*
 * Hands the arguments to run_msgpick after ignore_write_signals; its result is the exit status.
 */
#include "platform/platform.h"
#include "run/run_control.h"

int main(int argc, char** argv) {
  ignore_write_signals();
  return run_msgpick(argc, argv);
}
