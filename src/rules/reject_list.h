// The reject list "msgpick.rej": entries that stay unmarked although a rule
// selects them.
//
// It is read by the station loop (station_lines.h) as the rule file is: a
// UTF-8 byte-order mark at its start passed over, a line with "#" first a
// comment, a line longer than one piece passed over (it excepts nothing).
//
// A reject line has the items of a rule line in the same order, but each
// short item is compared with the whole field, ignoring case, and only "*" in
// first place is special (it passes every field); "AB*" in the reject list
// passes only a field that is literally AB*. The text item is found in the
// entry's text ignoring case; "*" first passes every text.
#ifndef MSGPICK_RULES_REJECT_LIST_H_
#define MSGPICK_RULES_REJECT_LIST_H_

#include <cstddef>

#include "rules/rules.h"

enum class RejectResult { kNotFound, kFound, kReadFailed };

// Answers whether a line of the working directory's reject list, read from
// its start, excepts the entry; if so, and `line_number` is given, sets it to
// that line's number (counting from 1). A list that is missing, or is not a
// regular file, excepts nothing. kReadFailed when one that is there cannot be
// looked at or opened (no permission, too many open files), reading it
// fails, or it reads as UTF-16: then nobody knows which exceptions it holds. Lines longer than
// kLineMax - 1 characters are passed over.
//
// The lines are read once and kept while the file stands still: a later call
// looks at the file's status (one system call) and reads it again when it is
// another file, or its size, times or mode moved, or it changed within two
// seconds of being read (a clock's tick may hide such a change). So every
// change is seen as a reading would see it. A list of more lines than are
// kept is read at every call.
//
// A call made before the process's next call to the system (see
// system_calls_made and count_call_made_elsewhere) uses the last call's look
// when that found the lines kept or no list: between two of its calls
// nothing outside the process can tell which lines it has decided, so they
// could all have been decided at the moment of that look. A change is seen
// from the process's next read or write on; in a pass, from the next block
// (at most one block's decisions, well under a millisecond). A list within
// two seconds of its reading is still read at every call.
//
// For kReadFailed, `reason`, if given, then holds the system's words for the
// call that failed.
RejectResult check_reject_list(const ListEntry& entry, size_t* line_number = nullptr,
                               FailureReason* reason = nullptr);

// Told, if given to read_reject_list, of every line of the reject list that
// is no comment, as a marking's reading takes it: each one it passes over
// (longer than one piece, or with an item too long for its width; its first
// piece as read), and each one it compares with a marked entry (the line as
// read, its line end included). Either may be null.
struct RejectLineObserver {
  void (*refused)(void* context, size_t line_number, RefusalReason reason, const char* line,
                  size_t len);
  void (*used)(void* context, size_t line_number, const char* line, size_t len);
  void* context;
};

// Why a reject list saved as UTF-16 stops a run, as one that cannot be read
// does, in the words both programs say.
constexpr const char* kUtf16RejectReason =
    "it is saved as UTF-16, so its exceptions are unknown; save it as plain text";

enum class RejectListState { kMissing, kPresent, kUnreadable, kNotText };

struct RejectListOutcome {
  RejectListState state;
  FailureReason reason;  // for kUnreadable: the system's words for the call that failed;
                         // for kNotText, kUtf16RejectReason
};

// Reads the working directory's reject list from its start, whole, as a
// marking reads it, telling the observer (if given) of its lines, and keeps
// them for the markings that follow as a marking's reading keeps them: a
// list that then stands still is compared line for line as it was told.
// kMissing (or not a regular file: nothing is told), kPresent, or
// kUnreadable when it is there but cannot be opened. A reading that fails
// part-way is kPresent, its lines told as far as it went and none kept: the
// next marking reads the list again, and fails as a marking does. kNotText
// when it reads as UTF-16 (reads_as_utf16 in station_lines.h): its lines are
// told, but none is kept, and a marking answers kReadFailed, as for a list
// that cannot be read.
RejectListOutcome read_reject_list(const RejectLineObserver* observer = nullptr);

// The name the reject list is read under: "msgpick.rej", or, where that is
// missing, the one name spelt otherwise only in case (MSGPICK.REJ) that the
// last look_for_station_files found (station_spelling.h). Where that name is
// gone at a reading or a look, the directory is looked at again.
const char* reject_list_name();

// ---- Test seams ----
// For the tests, which check one line against an entry without a file;
// msgpick and msgpick-explain never call it.

// True when the reject line (one piece, its line end included if it has one)
// excepts the entry. A comment line, or one with an item too long for its
// width, excepts nothing. An item the line does not supply is empty.
bool reject_line_matches(const char* line, size_t len, const ListEntry& entry);

#endif  // MSGPICK_RULES_REJECT_LIST_H_
