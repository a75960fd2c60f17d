// The reject-list search against the plain model: the same list line is
// excepted by the same reject line, or by none.
//
// Input: a reject list, then "\n%%\n", then list lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter/list_filter.h"
#include "rules/reject_list.h"
#include "station/station.h"
#include "station_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_directory();
  const std::vector<std::string> parts = split_station(data, size, 2);
  write_whole_file(kRejectName, parts[0]);
  for (const model::TextLine& line : model::split_lines(model::dos_text(parts[1]))) {
    const std::string piece = model::first_piece(line);
    ListEntry entry;
    take_entry(piece.data(), piece.size(), &entry);
    size_t found_line = 0;
    const RejectResult result = check_reject_list(entry, &found_line);
    const size_t expected_line = model::rejected_by(parts[0], model::entry_of(piece));
    if (result == RejectResult::kReadFailed) std::abort();
    if ((result == RejectResult::kFound) != (expected_line != 0)) std::abort();
    if (expected_line != 0 && found_line != expected_line) std::abort();
  }
  return 0;
}
