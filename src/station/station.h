// The station's files: the names of the files in the working directory
// beside the list, which msgpick reads, makes and refuses to take as the
// list. The ground floor, with the platform: every room takes the names from
// here, and this file needs nothing of msgpick's.
#ifndef MSGPICK_STATION_STATION_H_
#define MSGPICK_STATION_STATION_H_

// msgpick's own files.
constexpr const char* kTempName = "msgpick.tmp";    // the new list, as the pass writes it
constexpr const char* kBackupName = "msgpick.ba0";  // the list as the last run found it
// The station directory's lock file: only those who may write the directory
// can open it, so nobody else can hold up a run by holding its lock.
constexpr const char* kLockName = "msgpick.lck";

// The sysop's and the host's files.
constexpr const char* kRejectName = "msgpick.rej";    // the reject list
constexpr const char* kConfigName = "tsthost.cfg";    // the host's configuration
constexpr const char* kHostInputName = "tsthost.in";  // the host's input, where a notice goes

#endif  // MSGPICK_STATION_STATION_H_
