#include "run/run_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msgpick_settings.h"
#include "platform/platform.h"
#include "rules/rules.h"
#include "run/interrupted_run.h"
#include "run/list_check.h"
#include "run/make_copy.h"
#include "run/mark_in_place.h"
#include "run/replace_list.h"
#include "run/tell_sysop.h"
#include "station/station.h"

namespace {

char g_banner[1024];

}  // namespace

void print_banner() {
  const int len = std::snprintf(g_banner, sizeof g_banner,
                                "\n"
                                "MSGPICK V%s %s\n"
                                "For TSTHOST PMS Systems V1.43 and later.\n"
                                "See supplied documentation for instructions.\n"
                                "Further info from - %s\n"
                                "[Web Page - %s]\n"
                                "[Internet - %s]\n"
                                "\n",
                                kVersion, kVersionDate, kPacketAddress, kWebAddress, kMailAddress);
  if (len <= 0) return;
  const size_t shown =
      static_cast<size_t>(len) < sizeof g_banner ? size_t(len) : sizeof g_banner - 1;
  write_standard_output(g_banner, shown);  // nobody to tell if the console is gone
}

namespace {

// A list that got a second name during the run (`names` in all): refused
// as one that had it at the start.
int fail_many_names(uint64_t names, const char* rule_path, const char* list_path) {
  const ListCheck now{ListRefusal::kManyNames, names, {}, false, false};
  return fail_and_tell(kExitFailed, refusal_notice_name(now, list_path),
                       refusal_line(now, rule_path, list_path));
}

// A run in a directory with none of the station's files, on a list in
// another directory, is most likely a run in the wrong directory: the reject
// list is not used, and the backup is made there. Typed by hand, it is a
// warning; run by a schedule, which nobody watches, it is refused: true.
bool refuse_a_far_station(const char* list_path) {
  static const char* const kStationFiles[] = {kRejectName, kConfigName, kHostInputName};
  for (const char* name : kStationFiles) {
    FileIdentity there{};
    if (identify_path(name, &there)) return false;
  }
  if (lies_in_working_directory(list_path) != EntryCheck::kOther) return false;
  char here[4096];
  if (!current_directory(here, sizeof here)) std::snprintf(here, sizeof here, ".");
  if (run_by_schedule()) {
    refuse_and_tell(kExitFailed, list_path,
                    say("%s holds no %s, %s or %s, and %s lies in another directory; it is left "
                        "as it was; run msgpick in the station directory",
                        here, kRejectName, kConfigName, kHostInputName, list_path));
    return true;
  }
  warn_standard_error(
      say("warning: %s holds no %s, %s or %s, and %s lies in another directory; run msgpick in "
          "the station directory",
          here, kRejectName, kConfigName, kHostInputName, list_path)
          .text);
  return false;
}

}  // namespace

bool run_may_start(const char* rule_path, const char* list_path, unsigned lock_wait_ms,
                   int* status) {
  LineShapes rule_lines{};
  const LoadObserver shape_counter = line_shape_counter(&rule_lines);
  if (load_rules(rule_path, &shape_counter) == LoadResult::kCannotOpen) {
    *status =
        fail_and_tell(kExitDone, rule_path,
                      say("cannot open %s: %s", shown_path(rule_path), last_failure_reason()));
    return false;
  }
  // A run that is not what its author meant (the arguments swapped, a rule
  // file of no rule), or that could only fail, is refused before anything
  // is created.
  const ListCheck check = check_run(rule_path, rule_lines, list_path);
  if (check.refusal != ListRefusal::kNone) {
    *status = refuse_run(check, rule_path, list_path);
    return false;
  }
  if (refuse_a_far_station(list_path)) {
    *status = kExitFailed;
    return false;
  }
  // One run at a time in a station directory: a second one would remove this
  // one's copy, or replace the backup it has just made. Only a file system
  // that has no locks lets the run go on without one.
  switch (lock_working_directory(kLockName, lock_wait_ms)) {
    case LockResult::kLocked:
    case LockResult::kUnsupported:
      break;
    case LockResult::kHeld: {
      const char* holder = lock_holder();
      *status = fail_and_tell(kExitFailed, kTempName,
                              *holder != '\0'
                                  ? say("another run holds the station directory: %s is locked "
                                        "by %s; %s is left as it was",
                                        kLockName, holder, list_path)
                                  : say("another run holds the station directory; %s is left "
                                        "as it was",
                                        list_path));
      return false;
    }
    case LockResult::kFailed:
      *status =
          fail_and_tell(kExitFailed, kTempName,
                        say("cannot lock the station directory by %s: %s; %s is left as it was",
                            kLockName, last_failure_reason(), list_path));
      return false;
  }
  return true;
}

