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
};

struct ListCheck {
  ListRefusal refusal;
  uint64_t names;      // for kManyNames: how many the list has
  const char* reason;  // for kUnknown: the system's words
};

// Decides about `list_path`, given with the rule file `rule_path`. A name
// that holds nothing, or not a regular file (a directory, a link), is left to
// the pass, which counts it as a list it cannot open. The working
// directory's "msgpick.tmp" and "msgpick.ba0" as second names of the list
// are msgpick's own, left over from an interrupted run, and do not count.
ListCheck check_list(const char* list_path, const char* rule_path);

// The file a notice names for a refusal: msgpick's own file, or the list.
const char* refusal_notice_name(const ListCheck& check, const char* list_path);

// The refusal in words, after the list's path: "is msgpick.rej", "has 2
// names"; written into `out`, which holds `size` bytes.
void describe_refusal(const ListCheck& check, const char* rule_path, char* out, size_t size);

#endif  // MSGPICK_RUN_LIST_CHECK_H_
