// The lines of "msgpick.ba0" found again in the list, in order: which marks
// of the run that made the backup the list still holds, and where.
//
// A run marks a line by its first character alone. So a line of the backup
// and a line of the list are the same line when every character after the
// first is the same (CRs dropped: a list the run copied has its line ends
// mended). The backup's lines are taken in order, then the list's: each
// line of the list is matched with the first line of the backup after the
// last one matched that holds the same characters after its first, so
// lines the host removed since, and lines it appended or changed, are
// passed over. In a list marked where it stands, each line is found at its
// own offset.
//
// Only lines long enough to be decided (kEligibleMin) take part: blank and
// short lines, which repeat, never pull the match out of step.
//
// A mark of the run is a line the backup holds unmarked that the rules, as
// they are loaded now, select (decide_line). Its verdict:
//   kTakeBack      the list holds it marked: the mark is the run's
//   kUnmarked      the list holds it, but no longer marked
//   kChanged       the list holds it no more as it was: the host changed or
//                  removed it since
// and a line of the backup the rules do not select, unmarked there and
// marked in the list, is kNotSelected: a mark of the host's own, or of a
// rule changed since the run; it is left.
#ifndef MSGPICK_UNDO_BACKUP_MATCH_H_
#define MSGPICK_UNDO_BACKUP_MATCH_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "text/text.h"

// The backup's lines that are matched: a longer backup is refused.
constexpr uint32_t kMatchLinesMax = uint32_t{1} << 20;

enum class Verdict : uint8_t { kNone, kTakeBack, kTakenBack, kUnmarked, kChanged, kNotSelected };

// One line of the backup that takes part.
struct BackupLine {
  uint64_t backup_at;  // its offset in the backup
  uint64_t list_at;    // the offset of the list's line matched with it
  uint64_t number;     // its number in the backup, counting from 1
  char first;          // its first character in the backup (CRs dropped)
  bool selected;       // unmarked in the backup, and the rules select it
  bool matched;
  bool list_marked;  // the list's line matched begins with "*" (its own first byte)
  bool list_ended;   // the list's line matched has its line end
  // The pass (from 1) that took its mark back, kept from pass to pass; 0 for none.
  uint8_t taken_in_pass;
};

enum class BackupRead {
  kDone,
  kTooLong,       // more than kMatchLinesMax lines take part
  kReadFailed,    // reading the backup failed
  kShort,         // the backup was cut shorter while it was read
  kRejectFailed,  // the reject list could not be read
};

struct BackupReadOutcome {
  BackupRead result;
  FailureReason reason;  // for kReadFailed and kRejectFailed: the system's words
};

// Reads the backup's `size` bytes from where `backup` stands, and decides
// each of its lines with the rules loaded now. Forgets any list matched.
BackupReadOutcome read_backup_lines(FileHandle backup, uint64_t size);

enum class ListRead { kDone, kShort, kReadFailed };

struct ListReadOutcome {
  ListRead result;
  FailureReason reason;  // for kReadFailed: the system's words for the read that failed
};

// Reads the list's `size` bytes from where `list` stands, matching its
// lines with the backup's, and takes in every byte read in `sum`.
ListReadOutcome match_list_lines(FileHandle list, uint64_t size, ByteSum* sum);

// The backup's lines that take part, in order, as far as matched.
size_t backup_line_count();
const BackupLine& backup_line(size_t i);
Verdict verdict_of(const BackupLine& line);
// Of the backup's lines that take part, those found in the list.
size_t matched_line_count();

// Notes that line `i`'s mark was taken back in `pass` (from 1): its verdict
// is kTakenBack from then on, in every pass that follows.
void note_taken_back(size_t i, uint8_t pass);
// Forgets what `pass` took back (its stores reached a file the list's name
// no longer names).
void forget_taken_back(uint8_t pass);

#endif  // MSGPICK_UNDO_BACKUP_MATCH_H_
