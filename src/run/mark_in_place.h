// Marks written where the list stands: for a list whose every line end is
// CR LF, with no other CR (up to its first Ctrl-Z, or its end), the marked
// list differs from the list as read only in the first byte of each marked
// line. Those bytes are written into the list's own file, one byte a mark,
// after a complete backup: the list keeps its file, its names, owner and
// mode, and whatever the host writes to it, by name or through a handle it
// holds, stays in it. Lists that need mending (LF-only line ends, lone CRs)
// are copied and replaced instead (replace_list.h).
//
// The pass has left in TMP ("msgpick.tmp") the list's bytes as it read them
// (the decided bytes: BACKUP), with the list's owner, mode and modification
// time, synced, and the marks as one bit a line. LIST is the list's name,
// BA0 "msgpick.ba0", PREV the backup of the run before. The SIGN is TMP as a
// second name of BA0: a run that finds it keeps BA0 as it is (the backup of
// a run that was stopped while marking) and only completes the marks.
//
//   step               after it succeeds               after it fails
//   -----------------  ------------------------------  -----------------------------
//   kOpenList          LIST open for writing (only     LIST cannot be written here (a
//                      where there are marks)          read-only mode or file system,
//                                                      an append-only file, a host's
//                                                      open that shares no writing):
//                                                      TMP removed, the list is copied
//                                                      instead. Another file under
//                                                      LIST: a new pass
//   kCheckDecided      LIST is the file read, with     TMP removed, a new pass; BA0
//                      one name, at least the decided  =PREV. A second name of the
//                      size, the decided bytes as      host's: refused, exit 255
//                      read; TMP still BACKUP
//   kRenameToBackup    BA0=BACKUP, synced with its     exit 255, TMP removed, all as it
//                      directory, no TMP (a run that   was. With the SIGN found: BA0
//                      found the SIGN removes TMP and  kept, TMP removed
//                      keeps BA0). No marks: exit 0
//   kLinkSign          the SIGN: TMP=BA0               (no links here, or it fails) on
//                                                      without it
//   kCheckBeforeMarks  LIST as at kCheckDecided; its   a new pass, the SIGN kept. No
//                      decided bytes mapped            map (a file system that cannot
//                                                      map files for writing): the
//                                                      SIGN removed, the list copied
//   kStoreMark         one mark: its line end before   the bytes differ, or the list is
//                      it and its byte are still the   shorter now: a new pass, the
//                      decided ones (looked at just    SIGN kept. The store failed:
//                      before), then '*' stored there  the marks taken back, exit 255
//   kSyncMarks         the marks on stable storage;    the marks taken back where the
//                      LIST still the file marked      list still holds them, exit
//                      (else a new pass, SIGN kept)    255 and a notice
//   kRemoveSign        no TMP: exit 0                  exit 0 all the same; the next
//                                                      run finds the SIGN, keeps this
//                                                      backup and marks what is new
//
// So after any run BA0 holds no mark of that run: PREV, or the list as this
// run read it, or, where the SIGN was found, the backup of the run that left
// it. A kill leaves LIST as it was or with some of this run's marks, never
// with a byte lost, and BA0 PREV (up to kRenameToBackup) or BACKUP. A kill
// between kRenameToBackup and kLinkSign leaves no SIGN, but no mark either.
//
// Every store goes through a map of the decided bytes, which cannot make
// the list grow: where the host cut the list shorter, the store faults and
// is given up (no hole of NUL bytes), and where the host rewrote it, the
// look before each store finds the bytes changed. Lines the host appends
// meanwhile are not touched (the next run decides them); a last line
// without its line end is marked only where the list has not grown since
// the pass read it (the host may be writing that line).
//
// Its gaps: a host that rewrites the list with its lines moved in the
// instant between a mark's look and its store gets one stray '*' at most. A
// host that rewrites a line in its place, past its first byte (its TO, say),
// after kCheckBeforeMarks and before that line's mark is stored, keeps the
// mark decided on the line as it was: each look sees only the mark's byte
// and the line end before it.
// The look and the store are two accesses of one page a few nanoseconds
// apart, with no call to the system between them (the page is in memory
// after the look); through FUSE the store's first write to a page may wait
// for the file system. The whole of a night's marks (98 on 5,000 lines)
// takes about a millisecond under strace, most of it strace's own. A host
// that renames a new list over the list while the marks are stored gets
// them only from the next pass.
// On Windows the map keeps any program from cutting the list shorter while
// the marks are stored (from kCheckBeforeMarks to kSyncMarks). Without hard links (FAT, exFAT)
// there is no SIGN: a run killed while marking leaves a list with some marks, and the next run
// makes that list its backup. A run that finds the SIGN and then must copy
// the list (the host made it need mending meanwhile) replaces BA0 as the
// copy path does. A run killed again before its pass ends loses the SIGN it
// found.
#ifndef MSGPICK_RUN_MARK_IN_PLACE_H_
#define MSGPICK_RUN_MARK_IN_PLACE_H_

#include <cstdint>

#include "filter/list_filter.h"
#include "platform/platform.h"
#include "run/make_copy.h"
#include "run/replace_list.h"

enum class MarkResult {
  kMarked,        // BA0 is the backup, the list holds every mark
  kCopyInstead,   // the list cannot be written where it stands: nothing moved, TMP removed
  kChanged,       // the host changed the list: a new pass (BA0 as the table gives it)
  kManyNames,     // the list got a second name during the pass: as it was, TMP removed
  kBackupFailed,  // BA0 could not be made: all as it was, TMP removed
  kMarkFailed,    // a mark could not be written: the marks taken back (see `marks_left`)
};

struct MarkOutcome {
  MarkResult result;
  FailureReason reason;  // the system's words for the call that failed
  uint64_t list_names;   // for kManyNames
  bool marks_left;       // for kMarkFailed: some marks could not be taken back
};

// The pass's own log of marks: room for the marks of this many lines; a
// longer list is copied.
constexpr uint64_t kMarkLogLines = uint64_t{8} * 1024 * 1024;
// The places of this many marks are kept as well: a night's marks are
// written without reading the backup again for its line ends.
constexpr size_t kMarkPlacesMax = 1024;
MarkLog* mark_log();

// True when TMP is a second name of BA0: a run stopped while it marked.
bool marking_was_stopped();

// Writes the marks of `log` into the list, as the table above gives it:
// `list` and `backup` as make_copy holds them (`backup` is TMP, the list's
// bytes as read). With `keep_backup` (marking_was_stopped() before the
// pass), BA0 stays as it is. The handles may be closed on the way; the
// caller closes them otherwise.
MarkOutcome mark_in_place(const char* list_path, HeldFile* list, HeldFile* backup,
                          const MarkLog& log, bool keep_backup,
                          const ReplaceHooks* hooks = nullptr);

#endif  // MSGPICK_RUN_MARK_IN_PLACE_H_
