#include "run/run_control.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "msgpick_settings.h"
#include "platform/platform.h"
#include "rules/rules.h"
#include "run/interrupted_run.h"
#include "run/list_check.h"
#include "run/make_copy.h"
#include "run/mark_in_place.h"
#include "run/mark_limit.h"
#include "run/outcome_words.h"
#include "run/replace_list.h"
#include "run/tell_sysop.h"
#include "station/station.h"
#include "station/station_spelling.h"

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

// The rule table filled from `rule_path`, its lines' shapes counted for
// check_run. False, with the failure told, when the rule file cannot be
// opened.
bool load_the_rules(const char* rule_path, LineShapes* rule_lines, int* status) {
  const LoadObserver shape_counter = line_shape_counter(rule_lines);
  const LoadOutcome loaded = load_rules(rule_path, &shape_counter);
  if (loaded.result != LoadResult::kCannotOpen) return true;
  *status = tell_rules_not_opened(rule_path, loaded.reason.words);
  return false;
}

// A run that is not what its author meant (the arguments swapped, a rule
// file of no rule), or that could only fail, is refused before anything is
// created: false, with the refusal told.
bool check_the_run(const char* rule_path, const LineShapes& rule_lines, const char* list_path,
                   int* status) {
  const ListCheck check = check_run(rule_path, rule_lines, list_path);
  if (check.refusal == ListRefusal::kNone) return true;
  *status = refuse_run(check, rule_path, list_path);
  return false;
}

// A run in a directory with none of the station's files, on a list in
// another directory, is most likely a run in the wrong directory: the reject
// list is not used, and the backup is made there. Typed by hand, it is a
// warning; run by a schedule, which nobody watches, it is refused: false.
bool look_for_the_station(const char* list_path, int* status) {
  // Spelt in any case, as the run's look found them.
  if (std::any_of(std::begin(kStationFiles), std::end(kStationFiles), [](StationFile file) {
        return station_spelling(file).spelling != Spelling::kMissing;
      })) {
    return true;
  }
  if (lies_in_working_directory(list_path) != EntryCheck::kOther) return true;
  char here[4096];
  if (!current_directory(here, sizeof here)) std::snprintf(here, sizeof here, ".");
  const bool refused = run_by_schedule();
  *status = tell_far_station(here, list_path, refused);
  return !refused;
}

// One run at a time in a station directory: a second one would remove this
// one's copy, or replace the backup it has just made. Only a file system
// that has no locks lets the run go on without one.
bool lock_the_station_directory(const char* list_path, unsigned lock_wait_ms, int* status) {
  const LockOutcome locked = lock_working_directory(kLockName, lock_wait_ms);
  if (locked.result == LockResult::kLocked || locked.result == LockResult::kUnsupported) {
    return true;
  }
  *status = tell_lock_not_taken(locked.result, list_path, locked.reason.words);
  return false;
}

// What a run killed during its replacement left is settled first: the list
// put back where it has no name, the list as that run read it kept. False,
// with the failure told, when the list could not be put back.
bool settle_a_killed_run(const char* list_path, const ReplaceHooks* hooks, int* status) {
  const InterruptedOutcome settled = settle_interrupted_run(list_path, hooks);
  const int told = tell_settled_run(settled, list_path);
  if (settled.result != Interrupted::kStranded) return true;
  *status = told;
  return false;
}

// How one pass over the list ended.
enum class PassEnd {
  kRunOver,      // the run ends: marked, replaced, or failed and told
  kCopyInstead,  // the list takes no marks in place: the same pass, on a copy
  kListChanged,  // the host changed the list: a new pass over the list as it left it
};

// The marks written where the list stands, after its backup.
PassEnd write_the_marks(const char* rule_path, const char* list_path, HeldFile* list,
                        HeldFile* copy, bool keep_backup, const ReplaceHooks* hooks, int* status) {
  const MarkOutcome marked = mark_in_place(list_path, list, copy, *mark_log(), keep_backup, hooks);
  close_file(list->handle);
  close_file(copy->handle);
  switch (marked.result) {
    case MarkResult::kMarked:
      *status = kExitDone;
      return PassEnd::kRunOver;
    case MarkResult::kCopyInstead:
      return PassEnd::kCopyInstead;
    case MarkResult::kChanged:
      return PassEnd::kListChanged;
    case MarkResult::kManyNames:
    case MarkResult::kBackupFailed:
    case MarkResult::kMarkFailed:
      break;
  }
  *status = tell_marks_not_written(marked, rule_path, list_path);
  return PassEnd::kRunOver;
}

// The list replaced by the copy, with its one backup.
PassEnd replace_by_the_copy(const char* rule_path, const char* list_path, HeldFile* list,
                            HeldFile* copy, const ReplaceHooks* hooks, int* status) {
  const ReplaceOutcome replaced = replace_list(list_path, list, copy, hooks);
  close_file(list->handle);
  close_file(copy->handle);
  switch (replaced.result) {
    case ReplaceResult::kReplaced:
      *status = kExitDone;
      return PassEnd::kRunOver;
    case ReplaceResult::kChanged:
      return PassEnd::kListChanged;  // the copy is gone
    case ReplaceResult::kFailed:
    case ReplaceResult::kManyNames:
    case ReplaceResult::kBackupFailed:
    case ReplaceResult::kStranded:
      break;
  }
  *status = tell_list_not_replaced(replaced, rule_path, list_path);
  return PassEnd::kRunOver;
}

