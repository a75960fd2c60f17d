// Writes a station for benchmarks into a directory: messages.lst,
// msgpick.rul and msgpick.rej (see station_gen.h), and prints the number of
// list lines that a rule selects.
//
//   make_station DIR LINES RULES MARK_PERCENT REJECT_LINES [SEED]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "station_gen.h"

namespace {

bool write_file(const std::string& path, const std::string& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "usage: make_station DIR LINES RULES MARK_PERCENT REJECT_LINES [SEED]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const GeneratedStation station = generate_station(
      std::strtoul(argv[2], nullptr, 10), unsigned(std::strtoul(argv[3], nullptr, 10)),
      std::strtod(argv[4], nullptr), unsigned(std::strtoul(argv[5], nullptr, 10)),
      argc == 7 ? unsigned(std::strtoul(argv[6], nullptr, 10)) : 1997);
  if (!write_file(dir + "/messages.lst", station.list) ||
      !write_file(dir + "/msgpick.rul", station.rules) ||
      (!station.reject.empty() && !write_file(dir + "/msgpick.rej", station.reject))) {
    std::perror(dir.c_str());
    return 1;
  }
  std::printf("%lu\n", station.selected);
  return 0;
}
