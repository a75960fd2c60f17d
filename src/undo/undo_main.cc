/*
 * Exits with run_undo's result, using its default lock wait and no hooks.
 */
#include "platform/platform.h"
#include "undo/undo.h"

int main(int argc, char** argv) {
  ignore_write_signals();
  return run_undo(argc, argv);
}