// The sign a run stopped while marking left ("msgpick.tmp" as a second name
// of "msgpick.ba0", its backup), whose name the copy of a refused pass took,
// given back to that backup, `backup` as it was then: the next run still
// keeps it, and so the list as the stopped run read it.
void give_back_sign(const FileIdentity& backup) {
  FileIdentity now{};
  if (!identify_path(kBackupName, &now) || !same_file(now, backup)) return;
  if (link_no_replace(kBackupName, kTempName) == LinkResult::kLinked) sync_directory_of(kTempName);
}

// One pass: the list read into msgpick.tmp (as it stands, with the marks
// logged, `in_place`; or filtered), then the marks written in place or the
// list replaced by the copy. A pass that would mark more than `limit` lets
// it is refused there, before the list or its backup is changed.
PassEnd make_a_pass(const char* rule_path, const char* list_path, bool in_place,
                    const MarkLimit& limit, const ReplaceHooks* hooks, int* status) {
  HeldFile list{};
  HeldFile copy{};
  const bool keep_backup = in_place && marking_was_stopped();
  FileIdentity signed_backup{};
  const bool signed_known = keep_backup && identify_path(kBackupName, &signed_backup);
  const CopyOutcome made =
      make_copy(list_path, &list, &copy, in_place ? mark_log() : nullptr, &limit);
  if (made.result == CopyResult::kNeedsCopy) return PassEnd::kCopyInstead;
  // A pass that ends here changed neither the list nor its backup: the sign
  // goes back, whatever stopped it.
  if (made.result != CopyResult::kDone && signed_known) give_back_sign(signed_backup);
  if (made.result == CopyResult::kAboveLimit) {
    *status = refuse_and_tell(kExitFailed, list_path,
                              above_limit_line(limit, made.count.marked, made.count.eligible,
                                               made.most, rule_path, list_path));
    return PassEnd::kRunOver;
  }
  if (made.result != CopyResult::kDone) {
    *status = tell_copy_not_made(made, rule_path, list_path);
    return PassEnd::kRunOver;
  }
  if (in_place) {
    return write_the_marks(rule_path, list_path, &list, &copy, keep_backup, hooks, status);
  }
  return replace_by_the_copy(rule_path, list_path, &list, &copy, hooks, status);
}

// The list marked, in passes: a list whose line ends are all CR LF is marked
// where it stands; one that needs mending, or cannot be written, is copied.
// A list the host changed during a pass is read again, up to kPassesMax
// passes.
int mark_the_list(const char* rule_path, const char* list_path, const MarkLimit& limit,
                  const ReplaceHooks* hooks) {
  bool in_place = step_verdict(hooks, ReplaceStep::kMarkInPlace) == StepVerdict::kGo;
  int passes = 0;
  while (passes < kPassesMax) {
    int status = kExitDone;
    switch (make_a_pass(rule_path, list_path, in_place, limit, hooks, &status)) {
      case PassEnd::kRunOver:
        return status;
      case PassEnd::kCopyInstead:
        in_place = false;
        break;
      case PassEnd::kListChanged:
        ++passes;
        break;
    }
  }
  return tell_list_kept_changing(list_path);
}

// A station file saved by an editor that added ".txt" to its name: a
// warning, and the run goes on (true).
bool warn_of_editor_copies() {
  for (const StationFile file : kStationFiles) {
    Message words{};
    bool without_file = false;
    if (!describe_editor_copy(file, words.text, sizeof words.text, &without_file)) continue;
    warn_standard_error(say("warning: %s", words.text).text);
  }
  return true;
}

}  // namespace

bool run_may_start(const char* rule_path, const char* list_path, unsigned lock_wait_ms,
                   int* status) {
  LineShapes rule_lines{};
  return load_the_rules(rule_path, &rule_lines, status) &&
         check_the_run(rule_path, rule_lines, list_path, status) &&
         look_for_the_station(list_path, status) && warn_of_editor_copies() &&
         lock_the_station_directory(list_path, lock_wait_ms, status);
}

int run_msgpick(int argc, char** argv, unsigned lock_wait_ms, const ReplaceHooks* hooks) {
  if (argc != 3) {
    print_banner();
    return kExitDone;
  }
  const char* rule_path = argv[1];
  const char* list_path = argv[2];
  // A schedule's limit that is no limit is refused before anything else:
  // the night it was meant to guard is not run unguarded.
  const MarkLimit limit = read_mark_limit();
  if (limit.setting == LimitSetting::kInvalid) {
    return refuse_and_tell(kExitFailed, list_path,
                           say("%s; %s is left as it was; set it to a percentage of the eligible "
                               "lines, such as 50, or leave it unset for no limit",
                               invalid_limit_words(limit).text, list_path));
  }
  int status = kExitDone;
  if (!run_may_start(rule_path, list_path, lock_wait_ms, &status)) return status;
  if (!settle_a_killed_run(list_path, hooks, &status)) return status;
  return mark_the_list(rule_path, list_path, limit, hooks);
}
