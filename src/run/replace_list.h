// The replacement: the complete copy in "msgpick.tmp" takes the list's name,
// and the list as it was becomes the one backup "msgpick.ba0", while the host
// may be writing the list by name at any moment.
//
// Three names take part: LIST (the list's own name), TMP ("msgpick.tmp") and
// BA0 ("msgpick.ba0"). Three files: the list as the pass read it (OLD), this
// run's copy (COPY) and the backup of the run before (PREV). Every name is
// checked by identity (device and file number) before and after it is moved.
//
// Where the file system can exchange two names in one step:
//
//   step                 after it succeeds             after it fails
//   -------------------  ----------------------------  -------------------------------
//   kCheckList           LIST=OLD TMP=COPY BA0=PREV    OLD changed (size, times, or
//                                                      bytes: below): COPY removed,
//                                                      the pass starts over. OLD has
//                                                      another name of the host's: COPY
//                                                      removed, exit 255 and a notice
//   kCheckCopy           (the same)                    TMP is not COPY: the pass starts
//                                                      over
//   kExchange            LIST=COPY TMP=OLD BA0=PREV    nothing moved: exit 255 with
//                                                      TMP=COPY kept
//   kCheckExchanged      (the same)                    the host wrote meanwhile (or OLD's
//                                                      bytes moved, or it got a second
//                                                      name: below): settled. The copy
//                                                      kept LIST: on to
//                                                      kRenameOverBackup. Else the pass
//                                                      starts over (and refuses a list
//                                                      with a second name)
//   kRenameOverBackup    LIST=COPY BA0=OLD, no TMP     settled as a run that gives up:
//                                                      LIST=OLD TMP=COPY BA0=PREV, exit
//                                                      255; or, where the host rewrote
//                                                      the copy, LIST=COPY TMP=OLD
//                                                      BA0=PREV, exit 255 and a notice
//   kSyncDirectories     done: exit 0                  done all the same: exit 0
//
// So after exit 0 BA0 is a list that no mark of this run touched: OLD as the
// pass that succeeded read it, or, where the host wrote to the copy once it
// had the list's name, OLD as it was when the copy took the name (with what
// the host appended to it until then). After exit 255 BA0 is PREV, exactly.
//
// kCheckList compares the list's change time too, which no program can set
// back, and counts its names through the handle the pass read it by (a
// "msgpick.ba0" left as a second name of it by an interrupted run is
// msgpick's own); kCheckExchanged counts them once more, when no name can
// be made for OLD by the list's name any more. Where the list's times at
// its opening lie within one step of the file system's clock of that moment
// (the kernel's coarse clock, or the two seconds of FAT), a rewrite of the
// same size in that step cannot show in them: the list is then read again
// through the handle and its sum compared, at kCheckList and once more at
// kCheckExchanged, when no write by name can reach OLD any more. A list
// written long before it is opened costs nothing more.
//
// The old backup is replaced only by that one rename, so a run that gives up
// leaves BA0 exactly as it was. A kill between kExchange and
// kRenameOverBackup leaves LIST=COPY TMP=OLD: the list is new and whole, and
// the next run makes TMP the backup (interrupted_run.h); a line the host
// appended to OLD by name in the instant before the exchange is then in BA0
// only.
//
// Settling, when the host wrote while msgpick held the names: whatever the
// host wrote survives. The file it wrote last keeps the list's name: a file
// of its own that it renamed over the list; else the copy, if the host wrote
// to it while it held the list's name; else the old list. Bytes the host
// appended to the other file, past what msgpick read or wrote and with the
// same bytes before them (by sum), are appended to the keeper, only while it
// still has the list's name (else settling looks again); the lines may then
// stand in another order than they were written. The copy counts as
// unchanged with its size and modification time as written and, where it
// was written within one step of the clock before the look, its bytes too,
// read again through its handle (its change time moved with the exchange).
// Where the copy keeps the name, OLD stays in TMP to become the backup, and
// what the host appended to it is carried once it is BA0 (a run that gives
// up carries it at once); else msgpick's own files are removed from TMP,
// each checked by identity. A swap-back into an empty list's name never
// replaces a file the host made there. One that fails is tried again, and
// then the old list is renamed back over the stale copy, only while TMP
// still holds it; if that fails too (a failing disk), the run stops with
// 255 and a notice naming "msgpick.tmp", where the list as it was then
// stands, while LIST holds the copy (the line on standard error says so).
//
// Its gaps: the kill above; a second name made in the instant before the
// exchange while the host also wrote to the copy once it had the list's
// name (the copy keeps the name, and the second name keeps OLD, which is
// BA0 too); a rewrite of the copy under the list's name, the same size and
// more than a step after msgpick wrote it, that puts its modification time
// back while settling puts the names back (it is then taken for the stale
// copy); a file system stamped by another machine's clock that is
// behind this one's by more than a step (its times look older than they
// are); a host that writes the list through a handle it keeps open, once
// the names are exchanged (its lines go to OLD, which becomes BA0).
//
// Where the file system cannot exchange names (Windows; FAT and other
// Linux file systems without the call), BA0 must be free before the list
// can take its name: with three files each under one name of the three,
// every move that keeps them all needs a free name, and none is free.
// First, what would make the whole replacement fail is made sure of
// without moving anything:
//
//   (the device)         the list on another file system than TMP: exit 255
//                        "Invalid cross-device link", all as it was
//   kRemoveBackup        PREV removed. Not removed (a directory, a failing
//                        disk): exit 255 with the removal's reason, all as
//                        it was; a BA0 that stays is never replaced
//   kLinkBackup          BA0=OLD as a second name: on to kCheckBackup.
//                        No links here (FAT, exFAT, FUSE): on to
//                        kRenameListToBackup. Any other failure: exit 255,
//                        LIST=OLD TMP=COPY, no BA0
//
// With links (NTFS, NFS, Linux file systems without the call):
//
//   kCheckBackup         BA0 still OLD, unchanged, TMP=COPY, and LIST still
//                        OLD, unchanged, by name and by handle (the last
//                        look at LIST); else BA0 removed if it is OLD, COPY
//                        removed, the pass starts over
//   kRenameOverList      LIST=COPY BA0=OLD, no TMP. Failed: BA0 removed,
//                        exit 255, LIST=OLD TMP=COPY, no BA0
//   (the carry)          what the host appended to OLD by the list's name
//                        after the last look (OLD is BA0 now, with the
//                        same bytes before it) is appended to the file that
//                        holds the list's name: exit 0. A list the host
//                        rewrote in place meanwhile goes back over the
//                        copy (kRenameBackToList), if nobody wrote to the
//                        copy, and the pass starts over
//   kSyncDirectories     done: exit 0
//
// Without links (two renames; the list has no name between them):
//
//   kRenameListToBackup  BA0=OLD, LIST free. Failed: exit 255, all as it
//                        was but no BA0
//   kCheckBackup         BA0 still OLD, unchanged; else (the host wrote the
//                        list, or renamed another file over it, just
//                        before) put back, below, and the pass starts over
//   kRenameCopyToList    TMP still COPY, and LIST=COPY BA0=OLD: exit 0.
//                        Failed: put back; then exit 255 with TMP=COPY and
//                        no BA0, or, where the host made a file under the
//                        list's name or another file is under TMP, the
//                        pass starts over
//   kSyncDirectories     done: exit 0
//
// Putting back (kRenameBackToList): whatever file BA0 holds (the list as
// read, or the host's file moved with the name) goes back under LIST by a
// rename that never replaces. A file the host made under LIST meanwhile
// that is mostly the list's own lines is its rewrite of the list: it
// keeps the name, with the lines it deleted deleted, BA0 stays the list as
// read, and the pass starts over. Where the host made another file under
// LIST (a line written with ">>" while the list had no name), the host's
// file takes COPY's name in one step (kRemoveOwnFile), all its bytes are
// appended to the file under BA0 (kCarryGrowth) and it is removed; then the
// file under BA0 goes back: LIST holds the list as read with everything the
// host wrote after it, and the next pass marks it. A new list of the host's
// own lines renamed into the empty name is joined the same way; one that is
// mostly the list's lines is its rewrite, above. If after four rounds the
// file still cannot go back (the host keeps making files, a failing disk),
// the run stops with exit 255 and a notice naming "msgpick.ba0", where
// that file then stands; the next run puts it back before its pass
// (interrupted_run.h), joining what "msgpick.tmp" and the list's name hold.
//
// Where the file system refuses every rename that cannot replace (neither
// the flag nor links; some reached through FUSE), each of these renames
// looks that its new name is free first, one call before it renames.
//
// A kill between the two renames leaves no LIST, BA0=OLD and TMP=COPY: the
// next run puts the list back in the same way before its pass
// (interrupted_run.h).
//
// Their gaps: the old backup is gone from kRemoveBackup on, so a run that
// then fails, or starts over for good, leaves no BA0 (a run that completes
// leaves BA0=OLD, the list as the pass read it). With links, a file the
// host renames over the list between the last look and kRenameOverList is
// replaced by the copy, and a list the host rewrote in place there while
// it also wrote to the copy stays only in BA0. Where renames look first, a
// file the host makes under the list's name between the look and the
// rename of BA0 or TMP to it is replaced; nothing else is. A line the host
// writes through a handle it opened before its file was moved aside, after
// that file's bytes were read, is lost with that file.
//
// The code follows the table: replace_list.cc tells the replacement step
// after step; replace_steps.h holds a step's hooks, the looks at the names
// and the checks of what they hold, and the steps every way takes;
// replace_settle.h the settling; replace_without_exchange.h the way without
// the exchange, and the putting back.
#ifndef MSGPICK_RUN_REPLACE_LIST_H_
#define MSGPICK_RUN_REPLACE_LIST_H_

