#include "run/explain.h"

int main(int argc, char** argv) { return run_explain(argc, argv); }
