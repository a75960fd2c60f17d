#include "station/sysop_callsign.h"

#include <cstring>

#include "platform/platform.h"
#include "station/station.h"
#include "station/station_lines.h"
#include "station/station_spelling.h"
#include "text/text.h"

namespace {

TextReader g_config_reader;

// True when the line's first two words are "ax" and "my", in any case.
bool looks_like_ax_my(const char* line, size_t len) {
  const Word first = next_word(line, len, 0);
  const Word second = next_word(line, len, first.start + first.len);
  return equal_nocase(line + first.start, first.len, "ax", 2) &&
         equal_nocase(line + second.start, second.len, "my", 2);
}

// The host's configuration, read as the header gives it.
constexpr StationFileFormat kConfigFormat{/*byte_order_mark=*/true, /*comments=*/false,
                                          /*look_past_overlong=*/true};

// The search for the "ax my" line, as the configuration's lines are read.
struct CallsignSearch {
  char* callsign;  // kCallsignMax + 1 bytes
  const ConfigObserver* observer;
};

// False, to stop, at the first line that begins with "ax my".
bool take_config_line(void* context, const StationLine& config) {
  const CallsignSearch* search = static_cast<const CallsignSearch*>(context);
  const char* line = config.piece;
  const size_t len = config.len;
  const ConfigObserver* observer = search->observer;
  if (!equal_prefix_nocase(line, len, "ax my", 5, 5)) {
    if (observer != nullptr && looks_like_ax_my(line, len)) {
      observer->not_taken(observer->context, config.number, line, len);
    }
    return true;
  }
  const Word first = next_word(line, len, 0);
  const Word second = next_word(line, len, first.start + first.len);
  const Word third = next_word(line, len, second.start + second.len);
  // Only the first piece of a long line is read; a word that runs on past
  // it would be cut: refused like a long one.
  const int after = config.next_character;
  const bool runs_on = after >= 0 && !is_white_space(static_cast<char>(after));
  const bool cut = runs_on && third.start + third.len == len;
  if (third.len > 0 && third.len <= kCallsignMax && !cut) {
    std::memcpy(search->callsign, line + third.start, third.len);
    search->callsign[third.len] = '\0';
  } else if (observer != nullptr) {
    observer->not_taken(observer->context, config.number, line, len);
  }
  return false;
}

}  // namespace

bool find_sysop_callsign(char (&callsign)[kCallsignMax + 1], const ConfigObserver* observer) {
  static_assert(sizeof kDefaultCallsign <= sizeof callsign, "the default callsign must fit");
  std::memcpy(callsign, kDefaultCallsign, sizeof kDefaultCallsign);
  TextReader* reader = &g_config_reader;
  // Only a regular file: a pipe or a device there must never hold the run.
  attach_text_reader(reader, open_regular_for_reading(station_file_name(StationFile::kHostConfig)));
  if (reader->file.fd == kNoFile) return false;
  CallsignSearch search{callsign, observer};
  read_station_lines(reader, kConfigFormat, {take_config_line, &search});
  close_text_reader(reader);
  return true;
}
