#include "run/make_copy.h"

#include "filter/list_filter.h"
#include "station/station.h"
#include "text/text.h"

namespace {

TextReader g_list_reader;
TextWriter g_temp_writer;
char g_check_buffer[kTextBufferSize];  // a file read again to be checked

// The answer for a failure just met, with the system's words for it, taken
// before the clean-up's calls can change them.
CopyOutcome failed(CopyResult result) { return CopyOutcome{result, failure_reason_now()}; }

// What is left of a copy that cannot take the list's place: the list and
// the copy closed, and this run's own "msgpick.tmp" removed, never another
// file that took its name meanwhile.
void give_up_copy(FileHandle copy, bool made_known, const FileIdentity& made) {
  close_file(copy);
  close_text_reader(&g_list_reader);
  FileIdentity now{};
  if (made_known && identify_path(kTempName, &now) && same_file(now, made)) delete_file(kTempName);
}

}  // namespace

CopyOutcome make_copy(const char* list_path, HeldFile* list, HeldFile* copy, MarkLog* marks,
                      const MarkLimit* limit) {
  // A final symbolic link is refused: renaming the link would leave the real
  // list unmarked, and following it would let whoever can write the station
  // directory point msgpick at any file.
  FileIdentity as_opened{};
  const FileTime opened_at = file_clock_now();  // taken before: a later write is newer
  const FileHandle list_file =
      open_regular_for_reading(list_path, &as_opened, /*follow_final_link=*/false);
  if (list_file.fd == kNoFile) return failed(CopyResult::kCannotOpen);
  // Making the copy must never empty the list itself: decided by the identity
  // of the directory, never by the spelling of its path, never by the case of
  // its name, and never guessed when it cannot be told.
  const EntryCheck is_temp =
      names_working_directory_entry(list_path, kTempName, /*any_ascii_case=*/true);
  if (is_temp != EntryCheck::kOther) {
    const CopyOutcome outcome = is_temp == EntryCheck::kSame
                                    ? CopyOutcome{CopyResult::kListIsTemp, {}}
                                    : failed(CopyResult::kCheckFailed);
    close_file(list_file);
    return outcome;
  }
  const FileHandle temp = create_for_writing(kTempName);
  if (temp.fd == kNoFile) {
    const CopyOutcome outcome = failed(CopyResult::kTempFailed);
    close_file(list_file);
    return outcome;
  }
  // The copy is held open for reading from the start, while it is still
  // open for writing too: its file number cannot pass to another file before
  // the run ends, and a file put under its name is never taken for it.
  FileIdentity made{};
  FileIdentity reopened{};
  // By its name only where its handle cannot tell (the file was made
  // exclusively a moment ago, under the station's lock).
  const bool made_known = identify_file(temp, &made) || identify_path(kTempName, &made);
  const FileHandle held_copy =
      made_known ? open_regular_for_reading(kTempName, &reopened, /*follow_final_link=*/false)
                 : FileHandle{kNoFile};
  CopyOutcome outcome{CopyResult::kDone, {}};
  if (held_copy.fd == kNoFile || !same_file(reopened, made)) {
    outcome = failed(CopyResult::kTempFailed);
  } else if (!copy_owner_and_mode(list_file, temp)) {
    // A list whose owner the copy cannot have (msgpick runs as neither root
    // nor that owner) is left alone: replaced, it would lock the host out of it.
    outcome = failed(CopyResult::kOwnerFailed);
  }
  attach_text_reader(&g_list_reader, list_file);
  attach_text_writer(&g_temp_writer, temp);
  if (outcome.result == CopyResult::kDone) {
    InPlaceOutcome pass{InPlaceResult::kDone, {}};
    // Counted only where there is a limit to hold the count to.
    const bool limited = limit != nullptr && limit->setting == LimitSetting::kSet;
    PassCount count{};
    PassCount* counted = limited ? &count : nullptr;
    if (marks != nullptr) {
      pass = filter_in_place(&g_list_reader, &g_temp_writer, marks, counted);
    } else if (const FilterOutcome copied =
                   filter_lines(&g_list_reader, &g_temp_writer, nullptr, counted);
               copied.result == FilterResult::kRejectFailed) {
      pass = InPlaceOutcome{InPlaceResult::kRejectFailed, copied.reason};
    }
    if (g_list_reader.failed) {
      outcome = CopyOutcome{CopyResult::kReadFailed, g_list_reader.reason};
    } else if (pass.result == InPlaceResult::kRejectFailed) {
      outcome = CopyOutcome{CopyResult::kRejectFailed, pass.reason};
    } else if (pass.result != InPlaceResult::kDone ||
               (marks != nullptr &&
                text_reader_sum(&g_list_reader) != sum_value(g_temp_writer.sum))) {
      outcome = CopyOutcome{CopyResult::kNeedsCopy, {}};
    } else if (limited && above_limit(*limit, count.marked, count.eligible)) {
      outcome = CopyOutcome{CopyResult::kAboveLimit, {}, count, {}};
      // The rules that selected most, from the list as it was read.
      if (rewind_file(list_file)) {
        attach_text_reader(&g_list_reader, list_file);
        find_rules_selecting_most(&g_list_reader, &outcome.most);
      }
    }
  }
  FileIdentity written{};
  const bool complete = outcome.result == CopyResult::kDone;
  // A copy that stands for the list as it was has its modification time.
  const FileIdentity* times_of = marks != nullptr ? &as_opened : nullptr;
  const bool finished = finish_text_writer(&g_temp_writer, /*sync=*/complete, &written,
                                           complete ? times_of : nullptr);
  if (complete && !finished) outcome = failed(CopyResult::kTempFailed);
  if (outcome.result == CopyResult::kDone && !same_file(written, made)) {
    // Another file than the one made took the copy's name before it was
    // held: it is not this run's copy.
    outcome = CopyOutcome{CopyResult::kTempFailed, reason_in_words("Another file took its name")};
  }
  if (outcome.result != CopyResult::kDone) {
    // An incomplete copy must never take the list's place.
    give_up_copy(held_copy, made_known, made);
    return outcome;
  }
  if (list != nullptr && copy != nullptr) {
    *list = HeldFile{g_list_reader.file, FileSeen{as_opened, text_reader_sum(&g_list_reader)},
                     opened_at};
    *copy = HeldFile{held_copy, FileSeen{written, sum_value(g_temp_writer.sum)}, FileTime{}};
  } else {
    close_text_reader(&g_list_reader);
    close_file(held_copy);
  }
  return outcome;
}

bool reads_seen_bytes(FileHandle file, const FileSeen& seen) {
  ByteSum sum;
  start_sum(&sum);
  uint64_t left = seen.identity.size;
  size_t got = 0;
  while (left > 0) {
    const size_t want = left < sizeof g_check_buffer ? size_t(left) : sizeof g_check_buffer;
    if (read_bytes(file, g_check_buffer, want, &got) != ReadResult::kData) break;
    add_to_sum(&sum, g_check_buffer, got);
    left -= got;
  }
  return left == 0 && sum_value(sum) == seen.sum;
}

bool reads_again_as_seen(FileHandle file, const FileSeen& seen) {
  return rewind_file(file) && reads_seen_bytes(file, seen);
}
