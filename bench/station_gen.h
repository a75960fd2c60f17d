// A station for benchmarks, made in memory: a message list in the host's
// fixed columns, a rule file and a reject list, deterministic from a seed.
//
// A share of the list's lines (mark_percent) is addressed so that exactly
// one rule selects it; no rule selects any other line, although every rule
// is tried on every line. The reject list excepts none of the selected
// lines, so every marking reads it to its end.
#ifndef MSGPICK_BENCH_STATION_GEN_H_
#define MSGPICK_BENCH_STATION_GEN_H_

#include <string>

struct GeneratedStation {
  std::string list;
  std::string rules;
  std::string reject;      // empty when no reject lines were asked for
  unsigned long selected;  // lines a rule selects
};

GeneratedStation generate_station(unsigned long lines, unsigned rule_count, double mark_percent,
                                  unsigned reject_lines, unsigned seed);

#endif  // MSGPICK_BENCH_STATION_GEN_H_
