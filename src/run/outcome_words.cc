/*
 * Turns the result of each stage of a run into one sentence for the sysop and one exit status. A
 * caller hands over the stage's outcome; the function picks the case, builds the words with say(),
 * and passes them on with a status and the name the notice goes by. Warnings go to standard error
 * alone and answer kExitDone. Results that are no failure break out of their switch silently and
 * reach the return after it. No state is kept between calls.
 */
#include "run/outcome_words.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "rules/reject_list.h"
#include "run/list_check.h"
#include "run/run_control.h"
#include "run/tell_sysop.h"
#include "station/station.h"

namespace {

// A list that got a second name during the run (`names` in all): refused
// as one that had it at the start.
int fail_many_names(uint64_t names, const char* rule_path, const char* list_path) {
  // Marking in place and replacing the list can both find this out, each with the count in its own
  // outcome. Building a ListCheck from that count lets refusal_line() word it as the check does.
  const ListCheck now{ListRefusal::kManyNames, names, {}, false, false};
  return fail_and_tell(kExitFailed, refusal_notice_name(now, list_path),
                       refusal_line(now, rule_path, list_path));
}

}  // namespace

// Answers kExitDone, as an unopened list does in tell_copy_not_made; a list that opens but cannot
// be read gets kExitFailed.
int tell_rules_not_opened(const char* rule_path, const char* reason) {
  return fail_and_tell(kExitDone, rule_path,
                       say("cannot open %s: %s", shown_path(rule_path), reason));
}

int tell_far_station(const char* here, const char* list_path, bool refused) {
  if (refused) {
    return refuse_and_tell(kExitFailed, list_path,
                           say("%s holds no %s, %s or %s, and %s lies in another directory; it is "
                               "left as it was; run msgpick in the station directory",
                               here, kRejectName, kConfigName, kHostInputName, list_path));
  }
  // Unlike the refusal, these words do not say that the list is left as it was: a warning cannot
  // promise that.
  warn_standard_error(
      say("warning: %s holds no %s, %s or %s, and %s lies in another directory; run msgpick in "
          "the station directory",
          here, kRejectName, kConfigName, kHostInputName, list_path)
          .text);
  return kExitDone;
}

// Call it only when the lock was not taken: every result but kHeld is worded as a failure to lock.
int tell_lock_not_taken(LockResult result, const char* list_path, const char* reason) {
  if (result == LockResult::kHeld) {
    // The first character is read at once, so this must be a string, empty where the holder is not
    // known; the shorter sentence is then used.
    const char* holder = lock_holder();
    return fail_and_tell(
        kExitFailed, kTempName,
        *holder != '\0'
            ? say("another run holds the station directory: %s is locked by "
                  "%s; %s is left as it was",
                  kLockName, holder, list_path)
            : say("another run holds the station directory; %s is left as it was", list_path));
  }
  return fail_and_tell(kExitFailed, kTempName,
                       say("cannot lock the station directory by %s: %s; %s is left as it was",
                           kLockName, reason, list_path));
}

int tell_settled_run(const InterruptedOutcome& settled, const char* list_path) {
  switch (settled.result) {
    case Interrupted::kNone:
      break;
    // A run killed between the two renames leaves the list only under the backup's name, and the
    // settling has undone that.
    case Interrupted::kPutBack:
      warn_standard_error(
          say("warning: %s was put back from %s, with what the host wrote since, after a run "
              "that was stopped before it could put the new list in its place",
              list_path, kBackupName)
              .text);
      break;
    // A kill between kExchange and kRenameOverBackup leaves this: the list's name already holds
    // the new list, so only the old one had to move, from kTempName to kBackupName.
    case Interrupted::kBackupKept:
      warn_standard_error(say("warning: %s, the list as a run that was stopped read it, is now %s",
                              kTempName, kBackupName)
                              .text);
      break;
    case Interrupted::kStranded:
      // The order of the advice matters: renaming first could replace the lines the host has
      // written under the list's name since.
      return fail_and_tell(
          kExitFailed, kBackupName,
          say("cannot put %s back after an interrupted run: %s; the list as it was is %s: with "
              "the host stopped, append what %s holds to it, if anything, and rename it to %s",
              list_path, settled.reason.words, kBackupName, list_path, list_path));
  }
  return kExitDone;
}

