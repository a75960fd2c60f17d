#include "station/station_spelling.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "station/station.h"
#include "text/text.h"

namespace {

const char* const kOwnNames[kStationFileCount] = {kRejectName, kConfigName, kHostInputName};

// A name kept, cut to its place (every name kept fits: see take_name).
void keep_name(char (&place)[kSpeltNameMax], const char* name) {
  std::snprintf(place, sizeof place, "%s", name);
}

// Before any look: each file under its own name.
struct Spellings {
  StationSpelling files[kStationFileCount];
};

Spellings own_spellings() {
  Spellings spellings{};
  for (size_t i = 0; i < kStationFileCount; ++i) {
    keep_name(spellings.files[i].name, kOwnNames[i]);
  }
  return spellings;
}

Spellings g_spellings = own_spellings();

inline bool before(const char* a, const char* b) { return std::strcmp(a, b) < 0; }

// Keeps `name` among the first two other spellings, in byte order.
void keep_other_spelling(StationSpelling* file, const char* name) {
  ++file->other_spellings;
  if (file->other_spellings == 1 || before(name, file->name)) {
    if (file->other_spellings > 1) keep_name(file->second, file->name);
    keep_name(file->name, name);
  } else if (file->other_spellings == 2 || before(name, file->second)) {
    keep_name(file->second, name);
  }
}

// Told of each name of the working directory: the spellings of each file.
bool take_name(void* context, const char* name) {
  Spellings* spellings = static_cast<Spellings*>(context);
  const size_t len = std::strlen(name);
  const size_t extension = std::strlen(kEditorExtension);
  for (size_t i = 0; i < kStationFileCount; ++i) {
    StationSpelling* file = &spellings->files[i];
    const char* own = kOwnNames[i];
    const size_t own_len = std::strlen(own);
    if (len == own_len && equal_nocase(name, len, own, own_len) && std::strcmp(name, own) != 0) {
      keep_other_spelling(file, name);
    } else if (len == own_len + extension && equal_nocase(name, own_len, own, own_len) &&
               equal_nocase(name + own_len, extension, kEditorExtension, extension) &&
               (file->editor_copy[0] == '\0' || before(name, file->editor_copy))) {
      keep_name(file->editor_copy, name);
    }
  }
  return true;
}

// True when something stands under `name`, or what stands there cannot be
// told: only a name that is surely missing is looked for another way.
bool stands_there(const char* name) {
  FileIdentity there{};
  if (identify_path(name, &there)) return true;
  return !(!identify_target(name, &there) && last_open_failure() == OpenFailure::kMissing);
}

// True when the file `a` names was changed after the one `b` names.
bool changed_after(const char* a, const char* b) {
  FileIdentity first{};
  FileIdentity second{};
  if (!identify_target(a, &first) || !identify_target(b, &second)) return false;
  return first.modified_seconds > second.modified_seconds ||
         (first.modified_seconds == second.modified_seconds &&
          first.modified_nanoseconds > second.modified_nanoseconds);
}

}  // namespace

const char* own_name(StationFile file) { return kOwnNames[size_t(file)]; }

void look_for_station_files() {
  bool own_there[kStationFileCount];
  for (size_t i = 0; i < kStationFileCount; ++i) own_there[i] = stands_there(kOwnNames[i]);
  Spellings spellings{};
  if (!list_working_directory({take_name, &spellings})) spellings = Spellings{};
  for (size_t i = 0; i < kStationFileCount; ++i) {
    StationSpelling* file = &spellings.files[i];
    // Its own name wins: another spelling beside it is never read.
    if (own_there[i] || file->other_spellings == 0) {
      file->spelling = own_there[i] ? Spelling::kOwn : Spelling::kMissing;
      keep_name(file->name, kOwnNames[i]);
      file->second[0] = '\0';
      file->other_spellings = 0;
    } else {
      file->spelling = file->other_spellings == 1 ? Spelling::kOtherCase : Spelling::kAmbiguous;
    }
    const bool used = file->spelling == Spelling::kOwn || file->spelling == Spelling::kOtherCase;
    file->editor_copy_newer =
        used && file->editor_copy[0] != '\0' && changed_after(file->editor_copy, file->name);
  }
  g_spellings = spellings;
}

const StationSpelling& station_spelling(StationFile file) {
  return g_spellings.files[size_t(file)];
}

const char* station_file_name(StationFile file) {
  const StationSpelling& spelling = g_spellings.files[size_t(file)];
  return spelling.spelling == Spelling::kOtherCase ? spelling.name : kOwnNames[size_t(file)];
}
