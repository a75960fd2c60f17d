#include "run/replace_list.h"

#include "station/station.h"
#include "text/text.h"

namespace {

// How often a swap-back that failed is tried again before the old list is
// renamed back over the stale copy, and how many rounds settling may take
// while the host goes on renaming files over the list.
constexpr int kSwapTries = 3;
constexpr int kSettleRounds = 4;

const char* const kStepNames[] = {
    "check list",
    "check copy",
    "exchange",
    "check exchanged",
    "rename over backup",
    "sync directories",
    "swap back",
    "restore list",
    "carry growth",
    "remove own file",
    "remove backup",
    "link backup",
    "check backup",
    "rename over list",
    "rename list to backup",
    "rename copy to list",
    "rename back to list",
    "mark in place",
    "open list",
    "check decided",
    "rename to backup",
    "link sign",
    "check before marks",
    "store mark",
    "sync marks",
    "remove sign",
    "check matched",
    "look before taking back",
};
static_assert(sizeof kStepNames / sizeof kStepNames[0] == size_t(ReplaceStep::kCount),
              "every step has a name");

constexpr int64_t kSecond = 1000000000;  // nanoseconds

char g_carry_buffer[kTextBufferSize];
// One replacement: the names, the files as msgpick knows them, the hooks,
// and what it answers, which its steps fill in.
struct Replacement {
  const char* list_path;
  HeldFile* list;
  HeldFile* copy;
  const ReplaceHooks* hooks;
  ReplaceOutcome* outcome;
};

// Keeps why a call failed with the replacement's answer, before later calls
// can change it; answers `ok`.
bool noted(const Replacement& r, bool ok) {
  if (!ok) r.outcome->reason = failure_reason_now();
  return ok;
}

StepVerdict verdict(const Replacement& r, ReplaceStep step) { return step_verdict(r.hooks, step); }

// Runs the step's `before` hook: false when it makes the step fail.
bool step_may_start(const Replacement& r, ReplaceStep step) {
  if (verdict(r, step) == StepVerdict::kGo) return true;
  r.outcome->reason = reason_in_words("Step refused");
  return false;
}

// Runs the step's `after` hook, once the step is done.
void step_done(const Replacement& r, ReplaceStep step) { step_finished(r.hooks, step); }

// Which of the files a name holds now.
enum class Holder { kNothing, kOld, kCopy, kOther };

struct NameNow {
  Holder holder;
  FileIdentity identity;
};

NameNow look_at(const Replacement& r, const char* path) {
  NameNow now{Holder::kNothing, {}};
  if (!identify_path(path, &now.identity)) return now;
  if (same_file(now.identity, r.copy->seen.identity)) {
    now.holder = Holder::kCopy;
  } else if (same_file(now.identity, r.list->seen.identity)) {
    now.holder = Holder::kOld;
  } else {
    now.holder = Holder::kOther;
  }
  return now;
}

// The file as msgpick last read or wrote it, for a name that holds one of its own.
const FileSeen& seen_of(const Replacement& r, Holder holder) {
  return holder == Holder::kCopy ? r.copy->seen : r.list->seen;
}

bool unchanged(const NameNow& now, const FileSeen& seen) {
  return same_file_unchanged(now.identity, seen.identity);
}

// True when the list's name names the list as the pass read it, unchanged,
// and so does the handle the pass read it by.
bool list_unchanged(const Replacement& r) {
  FileIdentity now{};
  return identify_path(r.list_path, &now) && same_file_unchanged(now, r.list->seen.identity) &&
         identify_file(r.list->handle, &now) && same_file_unchanged(now, r.list->seen.identity);
}

// How far apart two writes may be and still get the same times on the file
// system that gave `seen`: the step of its clock, or the coarser step its
// times show (whole seconds: FAT's clock steps by two).
int64_t clock_step_of(const FileIdentity& seen) {
  // The digits are taken off by tens, each by a multiplication that is the
  // division exactly: a 32-bit ARM has no divide of its own, and its helper
  // (which a compiler may call where it makes code small) would tie the
  // program to the compiler's runtime library.
  const auto tenth = [](uint32_t x) { return uint32_t((uint64_t(x) * 0xCCCCCCCDULL) >> 35); };
  int64_t shown = 1;
  uint32_t modified = uint32_t(seen.modified_nanoseconds);
  uint32_t changed = uint32_t(seen.changed_nanoseconds);
  while (shown < kSecond && tenth(modified) * 10 == modified && tenth(changed) * 10 == changed) {
    modified = tenth(modified);
    changed = tenth(changed);
    shown *= 10;
  }
  if (shown == kSecond) return 2 * kSecond;
  const int64_t clock = file_clock_step_nanoseconds();
  return clock > shown ? clock : shown;
}

// How long before `later` the time `seconds`.`nanoseconds` is, as far as a
// few seconds either way.
int64_t nanoseconds_before(int64_t seconds, int64_t nanoseconds, FileTime later) {
  const int64_t apart = later.seconds - seconds;
  if (apart > 4) return 4 * kSecond;
  if (apart < -4) return -4 * kSecond;
  return apart * kSecond + (later.nanoseconds - nanoseconds);
}

// True unless the list's times at its opening may hide a later write; then
// true when its bytes, read again through the handle the pass read it by,
// are still the ones the pass read.
bool bytes_as_read(const Replacement& r) {
  const FileSeen& seen = r.list->seen;
  return !times_may_hide_a_write(seen.identity, r.list->opened_at) ||
         reads_again_as_seen(r.list->handle, seen);
}

// True when the copy, found under a name as `now`, is still as the pass
// wrote it: the same size and modification time, and, where those may hide
// a later write (it was written within one step of the clock before now),
// the same bytes, read again through the handle it was made by. Its change
// time cannot tell: the exchange moved it.
bool copy_as_written(const Replacement& r, const NameNow& now) {
  const FileSeen& seen = r.copy->seen;
  return unchanged(now, seen) && (!times_may_hide_a_write(seen.identity, file_clock_now()) ||
                                  reads_again_as_seen(r.copy->handle, seen));
}

// The names of the file `by_handle` describes, the list as read, but for a
// "msgpick.ba0" left as a second name of it by an interrupted run, which is
// msgpick's own. Once the names are exchanged, "msgpick.tmp" stands for the
// list's own name.
uint64_t names_of_list(const Replacement& r, const FileIdentity& by_handle) {
  uint64_t names = by_handle.names;
  if (names > 1 && look_at(r, kBackupName).holder == Holder::kOld) --names;
  return names;
}

// True while the list as read has no name of the host's besides its own.
bool no_second_name(const Replacement& r) {
  FileIdentity by_handle{};
  return identify_file(r.list->handle, &by_handle) && names_of_list(r, by_handle) <= 1;
}

enum class ListNow { kAsRead, kChanged, kManyNames };

// Whether the list is still as the pass read it, by name and through the
// handle the pass read it by (its bytes too, where its times may hide a
// write), and still has no name of the host's besides its own.
ListNow check_list_as_read(const Replacement& r) {
  const FileSeen& seen = r.list->seen;
  FileIdentity by_handle{};
  if (!identify_file(r.list->handle, &by_handle)) return ListNow::kChanged;
  // A name made meanwhile is refused as one there from the start (it
  // changed the list's change time too).
  r.outcome->list_names = names_of_list(r, by_handle);
  if (r.outcome->list_names > 1) return ListNow::kManyNames;
  FileIdentity by_name{};
  if (!same_file_untouched(by_handle, seen.identity) || !identify_path(r.list_path, &by_name) ||
      !same_file_untouched(by_name, seen.identity)) {
    return ListNow::kChanged;
  }
  return bytes_as_read(r) ? ListNow::kAsRead : ListNow::kChanged;
}

void sync_directories(const Replacement& r) {
  if (!step_may_start(r, ReplaceStep::kSyncDirectories)) return;
  sync_directory_of(kTempName);  // the working directory, which holds the backup
  sync_directory_of(r.list_path);
  step_done(r, ReplaceStep::kSyncDirectories);
}

// Removes `path` if it still holds `holder`, one of msgpick's own files.
void remove_own_file(const Replacement& r, const char* path, Holder holder) {
  if (!step_may_start(r, ReplaceStep::kRemoveOwnFile)) return;
  if (look_at(r, path).holder == holder) delete_file(path);
  step_done(r, ReplaceStep::kRemoveOwnFile);
}

// A stale copy never stays behind.
ReplaceResult abandon_copy(const Replacement& r) {
  remove_own_file(r, kTempName, Holder::kCopy);
  sync_directories(r);
  return ReplaceResult::kChanged;
}

// Opens the file `path` names, if it is still the one `seen` describes, and
// reads the bytes msgpick saw in it: true, with the file open and read that
// far, when they are still those bytes (by their sum).
bool open_past_seen_bytes(const char* path, const FileSeen& seen, FileHandle* file,
                          FileIdentity* now) {
  *file = open_regular_for_reading(path, now, /*follow_final_link=*/false);
  if (file->fd == kNoFile) return false;
  if (!same_file(*now, seen.identity) || now->size < seen.identity.size) return false;
  return reads_seen_bytes(*file, seen);
}

// True when the host only appended to the file `now` describes, one of
// msgpick's own (`seen` as msgpick read or wrote it): it grew, and begins
// with the bytes msgpick saw. A rewrite that happens to grow is no append.
bool only_appended(const char* path, const NameNow& now, const FileSeen& seen) {
  if (unchanged(now, seen) || now.identity.size <= seen.identity.size) return false;
  FileHandle file{kNoFile};
  FileIdentity opened{};
  const bool appended = open_past_seen_bytes(path, seen, &file, &opened);
  close_file(file);
  return appended;
}

// What the host appended to the file `from` names (one of msgpick's own,
// `seen` as msgpick read or wrote it) goes to the end of the file `to`
// names, which must be `keeper`. Only bytes past the size msgpick saw, and
// only when the bytes before them are still the ones it saw. False, with
// nothing written, when `to` names another file than `keeper` by then.
bool carry_growth(const Replacement& r, const char* from, const FileSeen& seen, const char* to,
                  const FileIdentity& keeper) {
  if (!step_may_start(r, ReplaceStep::kCarryGrowth)) return true;
  FileHandle in{kNoFile};
  FileIdentity source{};
  if (!open_past_seen_bytes(from, seen, &in, &source) || source.size == seen.identity.size) {
    close_file(in);
    return true;
  }
  const FileHandle out = open_for_appending(to, /*create=*/false);
  FileIdentity target{};
  size_t got = 0;
  const bool kept = out.fd != kNoFile && identify_file(out, &target) && same_file(target, keeper);
  if (kept) {
    while (read_bytes(in, g_carry_buffer, sizeof g_carry_buffer, &got) == ReadResult::kData) {
      if (!write_bytes(out, g_carry_buffer, got)) break;
    }
    sync_file(out);
  }
  close_file(out);
  close_file(in);
  if (kept) step_done(r, ReplaceStep::kCarryGrowth);
  return kept;
}

// True when `path` still holds the file settling saw there (`seen`).
bool still_holds(const Replacement& r, const char* path, const NameNow& seen) {
  const NameNow now = look_at(r, path);
  return now.holder == seen.holder && same_file(now.identity, seen.identity);
}

enum class SwapBack { kDone, kLookAgain, kFailed };

// Exchanges the two names back, trying again a few times; then renames the
// old list back over a stale copy. Neither a file the host made under an
// empty list's name nor another file put under "msgpick.tmp" since settling
// looked is ever moved over the list (kLookAgain: settling looks again).
// kFailed when neither could be done.
SwapBack swap_back(const Replacement& r, const NameNow& at_list, const NameNow& at_temp) {
  for (int attempt = 0; attempt < kSwapTries; ++attempt) {
    if (!step_may_start(r, ReplaceStep::kSwapBack)) continue;
    if (at_list.holder == Holder::kNothing) {
      // Into an empty name: never over a file the host made there meanwhile.
      if (noted(r, rename_no_replace(kTempName, r.list_path))) {
        step_done(r, ReplaceStep::kSwapBack);
        return SwapBack::kDone;
      }
      FileIdentity there{};
      if (identify_path(r.list_path, &there)) return SwapBack::kLookAgain;
    } else if (noted(r, exchange_names(kTempName, r.list_path) == ExchangeResult::kExchanged)) {
      step_done(r, ReplaceStep::kSwapBack);
      return SwapBack::kDone;
    }
  }
  // Only an unchanged stale copy may be replaced by the old list: nothing the
  // host wrote is in it.
  if (at_list.holder != Holder::kCopy || !copy_as_written(r, at_list) ||
      at_temp.holder != Holder::kOld) {
    return SwapBack::kFailed;
  }
  if (!step_may_start(r, ReplaceStep::kRestoreList)) return SwapBack::kFailed;
  if (!still_holds(r, kTempName, at_temp)) return SwapBack::kLookAgain;
  if (!noted(r, rename_replacing(kTempName, r.list_path))) return SwapBack::kFailed;
  step_done(r, ReplaceStep::kRestoreList);
  return SwapBack::kDone;
}

// What a run means to do once the names are settled after the exchange: go
// on with a new pass, or give up on the list and leave it as it was.
enum class Intent { kGoOn, kGiveUp };

enum class Settled {
  kDone,
  kCopyKept,       // giving up: the list as read has its name, the copy is "msgpick.tmp"
  kCopyHoldsName,  // the copy keeps the list's name with what the host wrote to
                   // it; the list as read is "msgpick.tmp"
  kStranded,
};

// Whether the file under "msgpick.tmp" is the one to keep the list's name.
// The host's own file always is. A copy the host wrote to while it held the
// list's name keeps it, and so does one that the host rewrote after it went
// back. A run that gives up keeps the list as read wherever the host only
// appended to the copy, and carries those lines over.
bool temp_keeps_name(const Replacement& r, const NameNow& at_list, const NameNow& at_temp,
                     Intent intent) {
  if (at_temp.holder == Holder::kNothing || at_list.holder == Holder::kOther) return false;
  if (at_temp.holder == Holder::kOther) return true;
  switch (at_list.holder) {
    case Holder::kCopy:
      return at_temp.holder == Holder::kOld &&
             (copy_as_written(r, at_list) ||
              (intent == Intent::kGiveUp && only_appended(r.list_path, at_list, r.copy->seen)));
    case Holder::kOld:
      return at_temp.holder == Holder::kCopy && !copy_as_written(r, at_temp) &&
             !only_appended(kTempName, at_temp, r.copy->seen);
    default:
      return true;  // nothing has the list's name
  }
}

// After the names were exchanged and the run cannot go on with them: puts
// the file the host wrote last under the list's name, carries over what the
// host appended to the other one, and removes msgpick's own files from
// "msgpick.tmp". A run that gives up keeps an unchanged copy there
// (kCopyKept); the list as read stays there, to become the backup, where the
// copy keeps the list's name (kCopyHoldsName).
Settled settle_names(const Replacement& r, Intent intent) {
  for (int round = 0; round < kSettleRounds; ++round) {
    const NameNow at_list = look_at(r, r.list_path);
    const NameNow at_temp = look_at(r, kTempName);
    if (temp_keeps_name(r, at_list, at_temp, intent)) {
      if (swap_back(r, at_list, at_temp) == SwapBack::kFailed) return Settled::kStranded;
      continue;  // look again: the host may have acted meanwhile
    }
    if (at_temp.holder == Holder::kOld || at_temp.holder == Holder::kCopy) {
      if (at_temp.holder == Holder::kCopy && intent == Intent::kGiveUp &&
          copy_as_written(r, at_temp)) {
        return Settled::kCopyKept;
      }
      const bool copy_holds_name =
          at_list.holder == Holder::kCopy && at_temp.holder == Holder::kOld;
      // A run that goes on carries what the host appended to the list as
      // read once it is the backup, so that a failure then settles it once.
      if (copy_holds_name && intent == Intent::kGoOn) return Settled::kCopyHoldsName;
      if (!carry_growth(r, kTempName, seen_of(r, at_temp.holder), r.list_path, at_list.identity)) {
        continue;  // the list's name changed hands meanwhile
      }
      if (copy_holds_name) return Settled::kCopyHoldsName;
      remove_own_file(r, kTempName, at_temp.holder);
    }
    return Settled::kDone;
  }
  return Settled::kDone;  // the host keeps renaming: what it left stands
}

ReplaceResult result_of_settling(const Replacement& r, Settled outcome, Intent intent) {
  sync_directories(r);
  switch (outcome) {
    case Settled::kStranded:
      return ReplaceResult::kStranded;
    case Settled::kCopyHoldsName:
      return ReplaceResult::kBackupFailed;
    case Settled::kDone:
    case Settled::kCopyKept:
      break;
  }
  return intent == Intent::kGiveUp ? ReplaceResult::kFailed : ReplaceResult::kChanged;
}

// The list as read, under "msgpick.tmp" since the exchange, replaces the old
// backup in one step: until now the backup is as it was. The copy keeps the
// list's name whatever the host wrote to it since; where it was settled
// there (`settled_first`), what the host appended to the list as read before
// the exchange is then carried to the file that holds the list's name.
ReplaceResult back_up_old_list(const Replacement& r, bool settled_first) {
  if (!step_may_start(r, ReplaceStep::kRenameOverBackup) ||
      !noted(r, rename_replacing(kTempName, kBackupName))) {
    return result_of_settling(r, settle_names(r, Intent::kGiveUp), Intent::kGiveUp);
  }
  step_done(r, ReplaceStep::kRenameOverBackup);
  for (int round = 0; settled_first && round < kSettleRounds; ++round) {
    const NameNow at_list = look_at(r, r.list_path);
    if (at_list.holder == Holder::kNothing ||
        carry_growth(r, kBackupName, r.list->seen, r.list_path, at_list.identity)) {
      break;
    }
  }
  // Where "msgpick.ba0" was already a second name of the list, the rename
  // left both names: the backup keeps the file, "msgpick.tmp" goes.
  remove_own_file(r, kTempName, Holder::kOld);
  sync_directories(r);
  return ReplaceResult::kReplaced;
}

// Without the exchange of two names.

// Runs the `before` hook of a step whose call is a rename to a free name,
// and answers its verdict (kRefused: the system renames only by replacing).
StepVerdict enter(const Replacement& r, ReplaceStep step) {
  const StepVerdict answer = verdict(r, step);
  if (answer == StepVerdict::kFail) {
    r.outcome->reason = reason_in_words("Step refused");
  }
  return answer;
}

bool g_look_before_renaming;  // the file system refused a rename that cannot replace

// Renames `from` to `to`, which must be free, with the step's verdict.
// Where the file system refuses every rename that cannot replace, it looks
// that `to` is free first, one call before the rename.
bool rename_to_free(const Replacement& r, StepVerdict answer, const char* from, const char* to) {
  if (answer == StepVerdict::kFail) return false;
  if (answer == StepVerdict::kRefused) g_look_before_renaming = true;
  if (!g_look_before_renaming) {
    const FreeNameRename renamed = rename_to_free_name(from, to);
    if (renamed != FreeNameRename::kRefused) return noted(r, renamed == FreeNameRename::kRenamed);
    g_look_before_renaming = true;
  }
  return noted(r, rename_after_looking(from, to));
}

// Appends every byte of the file `from` names, if it is `host`, to the file
// `to` names, if it is `keeper`; then `from` goes, if it is still `host`.
// False when they could not all be carried.
bool join_host_file(const Replacement& r, const char* from, const FileIdentity& host,
                    const char* to, const FileIdentity& keeper) {
  if (!step_may_start(r, ReplaceStep::kCarryGrowth)) return false;
  FileIdentity source{};
  FileIdentity target{};
  const FileHandle in = open_regular_for_reading(from, &source, /*follow_final_link=*/false);
  const FileHandle out = open_for_appending(to, /*create=*/false);
  bool whole = in.fd != kNoFile && same_file(source, host) && out.fd != kNoFile &&
               identify_file(out, &target) && same_file(target, keeper);
  size_t got = 0;
  ReadResult read = ReadResult::kEnd;
  while (whole && (read = read_bytes(in, g_carry_buffer, sizeof g_carry_buffer, &got)) ==
                      ReadResult::kData) {
    whole = noted(r, write_bytes(out, g_carry_buffer, got));
  }
  whole = whole && read == ReadResult::kEnd && noted(r, sync_file(out));
  close_file(out);
  close_file(in);
  FileIdentity now{};
  if (whole && identify_path(from, &now) && same_file(now, host)) delete_file(from);
  step_done(r, ReplaceStep::kCarryGrowth);
  return whole;
}

enum class PutBack { kBack, kJoined, kRewritten, kStranded };

// The list's name was given up: the file under "msgpick.ba0" (the list as
// read, or whatever the host renamed over the list before it moved) goes
// back under it. Where the host made a file under the list's name
// meanwhile, that file is moved to "msgpick.tmp" (the stale copy removed
// first), its bytes are appended to the file going back, and it goes: the
// list's name then holds both. A file the host made there that is mostly
// the list's own lines is its rewrite of the list, not new lines: it
// keeps the name (kRewritten), with the lines it deleted deleted, and the
// list as read stays "msgpick.ba0".
PutBack put_back(const Replacement& r) {
  bool joined = false;
  for (int round = 0; round < kSettleRounds; ++round) {
    const NameNow back = look_at(r, kBackupName);
    if (back.holder == Holder::kNothing) break;
    if (rename_to_free(r, enter(r, ReplaceStep::kRenameBackToList), kBackupName, r.list_path)) {
      step_done(r, ReplaceStep::kRenameBackToList);
      return joined ? PutBack::kJoined : PutBack::kBack;
    }
    if (look_at(r, r.list_path).holder == Holder::kNothing) continue;  // a failing disk: again
    if (shares_lines(r.list_path, kBackupName, kEligibleMin)) return PutBack::kRewritten;
    let_go_before_replacing(&r.copy->handle);  // else its name stays taken (Windows)
    // The host's file takes the stale copy's name in one step: a run killed
    // here leaves it there, which the next run joins (interrupted_run.h),
    // never a station with neither.
    const NameNow temp = look_at(r, kTempName);
    bool moved = false;
    if (temp.holder == Holder::kNothing) {
      moved = rename_to_free(r, StepVerdict::kGo, r.list_path, kTempName);
    } else if (temp.holder == Holder::kCopy && step_may_start(r, ReplaceStep::kRemoveOwnFile)) {
      moved = noted(r, rename_replacing(r.list_path, kTempName));
      step_done(r, ReplaceStep::kRemoveOwnFile);
    }
    if (!moved) break;
    // Whatever was under the list's name is the host's: the copy never had
    // it, and a file made since may have the removed copy's number.
    const NameNow aside = look_at(r, kTempName);
    if (aside.holder == Holder::kNothing || same_file(aside.identity, back.identity) ||
        !join_host_file(r, kTempName, aside.identity, kBackupName, back.identity)) {
      break;
    }
    joined = true;
  }
  r.outcome->stranded_name = kBackupName;
  return PutBack::kStranded;
}

// The two renames of a card without hard links: the list has no name
// between them.
ReplaceResult replace_by_renames(const Replacement& r) {
  if (!rename_to_free(r, enter(r, ReplaceStep::kRenameListToBackup), r.list_path, kBackupName)) {
    sync_directories(r);
    return ReplaceResult::kFailed;  // nothing moved
  }
  step_done(r, ReplaceStep::kRenameListToBackup);
  // The file moved must be the list as read, unchanged: the host may have
  // written it, or renamed another file over it, just before.
  const bool intact = step_may_start(r, ReplaceStep::kCheckBackup) &&
                      unchanged(look_at(r, kBackupName), r.list->seen);
  if (intact) step_done(r, ReplaceStep::kCheckBackup);
  bool copy_there = false;
  if (intact) {
    const StepVerdict answer = enter(r, ReplaceStep::kRenameCopyToList);
    copy_there = look_at(r, kTempName).holder == Holder::kCopy;
    if (copy_there && rename_to_free(r, answer, kTempName, r.list_path)) {
      step_done(r, ReplaceStep::kRenameCopyToList);
      sync_directories(r);
      return ReplaceResult::kReplaced;
    }
  }
  const PutBack back = put_back(r);
  if (back == PutBack::kStranded) {
    sync_directories(r);
    return ReplaceResult::kStranded;
  }
  // The host wrote meanwhile, or another file is under the copy's name.
  if (!intact || !copy_there || back != PutBack::kBack) return abandon_copy(r);
  sync_directories(r);
  return ReplaceResult::kFailed;
}

// After the copy's rename over the list, the list as read is "msgpick.ba0".
// What the host appended to it by name after the last look is carried to
// the end of the file that now has the list's name; a list it rewrote in
// place goes back over a copy nobody wrote to, and the pass starts over.
ReplaceResult carry_to_new_list(const Replacement& r) {
  const NameNow backup = look_at(r, kBackupName);
  if (backup.holder != Holder::kOld || unchanged(backup, r.list->seen)) {
    return ReplaceResult::kReplaced;
  }
  const NameNow at_list = look_at(r, r.list_path);
  if (only_appended(kBackupName, backup, r.list->seen)) {
    if (at_list.holder != Holder::kNothing) {
      carry_growth(r, kBackupName, r.list->seen, r.list_path, at_list.identity);
    }
    return ReplaceResult::kReplaced;
  }
  if (at_list.holder != Holder::kCopy || !unchanged(at_list, r.copy->seen) ||
      !step_may_start(r, ReplaceStep::kRenameBackToList) ||
      !noted(r, rename_replacing(kBackupName, r.list_path))) {
    return ReplaceResult::kReplaced;  // the host wrote to both: the copy keeps the name
  }
  step_done(r, ReplaceStep::kRenameBackToList);
  return ReplaceResult::kChanged;
}

// Where two names cannot be exchanged: the old backup goes first, the list
// takes the backup's name as a second name, and the copy takes the list's.
ReplaceResult replace_without_exchange(const Replacement& r) {
  // A list on another file system than the copy's can take neither name:
  // the old backup stays.
  if (r.list->seen.identity.device != r.copy->seen.identity.device) {
    r.outcome->reason = reason_in_words(cross_device_reason());
    sync_directories(r);
    return ReplaceResult::kFailed;
  }
  // An old backup that cannot be removed (a directory of that name) is never
  // replaced: the run stops with the removal's reason.
  const bool removing = step_may_start(r, ReplaceStep::kRemoveBackup);
  if (look_at(r, kBackupName).holder != Holder::kNothing &&
      !(removing && noted(r, delete_file(kBackupName))) &&
      look_at(r, kBackupName).holder != Holder::kNothing) {
    sync_directories(r);
    return ReplaceResult::kFailed;
  }
  if (removing) step_done(r, ReplaceStep::kRemoveBackup);
  LinkResult linked = LinkResult::kFailed;
  switch (verdict(r, ReplaceStep::kLinkBackup)) {
    case StepVerdict::kGo:
      linked = link_no_replace(r.list_path, kBackupName);
      noted(r, linked != LinkResult::kFailed);
      break;
    case StepVerdict::kFail:
      break;
    case StepVerdict::kRefused:
      linked = LinkResult::kRefused;
      break;
  }
  if (linked == LinkResult::kRefused) return replace_by_renames(r);
  if (linked == LinkResult::kFailed) {
    sync_directories(r);
    return ReplaceResult::kFailed;
  }
  step_done(r, ReplaceStep::kLinkBackup);
  // The list may have changed, or another file taken its name or the copy's,
  // meanwhile. The list's name is looked at last, just before the rename: a
  // file the host renames over the list after that is replaced by the copy.
  if (!step_may_start(r, ReplaceStep::kCheckBackup) ||
      !unchanged(look_at(r, kBackupName), r.list->seen) ||
      look_at(r, kTempName).holder != Holder::kCopy || !list_unchanged(r)) {
    remove_own_file(r, kBackupName, Holder::kOld);  // never a second name of the live list
    return abandon_copy(r);
  }
  let_go_before_replacing(&r.list->handle);
  let_go_before_replacing(&r.copy->handle);
  step_done(r, ReplaceStep::kCheckBackup);
  if (!step_may_start(r, ReplaceStep::kRenameOverList) ||
      !noted(r, rename_replacing(kTempName, r.list_path))) {
    remove_own_file(r, kBackupName, Holder::kOld);
    sync_directories(r);
    return ReplaceResult::kFailed;
  }
  step_done(r, ReplaceStep::kRenameOverList);
  const ReplaceResult result = carry_to_new_list(r);
  sync_directories(r);
  return result;
}

}  // namespace