// Ends in kExitFailed where the other switches here end in kExitDone, so a result that is no
// failure, passed by mistake, does not read as a finished run.
int tell_copy_not_made(const CopyOutcome& made, const char* rule_path, const char* list_path) {
  const char* reason = made.reason.words;
  switch (made.result) {
    case CopyResult::kDone:
    case CopyResult::kNeedsCopy:
    case CopyResult::kAboveLimit:  // told by the pass, which knows the limit
      break;
    case CopyResult::kCannotOpen:
      return fail_and_tell(kExitDone, list_path,
                           say("cannot open %s: %s", shown_path(list_path), reason));
    // The braces are needed: without them the later case labels would jump over the initialization
    // of `own`, which C++ does not allow.
    case CopyResult::kListIsTemp: {
      const ListCheck own{ListRefusal::kTempFile, 0, {}, false, false};
      return refuse_and_tell(kExitFailed, refusal_notice_name(own, list_path),
                             refusal_line(own, rule_path, list_path));
    }
    // Not knowing is treated as a failure, because the copy is written under kTempName and would
    // overwrite the list if they were one file.
    case CopyResult::kCheckFailed:
      return fail_and_tell(kExitFailed, list_path,
                           say("cannot tell whether %s is %s: %s; it is left as it was", list_path,
                               kTempName, reason));
    case CopyResult::kReadFailed:
      return fail_and_tell(kExitFailed, list_path,
                           say("cannot read %s: %s; it is left as it was", list_path, reason));
    // The notice goes by the reject list's name, since that is the file to mend; the words still
    // say what became of the list.
    case CopyResult::kRejectFailed:
      // Saved as UTF-16 too: its exceptions are unknown (the reason says so).
      return fail_and_tell(
          kExitFailed, reject_list_name(),
          say("cannot read %s: %s; %s is left as it was", reject_list_name(), reason, list_path));
    case CopyResult::kTempFailed:
      return fail_and_tell(
          kExitFailed, kTempName,
          say("cannot make %s: %s; %s is left as it was", kTempName, reason, list_path));
    case CopyResult::kOwnerFailed:
      return fail_and_tell(kExitFailed, list_path,
                           say("cannot give the new list the owner of %s: %s; it is left as it was",
                               list_path, reason));
  }
  // Not a copy that failed: the caller ends no run with it.
  return kExitFailed;
}

int tell_marks_not_written(const MarkOutcome& marked, const char* rule_path,
                           const char* list_path) {
  const char* why = marked.reason.words;
  switch (marked.result) {
    // With kCopyInstead or kChanged the run has not failed, so nothing is told.
    case MarkResult::kMarked:
    case MarkResult::kCopyInstead:
    case MarkResult::kChanged:
      break;
    case MarkResult::kManyNames:
      return fail_many_names(marked.list_names, rule_path, list_path);
    case MarkResult::kBackupFailed:
      return fail_and_tell(kExitFailed, kBackupName,
                           say("cannot make %s the list as it was: %s; %s is left as it was",
                               kBackupName, why, list_path));
    // `marks_left` decides what the sysop must do: when true, the list may hold part of the marks
    // and only the backup is sure to be the list as it was; when false, the marks were taken back.
    case MarkResult::kMarkFailed:
      return fail_and_tell(kExitFailed, list_path,
                           marked.marks_left
                               ? say("cannot write the marks to %s: %s; some of them may be left "
                                     "in it, and %s is the list as it was",
                                     list_path, why, kBackupName)
                               : say("cannot write the marks to %s: %s; the marks written are "
                                     "taken back, and %s is the list as it was",
                                     list_path, why, kBackupName));
  }
  return kExitDone;
}

int tell_list_not_replaced(const ReplaceOutcome& replaced, const char* rule_path,
                           const char* list_path) {
  const char* why = replaced.reason.words;
  switch (replaced.result) {
    case ReplaceResult::kReplaced:
    case ReplaceResult::kChanged:
      break;
    // Nothing was moved, so no notice name is given and the status is returned by hand.
    case ReplaceResult::kFailed:
      tell_standard_error(
          say("cannot put the new list in the place of %s: %s; it is left as it was", list_path,
              why)
              .text);
      return kExitFailed;
    case ReplaceResult::kManyNames:
      return fail_many_names(replaced.list_names, rule_path, list_path);
    // The copy already has the list's name, so "left as it was" would be untrue here; the notice
    // goes by kTempName, where the old list stands.
    case ReplaceResult::kBackupFailed:
      return fail_and_tell(
          kExitFailed, kTempName,
          say("cannot make %s the list as it was: %s; %s is the new list, with what the "
              "host wrote to it, and the list as it was is %s",
              kBackupName, why, list_path, kTempName));
    case ReplaceResult::kStranded:
      // Where the list as it was stands; after the exchange, the list's
      // name holds this run's copy.
      if (std::strcmp(replaced.stranded_name, kTempName) == 0) {
        // After an exchange the list's name is not empty but holds the new list, so the sentence
        // says which file is which.
        return fail_and_tell(
            kExitFailed, replaced.stranded_name,
            say("cannot put %s back: %s; %s is the new list, with any line the host "
                "wrote to it since, and the list as it was is %s",
                list_path, why, list_path, kTempName));
      }
      // Reached with kBackupName, after the two renames: the list's name may then be free or hold
      // a file of the host's, so the words claim nothing about it.
      return fail_and_tell(kExitFailed, replaced.stranded_name,
                           say("cannot put %s back: %s; the list as it was is %s", list_path, why,
                               replaced.stranded_name));
  }
  return kExitDone;
}

// kPassesMaxInWords is the limit spelled out as text and must be changed together with kPassesMax.
int tell_list_kept_changing(const char* list_path) {
  return fail_and_tell(
      kExitFailed, list_path,
      say("%s changed during %s passes; it is left as it was", list_path, kPassesMaxInWords));
}