#include <cstdint>

#include "platform/platform.h"
#include "run/make_copy.h"

enum class ReplaceStep {
  kCheckList,
  kCheckCopy,
  kExchange,
  kCheckExchanged,
  kRenameOverBackup,
  kSyncDirectories,
  // Settling after the host wrote.
  kSwapBack,
  kRestoreList,  // the old list renamed back over a stale copy
  kCarryGrowth,  // what the host appended to one file, appended to the keeper
  kRemoveOwnFile,
  // Without the exchange of two names.
  kRemoveBackup,
  kLinkBackup,
  kCheckBackup,
  kRenameOverList,
  kRenameListToBackup,
  kRenameCopyToList,
  kRenameBackToList,
  // Marks written where the list stands (mark_in_place.h).
  kMarkInPlace,  // asked before the pass: kRefused makes the run copy the list
  kOpenList,
  kCheckDecided,
  kRenameToBackup,
  kLinkSign,
  kCheckBeforeMarks,
  kStoreMark,  // once for each mark, between its look and its store
  kSyncMarks,
  kRemoveSign,
  // Marks taken back by msgpick-undo (undo.h).
  kCheckMatched,          // the list still as it was matched, before any is taken back
  kLookBeforeTakingBack,  // once for each mark, before the look at its line
  kCount,
};

