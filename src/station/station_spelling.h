// The sysop's and the host's files as the working directory spells them.
// Copied from the DOS station they came from, they may stand in upper case
// (MSGPICK.REJ, TSTHOST.CFG, TSTHOST.IN), which DOS took for the same names;
// saved by a Windows editor, they may have gained its extension
// (msgpick.rej.txt). msgpick's own files (msgpick.tmp, msgpick.ba0,
// msgpick.lck) are made by msgpick under its own names, and never looked
// for in another spelling: a file spelt another way beside them is no file
// of this run's, and is never read, moved or removed.
#ifndef MSGPICK_STATION_STATION_SPELLING_H_
#define MSGPICK_STATION_STATION_SPELLING_H_

#include <cstddef>

enum class StationFile { kRejectList, kHostConfig, kHostInput };
constexpr size_t kStationFileCount = 3;
constexpr StationFile kStationFiles[kStationFileCount] = {
    StationFile::kRejectList, StationFile::kHostConfig, StationFile::kHostInput};

// Room for a station file's name with an editor's extension added.
constexpr size_t kSpeltNameMax = 32;
constexpr const char* kEditorExtension = ".txt";

enum class Spelling {
  kOwn,        // its own name stands there (or could not be looked at): used as ever
  kOtherCase,  // its own name is missing, and one name that differs from it only in the
               // case of the letters a to z stands there: that file, as DOS found it
  kMissing,    // its own name is missing, and no other spelling stands there
  kAmbiguous,  // its own name is missing, and two or more such names stand there:
               // which one is meant cannot be told
};

struct StationSpelling {
  Spelling spelling;
  // Its own name, or the one other spelling; for kAmbiguous, the first of
  // those names in byte order (never used: see station_file_name).
  char name[kSpeltNameMax];
  // For kAmbiguous: the second of those names, and how many there are.
  char second[kSpeltNameMax];
  size_t other_spellings;
  // A name that is its own (in any case) with kEditorExtension added, in any
  // case, or "": what an editor made of it.
  char editor_copy[kSpeltNameMax];
  bool editor_copy_newer;  // the file is there under `name` too, and the copy was changed after it
};

// The name msgpick gives the file.
const char* own_name(StationFile file);

// Looks at the working directory for the station's files: each one's own
// name, and one reading of the directory's names for the other spellings.
// What it finds is kept for station_spelling until the next look. Where the
// directory cannot be read, every file is taken under its own name.
void look_for_station_files();

// What the last look found of `file`; before any look, its own name.
const StationSpelling& station_spelling(StationFile file);

// The name `file` is read or written under, as the last look found it: the
// one other spelling of kOtherCase, else its own name (for kAmbiguous too,
// which never stands for one of them).
const char* station_file_name(StationFile file);

#endif  // MSGPICK_STATION_STATION_SPELLING_H_
