/*
 * Calls ignore_write_signals before run_explain, whose return value becomes the exit status.
 */
#include "platform/platform.h"
#include "run/explain.h"

int main(int argc, char** argv) {
  ignore_write_signals();
  return run_explain(argc, argv);
}
