// The whole filter pass over a station: the copy in "msgpick.tmp" is the
// list up to its first Ctrl-Z with every CR dropped, every line feed written
// as CR LF, and the first character of each selected, unexcepted line turned
// into "*", followed by the Ctrl-Z and everything after it exactly as the
// list holds them; nothing else changes, and a line that no rule selects
// reaches the copy exactly as it was.
//
// Input: a rule file, "\n%%\n", a reject list, "\n%%\n", then the list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rules/reject_list.h"
#include "rules/rules.h"
#include "run/make_copy.h"
#include "station/station.h"
#include "station_model.h"

namespace {

// Every byte of the list in order, apart from the documented changes.
void check_only_first_characters_changed(const std::string& list_raw, const std::string& whole) {
  // From the first Ctrl-Z on, the copy ends exactly as the list does.
  const size_t ctrl_z = list_raw.find('\x1a');
  const size_t tail_len = ctrl_z == std::string::npos ? 0 : list_raw.size() - ctrl_z;
  if (whole.size() < tail_len) std::abort();
  if (whole.compare(whole.size() - tail_len, tail_len, list_raw, list_raw.size() - tail_len,
                    tail_len) != 0) {
    std::abort();
  }
  const std::string copy = whole.substr(0, whole.size() - tail_len);
  const std::string text = model::dos_text(list_raw);
  std::string unixed;
  for (size_t i = 0; i < copy.size(); ++i) {
    if (copy[i] == '\r') {
      if (i + 1 >= copy.size() || copy[i + 1] != '\n') std::abort();  // a CR only before a LF
      continue;
    }
    unixed += copy[i];
  }
  if (unixed.size() != text.size()) std::abort();
  for (size_t i = 0; i < text.size(); ++i) {
    if (unixed[i] == text[i]) continue;
    const bool line_start = i == 0 || text[i - 1] == '\n';
    if (!line_start || unixed[i] != '*') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_directory();
  const std::vector<std::string> parts = split_station(data, size, 3);
  write_whole_file("rules.rul", parts[0]);
  write_whole_file(kRejectName, parts[1]);
  write_whole_file("list.lst", parts[2]);
  if (load_rules("rules.rul") != LoadResult::kLoaded) std::abort();
  if (make_copy("list.lst").result != CopyResult::kDone) std::abort();
  const std::string copy = read_whole_file(kTempName);
  check_only_first_characters_changed(parts[2], copy);
  if (copy != model::filtered(model::load(parts[0]), parts[1], parts[2])) std::abort();
  if (read_whole_file("list.lst") != parts[2]) std::abort();  // the pass never touches the list
  return 0;
}
