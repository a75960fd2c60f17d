/*
 * Calls ignore_write_signals, then exits with what run_explain returns.
 */
#include "explain/explain.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  ignore_write_signals();
  return run_explain(argc, argv);
}
