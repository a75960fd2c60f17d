// The copy: the list opened by its name, "msgpick.tmp" made afresh beside
// it, the pass (filter_lines) run from the one into the other, and both
// files held open for the replacement. The copy gets the list's owner and
// mode and is on stable storage before it is handed on.
#ifndef MSGPICK_RUN_MAKE_COPY_H_
#define MSGPICK_RUN_MAKE_COPY_H_

#include <cstdint>

#include "filter/list_filter.h"
#include "platform/platform.h"
#include "run/mark_limit.h"

// A file as the pass left it: which file, its size and times then, and the
// sum of every byte the pass read from it or wrote to it.
struct FileSeen {
  FileIdentity identity;
  uint64_t sum;
};

// A file the run holds open from the pass to the end of the replacement, so
// that its file number cannot pass to another file meanwhile: the list, as
// it was when it was opened and read, or the copy, as it was written (held
// open for reading since it was made).
struct HeldFile {
  FileHandle handle;
  FileSeen seen;
  FileTime opened_at;  // the file clock just before the list was opened (the copy: unused)
};

enum class CopyResult {
  kDone,          // "msgpick.tmp" is complete, on stable storage and closed for writing
  kCannotOpen,    // the list cannot be opened, is not a regular file, or is a symbolic link
  kListIsTemp,    // the list is the working directory's "msgpick.tmp" itself: nothing made
  kCheckFailed,   // whether the list is "msgpick.tmp" itself could not be told
  kReadFailed,    // reading the list failed part-way
  kRejectFailed,  // the reject list is there but could not be read
  kTempFailed,    // "msgpick.tmp" could not be made, written, synced or closed
  kOwnerFailed,   // the copy could not be given the list's owner, who is another user
  kNeedsCopy,     // (marks kept apart) the list needs mending, or has too many lines to
                  // mark where it stands: nothing made; the copy must be made instead
  kAboveLimit,    // the pass would mark more than the limit lets it: nothing made
};

// What make_copy answers, and the system's words for the call that failed
// (empty for kDone and kListIsTemp). For kAboveLimit, what the pass decided
// and the rules that selected most.
struct CopyOutcome {
  CopyResult result;
  FailureReason reason;
  PassCount count{};
  MostSelecting most{};
};

// Filters the list into "msgpick.tmp", which gets the list's owner and mode.
// Where `marks` is given, the pass leaves every line as it was read
// (filter_in_place): "msgpick.tmp" then holds the list's bytes exactly as
// the pass read them, with the list's modification time too, and the marks
// are noted in `marks`; a list that cannot be kept byte for byte answers
// kNeedsCopy.
// Unless the answer is kDone, the list is untouched and no "msgpick.tmp" of
// this run is left. A list that is the working directory's "msgpick.tmp"
// itself is never emptied: kListIsTemp, with nothing created. A list named
// through a final symbolic link counts as one that cannot be opened. On kDone
// the list and the copy stay open in `list` and `copy` if they are given (the
// caller closes them), and are closed otherwise. Where `limit` sets one, a
// pass that would mark more answers kAboveLimit, before the copy is synced:
// it is removed, and the list is left as it was.
CopyOutcome make_copy(const char* list_path, HeldFile* list = nullptr, HeldFile* copy = nullptr,
                      MarkLog* marks = nullptr, const MarkLimit* limit = nullptr);

// Reads on from where `file` stands the bytes msgpick saw in it (as many
// as `seen` counts): true when they are all there and still those bytes,
// by their sum.
bool reads_seen_bytes(FileHandle file, const FileSeen& seen);

// Reads `file` again from its start: true when its first bytes are still the
// ones msgpick saw in it, by their sum.
bool reads_again_as_seen(FileHandle file, const FileSeen& seen);

#endif  // MSGPICK_RUN_MAKE_COPY_H_
