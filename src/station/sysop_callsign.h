// The host's configuration "tsthost.cfg", read for one thing: the sysop's
// callsign, to which a notice is addressed.
//
// The file is read by the station loop (station_lines.h): a UTF-8 byte-order
// mark at its start passed over, as in the other station files; no line is a
// comment; of a line longer than one piece only the first piece is read, and
// the character after it is looked at. The line it is read for is below
// (find_sysop_callsign).
#ifndef MSGPICK_STATION_SYSOP_CALLSIGN_H_
#define MSGPICK_STATION_SYSOP_CALLSIGN_H_

#include <cstddef>

constexpr char kDefaultCallsign[] = "SYSOP";
constexpr size_t kCallsignMax = 7;

// Told, if given to find_sysop_callsign, of each line of "tsthost.cfg" up to
// the first "ax my" line that looks like one (its first two words "ax" and
// "my" in any case) and gives no callsign: one that does not begin with
// exactly "ax my", or the "ax my" line itself when its third word is not
// taken. `line` is its first piece, as read.
struct ConfigObserver {
  void (*not_taken)(void* context, size_t line_number, const char* line, size_t len);
  void* context;
};

// The third word of the first line of "tsthost.cfg" that begins with "ax my"
// in any case (one blank between, none before), or "SYSOP" when there is no
// such line, that line has no third word, or the word is longer than
// kCallsignMax (a word that runs on past the line's first piece counts as
// longer). True when "tsthost.cfg" could be opened.
bool find_sysop_callsign(char (&callsign)[kCallsignMax + 1],
                         const ConfigObserver* observer = nullptr);

#endif  // MSGPICK_STATION_SYSOP_CALLSIGN_H_