bool times_may_hide_a_write(const FileIdentity& seen, FileTime opened_at) {
  const int64_t step = clock_step_of(seen);
  return nanoseconds_before(seen.modified_seconds, seen.modified_nanoseconds, opened_at) < step ||
         nanoseconds_before(seen.changed_seconds, seen.changed_nanoseconds, opened_at) < step;
}

StepVerdict step_verdict(const ReplaceHooks* hooks, ReplaceStep step) {
  if (hooks == nullptr || hooks->before == nullptr) return StepVerdict::kGo;
  return hooks->before(hooks->context, step);
}

void step_finished(const ReplaceHooks* hooks, ReplaceStep step) {
  if (hooks != nullptr && hooks->after != nullptr) hooks->after(hooks->context, step);
}

const char* replace_step_name(ReplaceStep step) {
  const size_t index = size_t(step);
  return index < size_t(ReplaceStep::kCount) ? kStepNames[index] : "?";
}

namespace {

// The replacement, as the table in replace_list.h gives it.
ReplaceResult replace(const Replacement& r) {
  const char* list_path = r.list_path;
  const FileSeen& copy = r.copy->seen;
  g_look_before_renaming = false;
  // The copy is on disk: is it still a copy of what the list holds, and is
  // "msgpick.tmp" still the copy?
  const ListNow list_now =
      step_may_start(r, ReplaceStep::kCheckList) ? check_list_as_read(r) : ListNow::kChanged;
  if (list_now == ListNow::kManyNames) {
    abandon_copy(r);
    return ReplaceResult::kManyNames;
  }
  if (list_now != ListNow::kAsRead) return abandon_copy(r);
  step_done(r, ReplaceStep::kCheckList);
  if (!step_may_start(r, ReplaceStep::kCheckCopy) || !unchanged(look_at(r, kTempName), copy)) {
    return abandon_copy(r);
  }
  step_done(r, ReplaceStep::kCheckCopy);

  ExchangeResult exchanged = ExchangeResult::kFailed;
  switch (verdict(r, ReplaceStep::kExchange)) {
    case StepVerdict::kGo:
      exchanged = exchange_names(kTempName, list_path);
      noted(r, exchanged != ExchangeResult::kFailed);
      break;
    case StepVerdict::kFail:
      break;
    case StepVerdict::kRefused:
      exchanged = ExchangeResult::kUnsupported;
      break;
  }
  if (exchanged == ExchangeResult::kUnsupported) return replace_without_exchange(r);
  if (exchanged == ExchangeResult::kFailed) {
    sync_directories(r);
    return ReplaceResult::kFailed;  // nothing moved; the backup as it was
  }
  step_done(r, ReplaceStep::kExchange);

  // The list's name must now hold the copy as written, and "msgpick.tmp" the
  // list as read: else the host wrote in that instant. No write by name can
  // reach the list as read any more, so its bytes, where its times may hide
  // a write, are read once more, and its names counted: a name the host gave
  // it just before the exchange puts it back, and the next pass refuses it.
  // Once the copy keeps the list's name with what the host wrote to it, the
  // run is done as soon as the list as it was before the copy took the name
  // is the backup.
  if (!step_may_start(r, ReplaceStep::kCheckExchanged) || !unchanged(look_at(r, list_path), copy) ||
      !unchanged(look_at(r, kTempName), r.list->seen) || !no_second_name(r) || !bytes_as_read(r)) {
    const Settled outcome = settle_names(r, Intent::kGoOn);
    if (outcome != Settled::kCopyHoldsName) return result_of_settling(r, outcome, Intent::kGoOn);
    return back_up_old_list(r, /*settled_first=*/true);
  }
  step_done(r, ReplaceStep::kCheckExchanged);
  return back_up_old_list(r, /*settled_first=*/false);
}

}  // namespace