const char* replace_step_name(ReplaceStep step);

enum class StepVerdict {
  kGo,       // take the step
  kFail,     // its call fails, as a failing disk would make it
  kRefused,  // the system has no such call here (no exchange, no hard links)
};

// Told of every step as it is taken, if given: `before` may hold the run
// there, act beside it, or answer for the step's call; `after` is told once
// the step is done.
struct ReplaceHooks {
  StepVerdict (*before)(void* context, ReplaceStep step);
  void (*after)(void* context, ReplaceStep step);
  void* context;
};

// The verdict of the hooks' `before` for `step` (kGo without hooks), and
// their `after`, once the step is done.
StepVerdict step_verdict(const ReplaceHooks* hooks, ReplaceStep step);
void step_finished(const ReplaceHooks* hooks, ReplaceStep step);

// The verdict of the hooks' `before` for `step`, as step_verdict answers
// it; a step made to fail gets "Step refused" in `reason`.
StepVerdict start_step(const ReplaceHooks* hooks, ReplaceStep step, FailureReason* reason);

enum class ReplaceResult {
  kReplaced,  // the copy has the list's name, the old list is "msgpick.ba0"
  kFailed,    // the list is as it was under its own name; "msgpick.tmp" is the copy
  kChanged,   // the host changed the list meanwhile: it is as the host left it, the copy gone
  kStranded,  // the list as it was could only be left as the outcome's `stranded_name`
  // The copy keeps the list's name, with what the host wrote to it, but the
  // list as it was could not become "msgpick.ba0": it is "msgpick.tmp".
  kBackupFailed,
  kManyNames,  // the list got a second name during the pass: it is as it was, the copy gone
};

// What a replacement answers, with what its caller says of it.
struct ReplaceOutcome {
  ReplaceResult result;
  // The system's words for the call that last failed, where the answer is
  // not kReplaced ("" when none failed: the host changed the list).
  FailureReason reason;
  // For kStranded, where the list as it was stands: "msgpick.tmp", or
  // "msgpick.ba0" after the two renames.
  const char* stranded_name;
  // For kManyNames, the list's names, but for msgpick's own.
  uint64_t list_names;
};

// Puts the copy in the list's place and keeps the list as the backup, as the
// table above gives it: `list` and `copy` as make_copy holds them. The
// handles may be closed on the way (their `fd` is then kNoFile); the caller
// closes them otherwise.
ReplaceOutcome replace_list(const char* list_path, HeldFile* list, HeldFile* copy,
                            const ReplaceHooks* hooks = nullptr);

// For a run that finds what a run killed between the two renames of the
// path without links left: no list under its name, or a file of the host's
// there, with the list as that run read it in "msgpick.ba0" (`backup`) and
// its copy in "msgpick.tmp" (`copy`). The list is put back as the table's
// "putting back" gives it: "msgpick.ba0" under the list's name, joined with
// what the host wrote there since, and the copy removed (kReplaced); a
// rewrite of the list by the host keeps the name, the copy removed
// (kChanged); else kStranded, where "msgpick.ba0" then stands.
ReplaceOutcome put_back_list(const char* list_path, const FileIdentity& backup,
                             const FileIdentity& copy, const ReplaceHooks* hooks = nullptr);

// True when a file whose times were `seen` at `opened_at` may have been
// written again after that without a change of its times: they lie within
// one step of the file system's clock of that moment, or after it. The step
// is the kernel's coarse clock's, or the coarser one the times show (FAT's
// whole seconds count as two).
bool times_may_hide_a_write(const FileIdentity& seen, FileTime opened_at);

#endif  // MSGPICK_RUN_REPLACE_LIST_H_
