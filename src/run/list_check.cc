#include "run/list_check.h"

#include <cstdio>

#include "filter/list_filter.h"
#include "platform/platform.h"
#include "rules/reject_list.h"
#include "run/replace_list.h"
#include "run/run_control.h"

namespace {

struct StationName {
  const char* name;
  ListRefusal refusal;
  bool any_case;  // the name in any case is that file, on every file system
};

// The working directory's files that a list may never be: msgpick's own
// first (a list that is one of them is decided by the entry alone, whatever
// the case of its name: where the file system ignores case, MSGPICK.TMP is
// the file that making the copy removes).
const StationName kStationNames[] = {
    {kTempName, ListRefusal::kTempFile, true},
    {kBackupName, ListRefusal::kBackupFile, true},
    {kRejectName, ListRefusal::kRejectList, false},
    {kConfigName, ListRefusal::kHostConfig, false},
    {kHostInputName, ListRefusal::kHostInput, false},
    {kLockName, ListRefusal::kLockFile, false},
};

// True when the working directory's `name` leads to the file `list` is.
bool same_file_as(const char* name, const FileIdentity& list) {
  FileIdentity there{};
  return identify_target(name, &there) && same_file(there, list);
}

}  // namespace

ListCheck check_list(const char* list_path, const char* rule_path) {
  ListCheck check{ListRefusal::kNone, 0, nullptr};
  FileIdentity list{};
  if (!identify_path(list_path, &list) || !list.regular) return check;
  for (const StationName& station : kStationNames) {
    switch (names_working_directory_entry(list_path, station.name, station.any_case)) {
      case EntryCheck::kSame:
        check.refusal = station.refusal;
        return check;
      case EntryCheck::kUnknown:
        check.refusal = ListRefusal::kUnknown;
        check.reason = last_failure_reason();
        return check;
      case EntryCheck::kOther:
        break;
    }
  }
  FileIdentity rules{};
  if (identify_target(rule_path, &rules) && same_file(rules, list)) {
    check.refusal = ListRefusal::kRuleFile;
    return check;
  }
  // The same file under a station file's name (a link of it) is that file.
  for (size_t i = 2; i < sizeof kStationNames / sizeof kStationNames[0]; ++i) {
    if (same_file_as(kStationNames[i].name, list)) {
      check.refusal = kStationNames[i].refusal;
      return check;
    }
  }
  uint64_t names = list.names;
  static const char* const kOwnNames[] = {kTempName, kBackupName};
  for (const char* own : kOwnNames) {
    FileIdentity there{};
    if (names > 1 && identify_path(own, &there) && same_file(there, list)) --names;
  }
  if (names > 1) {
    check.refusal = ListRefusal::kManyNames;
    check.names = names;
  }
  return check;
}

const char* refusal_notice_name(const ListCheck& check, const char* list_path) {
  if (check.refusal == ListRefusal::kTempFile) return kTempName;
  if (check.refusal == ListRefusal::kBackupFile) return kBackupName;
  return list_path;
}

void describe_refusal(const ListCheck& check, const char* rule_path, char* out, size_t size) {
  switch (check.refusal) {
    case ListRefusal::kNone:
      std::snprintf(out, size, "is an ordinary list");
      return;
    case ListRefusal::kUnknown:
      std::snprintf(out, size, "may be msgpick's own file, which cannot be told: %s",
                    check.reason != nullptr ? check.reason : "unknown");
      return;
    case ListRefusal::kTempFile:
      std::snprintf(out, size, "is msgpick's own %s", kTempName);
      return;
    case ListRefusal::kBackupFile:
      std::snprintf(out, size, "is msgpick's own %s", kBackupName);
      return;
    case ListRefusal::kRuleFile:
      std::snprintf(out, size, "is the rule file %s", rule_path);
      return;
    case ListRefusal::kRejectList:
      std::snprintf(out, size, "is the reject list %s", kRejectName);
      return;
    case ListRefusal::kHostConfig:
      std::snprintf(out, size, "is the host's %s", kConfigName);
      return;
    case ListRefusal::kHostInput:
      std::snprintf(out, size, "is the host's %s", kHostInputName);
      return;
    case ListRefusal::kLockFile:
      std::snprintf(out, size, "is msgpick's own %s", kLockName);
      return;
    case ListRefusal::kManyNames:
      std::snprintf(out, size, "has %llu names", static_cast<unsigned long long>(check.names));
      return;
  }
}