ReplaceOutcome put_back_list(const char* list_path, const FileIdentity& backup,
                             const FileIdentity& copy, const ReplaceHooks* hooks) {
  HeldFile old_list{FileHandle{kNoFile}, FileSeen{backup, 0}, FileTime{}};
  HeldFile held_copy{FileHandle{kNoFile}, FileSeen{copy, 0}, FileTime{}};
  ReplaceOutcome outcome{ReplaceResult::kFailed, {}, kBackupName, 1};
  const Replacement r{list_path, &old_list, &held_copy, hooks, &outcome};
  g_look_before_renaming = false;
  switch (put_back(r)) {
    case PutBack::kBack:
    case PutBack::kJoined:
      remove_own_file(r, kTempName, Holder::kCopy);
      outcome.result = ReplaceResult::kReplaced;
      break;
    case PutBack::kRewritten:
      remove_own_file(r, kTempName, Holder::kCopy);
      outcome.result = ReplaceResult::kChanged;
      break;
    case PutBack::kStranded:
      outcome.result = ReplaceResult::kStranded;
      break;
  }
  sync_directories(r);
  return outcome;
}

ReplaceOutcome replace_list(const char* list_path, HeldFile* list, HeldFile* copy,
                            const ReplaceHooks* hooks) {
  ReplaceOutcome outcome{ReplaceResult::kFailed, {}, kTempName, 1};
  outcome.result = replace(Replacement{list_path, list, copy, hooks, &outcome});
  return outcome;
}
