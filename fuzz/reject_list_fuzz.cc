// The reject-list search against the plain model: the same list line is
// excepted by the same reject line, or by none; and a reading of the list
// tells of the lines the model finds, used or refused as the model has them.
// A list that reads as UTF-16 fails every search.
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

namespace {

using Told = std::vector<std::pair<size_t, model::Refusal>>;

void note_refused(void* context, size_t line_number, RefusalReason reason, const char*, size_t) {
  const model::Refusal refusal =
      reason == RefusalReason::kLineTooLong   ? model::Refusal::kLineTooLong
      : reason == RefusalReason::kItemTooLong ? model::Refusal::kItemTooLong
                                              : model::Refusal::kTableFull;
  static_cast<Told*>(context)->push_back({line_number, refusal});
}

void note_used(void* context, size_t line_number, const char*, size_t) {
  static_cast<Told*>(context)->push_back({line_number, model::Refusal::kNone});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_directory();
  const std::vector<std::string> parts = split_station(data, size, 2);
  write_whole_file(kRejectName, parts[0]);
  Told told;
  const RejectLineObserver observer{note_refused, note_used, &told};
  const bool utf16 = model::reads_as_utf16(parts[0]);
  const RejectListState state = read_reject_list(&observer).state;
  if (state != (utf16 ? RejectListState::kNotText : RejectListState::kPresent)) std::abort();
  if (told != model::reject_lines(parts[0])) std::abort();
  for (const model::TextLine& line : model::split_lines(model::dos_text(parts[1]))) {
    const std::string piece = model::first_piece(line);
    ListEntry entry;
    take_entry(piece.data(), piece.size(), &entry);
    size_t found_line = 0;
    const RejectResult result = check_reject_list(entry, &found_line);
    const size_t expected_line = model::rejected_by(parts[0], model::entry_of(piece));
    // UTF-16: the exceptions are unknown, at every marking.
    if ((result == RejectResult::kReadFailed) != utf16) std::abort();
    if (utf16) continue;
    if ((result == RejectResult::kFound) != (expected_line != 0)) std::abort();
    if (expected_line != 0 && found_line != expected_line) std::abort();
  }
  return 0;
}
