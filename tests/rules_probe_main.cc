// Loads the rule file named by its one argument and prints what came of it:
// "loaded N" or "cannot open N", N being the rules the table then holds. The
// fault tests run it with a read made to fail part-way through the file.
#include <cstdio>

#include "rules/rules.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const LoadResult result = load_rules(argv[1]).result;
  std::printf("%s %zu\n", result == LoadResult::kLoaded ? "loaded" : "cannot open", rule_count());
  return 0;
}