int run_msgpick(int argc, char** argv, unsigned lock_wait_ms, const ReplaceHooks* hooks) {
  if (argc != 3) {
    print_banner();
    return kExitDone;
  }
  const char* rule_path = argv[1];
  const char* list_path = argv[2];
  int status = kExitDone;
  if (!run_may_start(rule_path, list_path, lock_wait_ms, &status)) return status;
  // What a run killed during its replacement left is settled first: the
  // list put back where it has no name, the list as that run read it kept.
  const InterruptedOutcome interrupted = settle_interrupted_run(list_path, hooks);
  if (interrupted.result == Interrupted::kPutBack) {
    warn_standard_error(
        say("warning: %s was put back from %s, with what the host wrote since, after a run "
            "that was stopped before it could put the new list in its place",
            list_path, kBackupName)
            .text);
  } else if (interrupted.result == Interrupted::kBackupKept) {
    warn_standard_error(say("warning: %s, the list as a run that was stopped read it, is now %s",
                            kTempName, kBackupName)
                            .text);
  }
  if (interrupted.result == Interrupted::kStranded) {
    return fail_and_tell(
        kExitFailed, kBackupName,
        say("cannot put %s back after an interrupted run: %s; the list as it was is %s: with the "
            "host stopped, append what %s holds to it, if anything, and rename it to %s",
            list_path, interrupted.reason.words, kBackupName, list_path, list_path));
  }
  // A list whose line ends are all CR LF is marked where it stands; one
  // that needs mending, or cannot be written, is copied.
  bool in_place = step_verdict(hooks, ReplaceStep::kMarkInPlace) == StepVerdict::kGo;
  for (int pass = 0; pass < kPassesMax; ++pass) {
    HeldFile list{};
    HeldFile copy{};
    const bool keep_backup = in_place && marking_was_stopped();
    const CopyOutcome made = make_copy(list_path, &list, &copy, in_place ? mark_log() : nullptr);
    const char* reason = made.reason.words;
    switch (made.result) {
      case CopyResult::kDone:
        break;
      case CopyResult::kCannotOpen:
        return fail_and_tell(kExitDone, list_path,
                             say("cannot open %s: %s", shown_path(list_path), reason));
      case CopyResult::kListIsTemp: {
        const ListCheck own{ListRefusal::kTempFile, 0, {}, false, false};
        return refuse_and_tell(kExitFailed, refusal_notice_name(own, list_path),
                               refusal_line(own, rule_path, list_path));
      }
      case CopyResult::kCheckFailed:
        return fail_and_tell(kExitFailed, list_path,
                             say("cannot tell whether %s is %s: %s; it is left as it was",
                                 list_path, kTempName, reason));
      case CopyResult::kReadFailed:
        return fail_and_tell(kExitFailed, list_path,
                             say("cannot read %s: %s; it is left as it was", list_path, reason));
      case CopyResult::kRejectFailed:
        return fail_and_tell(
            kExitFailed, kRejectName,
            say("cannot read %s: %s; %s is left as it was", kRejectName, reason, list_path));
      case CopyResult::kTempFailed:
        return fail_and_tell(
            kExitFailed, kTempName,
            say("cannot make %s: %s; %s is left as it was", kTempName, reason, list_path));
      case CopyResult::kOwnerFailed:
        return fail_and_tell(
            kExitFailed, list_path,
            say("cannot give the new list the owner of %s: %s; it is left as it was", list_path,
                reason));
      case CopyResult::kNeedsCopy:
        in_place = false;
        --pass;  // the same pass, copied
        continue;
    }
    if (in_place) {
      const MarkOutcome marked =
          mark_in_place(list_path, &list, &copy, *mark_log(), keep_backup, hooks);
      close_file(list.handle);
      close_file(copy.handle);
      const char* why = marked.reason.words;
      switch (marked.result) {
        case MarkResult::kMarked:
          return kExitDone;
        case MarkResult::kCopyInstead:
          in_place = false;
          --pass;
          continue;
        case MarkResult::kChanged:
          continue;  // a new pass over the list as the host left it
        case MarkResult::kManyNames:
          return fail_many_names(marked.list_names, rule_path, list_path);
        case MarkResult::kBackupFailed:
          return fail_and_tell(kExitFailed, kBackupName,
                               say("cannot make %s the list as it was: %s; %s is left as it was",
                                   kBackupName, why, list_path));
        case MarkResult::kMarkFailed:
          return fail_and_tell(
              kExitFailed, list_path,
              marked.marks_left
                  ? say("cannot write the marks to %s: %s; some of them may be left in "
                        "it, and %s is the list as it was",
                        list_path, why, kBackupName)
                  : say("cannot write the marks to %s: %s; the marks written are taken "
                        "back, and %s is the list as it was",
                        list_path, why, kBackupName));
      }
    }
    const ReplaceOutcome replaced = replace_list(list_path, &list, &copy, hooks);
    close_file(list.handle);
    close_file(copy.handle);
    const char* why = replaced.reason.words;
    switch (replaced.result) {
      case ReplaceResult::kReplaced:
        return kExitDone;
      case ReplaceResult::kFailed:
        tell_standard_error(
            say("cannot put the new list in the place of %s: %s; it is left as it was", list_path,
                why)
                .text);
        return kExitFailed;
      case ReplaceResult::kManyNames:
        return fail_many_names(replaced.list_names, rule_path, list_path);
      case ReplaceResult::kBackupFailed:
        return fail_and_tell(
            kExitFailed, kTempName,
            say("cannot make %s the list as it was: %s; %s is the new list, with what the "
                "host wrote to it, and the list as it was is %s",
                kBackupName, why, list_path, kTempName));
      case ReplaceResult::kStranded:
        // Where the list as it was now stands; after the exchange, the
        // list's name holds this run's copy.
        if (std::strcmp(replaced.stranded_name, kTempName) == 0) {
          return fail_and_tell(
              kExitFailed, replaced.stranded_name,
              say("cannot put %s back: %s; %s is the new list, with any line the host "
                  "wrote to it since, and the list as it was is %s",
                  list_path, why, list_path, kTempName));
        }
        return fail_and_tell(kExitFailed, replaced.stranded_name,
                             say("cannot put %s back: %s; the list as it was is %s", list_path, why,
                                 replaced.stranded_name));
      case ReplaceResult::kChanged:
        break;  // the copy is gone: start over on the list as the host left it
    }
  }
  return fail_and_tell(kExitFailed, list_path,
                       say("%s changed during three passes; it is left as it was", list_path));
}
