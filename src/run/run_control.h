// One run of msgpick: the argument check and banner, the order of the stages,
// the replacement of the list with its one backup, and the notice that tells
// the station's sysop, through the host's input file, that a run failed.
#ifndef MSGPICK_RUN_RUN_CONTROL_H_
#define MSGPICK_RUN_RUN_CONTROL_H_

#include <cstddef>

constexpr const char* kVersion = "1.00";
constexpr const char* kVersionDate = "22nd Jul 97";
constexpr const char* kBackupName = "msgpick.ba0";
constexpr const char* kConfigName = "tsthost.cfg";
constexpr const char* kHostInputName = "tsthost.in";
constexpr char kDefaultCallsign[] = "SYSOP";
constexpr size_t kCallsignMax = 7;
constexpr int kExitDone = 0;
constexpr int kExitFailed = 255;

// `msgpick RULES LIST`. With any other number of arguments it prints the
// banner and touches no file. Returns the exit status: 0 after the banner, a
// notice for a file that cannot be opened, or a complete replacement; 255
// when the new list could not take the list's place.
int run_msgpick(int argc, char** argv);

void print_banner();

// Keeps the list as the one backup "msgpick.ba0" and moves "msgpick.tmp" into
// its place. Returns 0 when the copy took the list's name; otherwise 255, with
// the list back under its own name as it was and "msgpick.tmp" left.
int replace_list(const char* list_path);

// The third word of the first line of "tsthost.cfg" that begins with "ax my"
// in any case, or "SYSOP" when there is no such line, that line has no third
// word, or the word is longer than kCallsignMax.
void find_sysop_callsign(char (&callsign)[kCallsignMax + 1]);

// Appends to "tsthost.in" a private message for the sysop naming `path`, the
// file that msgpick could not use. Control characters of the path are written
// as "?", so a path can never add lines to the host's input. When
// "tsthost.in" cannot be opened the notice is lost; nothing else is tried.
void send_failure_notice(const char* path);

#endif  // MSGPICK_RUN_RUN_CONTROL_H_
