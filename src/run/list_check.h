// Whether the file given as the list may be filtered and replaced at all: the
// one decision, before anything is created, that msgpick makes and
// msgpick-explain reports. An operator's likely mistakes (the two arguments
// swapped, a station file given as the list, a list the host knows by a
// second name) are refused here, so that they never cost the list, the
// backup or the host's files.
#ifndef MSGPICK_RUN_LIST_CHECK_H_
#define MSGPICK_RUN_LIST_CHECK_H_

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "rules/reject_list.h"
#include "rules/rules.h"
#include "station/station_spelling.h"

enum class ListRefusal {
  kNone,        // an ordinary list (or nothing by that name: the pass says so)
  kUnknown,     // whether it is one of msgpick's own files could not be told
  kTempFile,    // the working directory's "msgpick.tmp"
  kBackupFile,  // the working directory's "msgpick.ba0"
  kRuleFile,    // the rule file itself
  kRejectList,  // the working directory's "msgpick.rej"
  kHostConfig,  // the working directory's "tsthost.cfg"
  kHostInput,   // the working directory's "tsthost.in"
  kLockFile,    // the working directory's "msgpick.lck"
  kManyNames,   // the list has another name besides msgpick's own
  // Decided by check_run only:
  kCannotOpen,       // the list is there but cannot be opened (`reason`): as the pass answers
  kSwapped,          // the rule file reads as a message list, or the list as a rule file
  kNoRule,           // the rule file has lines, and none of them is a rule
  kForeignOwner,     // the list belongs to a user the new list could not be given
  kOtherFileSystem,  // the list lies on another file system than the working directory
  // The station's files (station_spelling.h):
  kAmbiguousName,  // a station file is missing, and two or more names spelt otherwise only
                   // in case stand there (MSGPICK.REJ and Msgpick.rej): which is meant is unknown
  kRulesNotText,   // the rule file reads as UTF-16: it holds no rule
};

// A rule file or reject list saved as UTF-16, as both programs say it.
constexpr const char* kUtf16Reason = "saved as UTF-16; save it as plain text";

struct ListCheck {
  ListRefusal refusal;
  uint64_t names;        // for kManyNames: how many the list has
  FailureReason reason;  // for kUnknown and kCannotOpen: the system's words
  bool rules_as_list;    // for kSwapped: the rule file is the one that reads as a list
  bool by_link;          // for a station file: its name is another name, or a link, of the list
};

// The shape of a file's lines, counted as they are read: what tells a rule
// file from a message list. A real rule file has short lines; a real list
// has its TO, @BBS, FROM and subject in fixed columns, with blanks before
// them at columns 18, 25, 32 and 46, and a TO at column 19 and a FROM at
// column 33 (a message with no subject ends before column 46).
struct LineShapes {
  size_t lines;       // neither comments ("#" first) nor blank
  size_t in_columns;  // of those, the lines that stand in the list's columns
  size_t rule_like;   // of the others, those short of the subject that split as a rule
};

// Counts one line (its first piece, as read) of a rule file or a list.
void count_line_shape(const char* line, size_t len, LineShapes* shapes);

// An observer for load_rules that counts the shape of every line it reads.
LoadObserver line_shape_counter(LineShapes* shapes);

// The one answer to "may this run go ahead", after load_rules has read the
// rule file (its lines counted in `rule_lines`), before anything is made. It
// looks for the station's files first (look_for_station_files). In this
// order: check_list's refusals; a station file whose spelling cannot be
// told; a rule file that reads as UTF-16; the arguments swapped (most lines of
// the rule file stand in the list's columns, or every line of the list's
// beginning is short of the subject and splits as a rule); a rule file that
// holds no rule; a list whose owner the new list could not have; a list on
// another file system than the working directory, where it could never be
// replaced. A list that is there but cannot be opened to be looked at is
// kCannotOpen, as the pass would answer. What cannot be told (a list that is
// missing, of another kind or fails part-way, a working directory that
// cannot be looked up) is left to the pass and the replacement, which fail
// safely.
ListCheck check_run(const char* rule_path, const LineShapes& rule_lines, const char* list_path);

// Decides about `list_path`, given with the rule file `rule_path`. A name
// that holds nothing, or not a regular file (a directory, a link), is left to
// the pass, which counts it as a list it cannot open. The working
// directory's "msgpick.tmp" and "msgpick.ba0" as second names of the list
// are msgpick's own, left over from an interrupted run, and do not count.
ListCheck check_list(const char* list_path, const char* rule_path);

// The file a notice names for a refusal: msgpick's own file, or the list.
const char* refusal_notice_name(const ListCheck& check, const char* list_path);

// Any refusal of check_run, or kManyNames found by the replacement, as the
// one sentence both programs say, the paths in it: "LIST is the reject list
// msgpick.rej", "LIST has 2 names", "RULES holds no rule: each of its 3
// lines is refused", "the arguments look swapped: RULES reads as a message
// list"; written into `out`, which holds `size` bytes.
void describe_refusal(const ListCheck& check, const char* rule_path, const char* list_path,
                      char* out, size_t size);

// What the sysop can do about a refusal ("swap the arguments"), or "" where
// the refusal says it.
const char* refusal_advice(const ListCheck& check);

// A station file with a copy beside it under its name and an editor's
// ".txt" added (msgpick.rej.txt), as the last look found it, in the words
// both programs warn with: where the file itself is missing (then
// `*without_file` is set: the run goes without what the copy most likely
// holds), or where the copy was changed after it. False, writing nothing,
// where there is none of these to speak of.
bool describe_editor_copy(StationFile file, char* out, size_t size, bool* without_file);

#endif  // MSGPICK_RUN_LIST_CHECK_H_
