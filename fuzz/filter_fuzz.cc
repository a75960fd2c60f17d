// The whole filter pass over a station: the copy in "msgpick.tmp" is the
// list up to its first Ctrl-Z with every CR dropped, every line feed written
// as CR LF, and the first character of each selected, unexcepted line turned
// into "*", followed by the Ctrl-Z and everything after it exactly as the
// list holds them; nothing else changes, and a line that no rule selects
// reaches the copy exactly as it was.
//
// The pass that leaves the list as it reads it (for a list marked where it
// stands) agrees: either the list differs from the copy only in the first
// character of the lines the copy marks, and then that pass writes the list
// exactly as it is and notes those lines; or it answers that the list must
// be copied.
//
// And msgpick-undo, reading the list as the backup and the copy as the
// list, finds every mark of the pass, each on its own line, and nothing
// else to take back or leave.
//
// A reject list that reads as UTF-16 stops the pass at the first line a rule
// selects.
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
#include "text/text_stream.h"
#include "undo/backup_match.h"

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

// True when `copy` is `list` but for "*" at the start of some lines.
bool only_marks_differ(const std::string& list, const std::string& copy) {
  if (list.size() != copy.size()) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == copy[i]) continue;
    if (copy[i] != '*' || !(i == 0 || list[i - 1] == '\n')) return false;
  }
  return true;
}

// The list with the marks a log holds, each at the start of its line.
std::string with_marks(std::string list, const MarkLog& log) {
  uint64_t line = 0;
  for (size_t start = 0; start < list.size() && line < log.lines; ++line) {
    if (is_marked(log, line)) list[start] = '*';
    const size_t end = list.find('\n', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return list;
}

void check_in_place(const std::string& list, const std::string& copy) {
  uint64_t bits[64] = {};
  uint64_t places[16];
  MarkLog log{bits, sizeof bits / sizeof bits[0], 0, 0, 0, places, 16, kNoOpenLine};
  const CopyResult result = make_copy("list.lst", nullptr, nullptr, &log).result;
  if (result == CopyResult::kDone) {
    if (read_whole_file(kTempName) != list) std::abort();  // the list's own bytes
    if (with_marks(list, log) != copy) std::abort();
    if (log.marked <= log.places_max) {  // the places kept: each a line's start, as read
      std::string placed = list;
      for (uint64_t i = 0; i < log.marked; ++i) {
        const uint64_t at = places[i] >> 8;
        if (at >= list.size() || list[at] != char(places[i] & 0xFF)) std::abort();
        if (at > 0 && list[at - 1] != '\n') std::abort();
        placed[at] = '*';
      }
      if (placed != copy) std::abort();
    }
    return;
  }
  if (result != CopyResult::kNeedsCopy) std::abort();
  // Told apart exactly in a list that fits in one block of the reader.
  if (list.size() < kTextBufferSize / 2 && only_marks_differ(list, copy)) std::abort();
}

// The marks of the copy: the bytes where it differs from the list's text.
size_t marks_made(const std::string& list_raw, const std::string& copy) {
  const std::string text = model::dos_text(list_raw);
  std::string unixed;
  for (const char c : copy.substr(0, copy.find('\x1a'))) {
    if (c != '\r') unixed += c;
  }
  size_t marks = 0;
  for (size_t i = 0; i < text.size() && i < unixed.size(); ++i) marks += text[i] != unixed[i];
  return marks;
}

void check_undo(const std::string& list_raw, const std::string& copy) {
  const FileHandle backup = open_for_reading("list.lst");
  if (read_backup_lines(backup, list_raw.size()).result != BackupRead::kDone) std::abort();
  close_file(backup);
  const FileHandle list = open_for_reading(kTempName);
  if (match_list_lines(list, copy.size(), nullptr).result != ListRead::kDone) std::abort();
  close_file(list);
  if (matched_line_count() != backup_line_count()) std::abort();
  size_t take_back = 0;
  for (size_t i = 0; i < backup_line_count(); ++i) {
    const Verdict verdict = verdict_of(backup_line(i));
    if (verdict == Verdict::kTakeBack) {
      ++take_back;
    } else if (verdict != Verdict::kNone) {
      std::abort();
    }
  }
  if (take_back != marks_made(list_raw, copy)) std::abort();
}

// Whether a rule selects an eligible line of the list: where the pass asks
// the reject list.
bool any_line_selected(const model::ModelRules& rules, const std::string& list_raw) {
  for (const model::TextLine& line : model::split_lines(model::dos_text(list_raw))) {
    const std::string piece = model::first_piece(line);
    if (!model::eligible(piece)) continue;
    const model::ModelEntry entry = model::entry_of(piece);
    for (const model::ModelRule& rule : rules.rules) {
      if (model::rule_selects(rule.items, entry)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_scratch_directory();
  const std::vector<std::string> parts = split_station(data, size, 3);
  write_whole_file("rules.rul", parts[0]);
  write_whole_file(kRejectName, parts[1]);
  write_whole_file("list.lst", parts[2]);
  if (load_rules("rules.rul").result != LoadResult::kLoaded) std::abort();
  if (model::reads_as_utf16(parts[1])) {
    // The exceptions are unknown: the pass stops at the first line a rule
    // selects, and copies a list of none.
    const CopyResult result = make_copy("list.lst").result;
    if (result != (any_line_selected(model::load(parts[0]), parts[2]) ? CopyResult::kRejectFailed
                                                                      : CopyResult::kDone)) {
      std::abort();
    }
    return 0;
  }
  if (make_copy("list.lst").result != CopyResult::kDone) std::abort();
  const std::string copy = read_whole_file(kTempName);
  check_only_first_characters_changed(parts[2], copy);
  if (copy != model::filtered(model::load(parts[0]), parts[1], parts[2])) std::abort();
  if (read_whole_file("list.lst") != parts[2]) std::abort();  // the pass never touches the list
  check_undo(parts[2], copy);
  if (parts[2].size() < 64 * 64) check_in_place(parts[2], copy);  // lines the log can tell of
  return 0;
}
