// Micro-benchmarks of the pieces of a run: the line reader, entry
// extraction, the rule test, the reject-list search and the whole filter
// pass with a full table of 150 rules.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter/list_filter.h"
#include "rules/reject_list.h"
#include "rules/rules.h"
#include "station/station.h"
#include "station_gen.h"
#include "text/text.h"

namespace {

// Times separate stages of the filter against one shared generated station. Each benchmark calls
// bench_station() before its timed loop; the first call writes the files, enters their directory,
// loads the rules and fills the in-memory pieces and entries. Later benchmarks reuse that state,
// and those that open files use relative names, so the working directory must stay unchanged.
constexpr unsigned long kListLines = 100000;

struct BenchStation {
  std::string dir;
  GeneratedStation station;
  std::vector<std::string> pieces;  // the list's lines as the reader hands them out
  // Parallel to pieces: entries[i] was taken from pieces[i].
  std::vector<ListEntry> entries;
};

void write_whole(const std::string& path, const std::string& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
    std::abort();
  }
  std::fclose(out);
}

// One station for every benchmark, in a scratch directory that is also the
// working directory (where the reject list is looked for).
BenchStation& bench_station() {
  static BenchStation* made = nullptr;
  if (made != nullptr) return *made;
  made = new BenchStation;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/msgpick-bench-XXXXXX";
  // mkdtemp replaces the X's inside the string itself, so dir holds the real name afterwards. The
  // chdir must come before the writes below, which use bare file names.
  if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) std::abort();
  made->dir = dir;
  // With a mark share of 0 no rule selects a line, so a filter pass tries the rules without ever
  // searching the 50-line reject list.
  made->station = generate_station(kListLines, 150, 0, 50, 1997);
  write_whole("messages.lst", made->station.list);
  write_whole("msgpick.rul", made->station.rules);
  write_whole(kRejectName, made->station.reject);
  // Fills the table that rule_at() and rule_count() read, which BM_RuleTest walks.
  if (load_rules("msgpick.rul").result != LoadResult::kLoaded) std::abort();

  TextReader* reader = new TextReader;
  if (!open_text_reader(reader, "messages.lst")) std::abort();
  char piece[kLineMax];
  // A length of 0 means the end of the list. A line longer than kLineMax would arrive as several
  // pieces, each with its own entry.
  while (const size_t len = read_text_line(reader, piece)) {
    made->pieces.emplace_back(piece, len);
    ListEntry entry;
    take_entry(piece, len, &entry);
    made->entries.push_back(entry);
  }
  close_text_reader(reader);
  delete reader;
  return *made;
}

void BM_LineReader(benchmark::State& state) {
  const BenchStation& s = bench_station();
  static TextReader reader;
  char piece[kLineMax];
  for (auto _ : state) {
    if (!open_text_reader(&reader, "messages.lst")) std::abort();
    size_t pieces = 0;
    while (read_text_line(&reader, piece) != 0) ++pieces;
    close_text_reader(&reader);
    benchmark::DoNotOptimize(pieces);
  }
  // Counts the file's raw bytes, including the CRs that the reader drops from its pieces.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.station.list.size()));
}
BENCHMARK(BM_LineReader)->Unit(benchmark::kMillisecond);

void BM_TakeEntry(benchmark::State& state) {
  const BenchStation& s = bench_station();
  ListEntry entry;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& piece = s.pieces[i];
    take_entry(piece.data(), piece.size(), &entry);
    benchmark::DoNotOptimize(entry);
    if (++i == s.pieces.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TakeEntry);

void BM_RuleTest(benchmark::State& state) {
  const BenchStation& s = bench_station();
  size_t entry = 0;
  size_t rule = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rule_matches(rule_at(rule), s.entries[entry]));
    // One item is one rule against one entry: with 150 rules loaded, the entry changes after 150
    // iterations.
    if (++rule == rule_count()) {
      rule = 0;
      if (++entry == s.entries.size()) entry = 0;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RuleTest);

// One reject-list search that finds nothing: open, read all 50 lines, close.
void BM_RejectSearch(benchmark::State& state) {
  const BenchStation& s = bench_station();
  for (auto _ : state) {
    if (check_reject_list(s.entries[0]) != RejectResult::kNotFound) std::abort();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RejectSearch);

// The pass over the whole list with 150 rules, nothing marked, into /dev/null.
void BM_FilterPass(benchmark::State& state) {
  const BenchStation& s = bench_station();
  static TextReader reader;
  static TextWriter writer;
  for (auto _ : state) {
    if (!open_text_reader(&reader, "messages.lst")) std::abort();
    // Opened anew for every pass, inside the timed loop, so its cost is part of the figure.
    attach_text_writer(&writer, FileHandle{open("/dev/null", O_WRONLY | O_CLOEXEC)});
    if (filter_lines(&reader, &writer).result != FilterResult::kDone) std::abort();
    close_text_reader(&reader);
    finish_text_writer(&writer, false);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.pieces.size()));
  // The rate is lines per second, and kInvert turns it into seconds per line: 10 passes of 100000
  // lines in 0.05 s give 20 million per second, shown as 50n.
  state.counters["ns_per_line"] = benchmark::Counter(
      double(state.iterations()) * double(s.pieces.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(BM_FilterPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
