// The file services on Windows, written against the Win32 API.
//
// A FileHandle's `fd` is a slot in a small table of Win32 handles: msgpick
// never holds more than a few files open at once. Paths arrive as the
// process's code page has them (as typed) and are widened with that code
// page, so that names with bytes 128 to 255 name the files the user meant.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// sddl.h needs windows.h first.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <cstring>
#include <cwchar>

#include "platform/platform.h"

namespace {

constexpr int kSlots = 16;
constexpr int kWidePathMax = 32768;  // the longest path Win32 accepts
constexpr DWORD kLockPollMs = 50;
// How often, and how far apart, a rename that another's open handle refuses
// is tried: about a second in all.
constexpr int kReplaceTries = 20;
constexpr DWORD kReplacePauseMs = 50;

HANDLE g_handles[kSlots];
const char* g_refusal = nullptr;  // why the last open refused a file not of the kind asked for
OpenFailure g_open_failure = OpenFailure::kOther;
DWORD g_last_error = 0;
HANDLE g_lock = nullptr;      // the station's lock file, locked until the process ends
uint64_t g_system_calls = 0;  // see system_calls_made

// Widens a path typed in the process's code page. False if it does not fit.
bool widen(const char* path, wchar_t (&wide)[kWidePathMax]) {
  return MultiByteToWideChar(CP_ACP, 0, path, -1, wide, kWidePathMax) > 0;
}

wchar_t g_path[kWidePathMax];
wchar_t g_second_path[kWidePathMax];

HANDLE handle_of(FileHandle file) {
  if (file.fd < 0 || file.fd >= kSlots || g_handles[file.fd] == nullptr) {
    return INVALID_HANDLE_VALUE;
  }
  return g_handles[file.fd];
}

FileHandle take_slot(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) {
    g_last_error = GetLastError();
    const bool missing =
        g_last_error == ERROR_FILE_NOT_FOUND || g_last_error == ERROR_PATH_NOT_FOUND;
    g_open_failure = missing ? OpenFailure::kMissing : OpenFailure::kOther;
    // A directory does not open as a file: it is there, but not a file.
    const DWORD attributes =
        g_last_error == ERROR_ACCESS_DENIED || g_last_error == ERROR_FILE_EXISTS
            ? GetFileAttributesW(g_path)
            : INVALID_FILE_ATTRIBUTES;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      g_open_failure = OpenFailure::kNotRegular;
      g_refusal = "Is a directory";
    }
    return FileHandle{kNoFile};
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    if (g_handles[slot] == nullptr) {
      g_handles[slot] = handle;
      return FileHandle{slot};
    }
  }
  CloseHandle(handle);
  g_last_error = ERROR_TOO_MANY_OPEN_FILES;
  g_open_failure = OpenFailure::kOther;
  return FileHandle{kNoFile};
}

HANDLE open_wide(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  if (!widen(path, g_path)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(g_path, access, share, nullptr, disposition, flags, nullptr);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool remember_failure(bool ok) {
  if (!ok) g_last_error = GetLastError();
  return ok;
}

// Writes all `len` bytes, going on after short writes.
bool write_handle(HANDLE handle, const char* bytes, size_t len) {
  while (len > 0) {
    const DWORD part = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
    DWORD written = 0;
    if (!remember_failure(WriteFile(handle, bytes, part, &written, nullptr) != 0)) return false;
    if (written == 0) return false;
    bytes += written;
    len -= written;
  }
  return true;
}

void fill_identity(const BY_HANDLE_FILE_INFORMATION& info, FileIdentity* identity) {
  identity->device = info.dwVolumeSerialNumber;
  identity->file = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  identity->size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  const uint64_t ticks =
      (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
  identity->modified_seconds = static_cast<int64_t>(ticks / 10000000);
  identity->modified_nanoseconds = static_cast<int64_t>(ticks % 10000000) * 100;
  identity->changed_seconds = identity->modified_seconds;  // until fill_change_time
  identity->changed_nanoseconds = identity->modified_nanoseconds;
  identity->mode = info.dwFileAttributes;
  identity->names = info.nNumberOfLinks;
  identity->owner = 0;
  identity->regular =
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// The time the file's status last changed (a write, its attributes, its
// times set back), where the system gives it; else its write time stays.
void fill_change_time(HANDLE handle, FileIdentity* identity) {
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0) return;
  const uint64_t ticks = static_cast<uint64_t>(basic.ChangeTime.QuadPart);
  if (ticks == 0) return;
  identity->changed_seconds = static_cast<int64_t>(ticks / 10000000);
  identity->changed_nanoseconds = static_cast<int64_t>(ticks % 10000000) * 100;
}

// Refuses an open file that is not of the kind asked for.
FileHandle refused(FileHandle file, const char* reason) {
  close_file(file);
  g_refusal = reason;
  g_open_failure = OpenFailure::kNotRegular;
  return FileHandle{kNoFile};
}

constexpr const char* kNotRegular = "Not a regular file";
constexpr const char* kNotRegularOrPipe = "Not a regular file or pipe";
constexpr const char* kLink = "Is a symbolic link";

// True when the open handle is a link or another reparse point itself, as
// FILE_FLAG_OPEN_REPARSE_POINT opens one instead of what it points to.
bool is_reparse_point(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The identity of what a path names, opened with `flags` and no access to
// its contents (FILE_FLAG_BACKUP_SEMANTICS lets a directory open).
bool identify_wide(const wchar_t* path, DWORD flags, FileIdentity* identity) {
  const HANDLE handle =
      CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool got = GetFileInformationByHandle(handle, &info) != 0;
  if (got) {
    fill_identity(info, identity);
    fill_change_time(handle, identity);
  }
  CloseHandle(handle);
  return got;
}

// A directory (a path ending in "." names one).
bool identify_directory(const wchar_t* path, FileIdentity* identity) {
  return identify_wide(path, FILE_FLAG_BACKUP_SEMANTICS, identity);
}

bool is_separator(wchar_t c) { return c == L'/' || c == L'\\' || c == L':'; }

// Whether `len` more bytes at the end of the file `handle` fit in the room
// its volume leaves this user (its quota counted): the bytes its last
// cluster holds beyond its end, and the free clusters. Where the room cannot
// be told, the write is tried. There is no file size limit of the process.
bool block_fits(HANDLE handle, size_t len) {
  FILE_STANDARD_INFO standard;
  if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) == 0) {
    return true;
  }
  const DWORD got = GetFinalPathNameByHandleW(handle, g_path, kWidePathMax,
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (got == 0 || got >= static_cast<DWORD>(kWidePathMax)) return true;
  size_t last = got;
  while (last > 0 && g_path[last - 1] != L'\\') --last;
  if (last == 0) return true;
  g_path[last] = L'\0';  // the directory that holds it, with its final separator
  ULARGE_INTEGER available;
  if (GetDiskFreeSpaceExW(g_path, &available, nullptr, nullptr) == 0) return true;
  const uint64_t size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  const uint64_t allocated = static_cast<uint64_t>(standard.AllocationSize.QuadPart);
  const uint64_t slack = allocated > size ? allocated - size : 0;
  const uint64_t wanted = len > slack ? len - slack : 0;
  if (wanted <= available.QuadPart) return true;
  g_last_error = ERROR_DISK_FULL;
  return false;
}

}  // namespace

OpenFailure last_open_failure() { return g_open_failure; }

uint64_t system_calls_made() { return g_system_calls; }

void count_call_made_elsewhere() { ++g_system_calls; }

FileHandle open_for_reading(const char* path) {
  ++g_system_calls;
  g_refusal = nullptr;
  return take_slot(open_wide(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
}

FileHandle open_regular_for_reading(const char* path, FileIdentity* identity,
                                    bool follow_final_link) {
  ++g_system_calls;
  g_refusal = nullptr;
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | (follow_final_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  // A directory does not open this way.
  const FileHandle file = take_slot(open_wide(path, GENERIC_READ, kShareAll, OPEN_EXISTING, flags));
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || GetFileInformationByHandle(handle, &info) == 0) {
    return refused(file, kNotRegular);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return refused(file, kLink);
  if (identity != nullptr) {
    fill_identity(info, identity);
    fill_change_time(handle, identity);
  }
  return file;
}

FileHandle open_stream_for_reading(const char* path) {
  ++g_system_calls;
  g_refusal = nullptr;
  const FileHandle file = open_for_reading(path);
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE) return file;
  const DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) return refused(file, kNotRegularOrPipe);
  return file;
}

FileHandle create_for_writing(const char* path) {
  ++g_system_calls;
  g_refusal = nullptr;
  // Removing first, then creating only a new file, never writes through an
  // old name: a link or a second name of another file is simply replaced.
  delete_file(path);
  return take_slot(open_wide(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
}

FileHandle open_for_appending(const char* path, bool create) {
  ++g_system_calls;
  // With append access only, every write goes to the end of the file. A link
  // is opened as itself, and then refused. A new file takes the access rights
  // of its directory: there is no owner to give it.
  g_refusal = nullptr;
  const FileHandle file = take_slot(open_wide(
      path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
      create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE) return file;
  const DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) return refused(file, kNotRegularOrPipe);
  if (type == FILE_TYPE_DISK && is_reparse_point(handle)) return refused(file, kLink);
  return file;
}

ReadResult read_bytes(FileHandle file, char* buffer, size_t capacity, size_t* got) {
  ++g_system_calls;
  *got = 0;
  g_refusal = nullptr;
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE) return ReadResult::kError;
  const DWORD want = capacity > 0x40000000 ? 0x40000000 : static_cast<DWORD>(capacity);
  DWORD read = 0;
  if (ReadFile(handle, buffer, want, &read, nullptr) == 0) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return ReadResult::kEnd;
    g_last_error = error;
    return ReadResult::kError;
  }
  if (read == 0) return ReadResult::kEnd;
  *got = read;
  return ReadResult::kData;
}

bool write_bytes(FileHandle file, const char* bytes, size_t len) {
  ++g_system_calls;
  const HANDLE handle = handle_of(file);
  return handle != INVALID_HANDLE_VALUE && write_handle(handle, bytes, len);
}

bool append_whole_block(FileHandle file, const char* bytes, size_t len) {
  ++g_system_calls;
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER before;
  const bool on_disk = GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &before) != 0;
  if (on_disk && !block_fits(handle, len)) return false;
  size_t written = 0;
  while (written < len) {
    const size_t rest = len - written;
    const DWORD part = rest > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest);
    DWORD done = 0;
    if (!remember_failure(WriteFile(handle, bytes + written, part, &done, nullptr) != 0) ||
        done == 0) {
      break;
    }
    written += done;
  }
  if (written == len) return true;
  const DWORD error = g_last_error;
  LARGE_INTEGER now;
  // The part that went in is cut off only while nothing follows it: the file
  // is then exactly as long as before, and that part.
  if (on_disk && written > 0 && GetFileSizeEx(handle, &now) != 0 &&
      now.QuadPart == before.QuadPart + static_cast<LONGLONG>(written)) {
    // The append handle may not set the end: a second one of the same file can.
    const HANDLE cutter = ReOpenFile(handle, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    if (cutter != INVALID_HANDLE_VALUE) {
      if (SetFilePointerEx(cutter, before, nullptr, FILE_BEGIN) != 0) SetEndOfFile(cutter);
      CloseHandle(cutter);
    }
  }
  g_last_error = error;
  return false;
}

bool sync_file(FileHandle file) {
  ++g_system_calls;
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE) return false;
  return remember_failure(FlushFileBuffers(handle) != 0);
}

bool close_file(FileHandle file) {
  ++g_system_calls;
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE) return true;
  g_handles[file.fd] = nullptr;
  return remember_failure(CloseHandle(handle) != 0);
}

bool identify_file(FileHandle file, FileIdentity* identity) {
  ++g_system_calls;
  const HANDLE handle = handle_of(file);
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &info) == 0) {
    return false;
  }
  fill_identity(info, identity);
  fill_change_time(handle, identity);
  return true;
}

bool identify_path(const char* path, FileIdentity* identity) {
  ++g_system_calls;
  return widen(path, g_path) &&
         identify_wide(g_path, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, identity);
}

bool identify_target(const char* path, FileIdentity* identity) {
  ++g_system_calls;
  if (widen(path, g_path) && identify_wide(g_path, FILE_FLAG_BACKUP_SEMANTICS, identity)) {
    return true;
  }
  g_last_error = GetLastError();
  const bool missing = g_last_error == ERROR_FILE_NOT_FOUND || g_last_error == ERROR_PATH_NOT_FOUND;
  g_open_failure = missing ? OpenFailure::kMissing : OpenFailure::kOther;
  return false;
}

int64_t file_clock_seconds() {
#ifdef MSGPICK_TEST_BUILD
  if (g_test_file_clock != nullptr) return g_test_file_clock();
#endif
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000);
}

FileTime file_clock_now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  return FileTime{static_cast<int64_t>(ticks / 10000000),
                  static_cast<int64_t>(ticks % 10000000) * 100};
}

int64_t file_clock_step_nanoseconds() {
  // The system time moves one timer interrupt at a time (15.6 ms by default).
  DWORD adjustment = 0;
  DWORD increment = 0;
  BOOL disabled = TRUE;
  if (GetSystemTimeAdjustment(&adjustment, &increment, &disabled) != 0 && increment > 0) {
    return static_cast<int64_t>(increment) * 100;
  }
  return 15625000;
}

bool set_modified_time(FileHandle file, const FileIdentity& like) {
  ++g_system_calls;
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const uint64_t ticks =
      uint64_t(like.modified_seconds) * 10000000 + uint64_t(like.modified_nanoseconds) / 100;
  FILETIME written;
  written.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return remember_failure(SetFileTime(handle, nullptr, nullptr, &written) != 0);
}

bool is_read_only(const FileIdentity& file) { return (file.mode & FILE_ATTRIBUTE_READONLY) != 0; }

FileHandle open_for_marking(const char* path, const FileIdentity& expected) {
  ++g_system_calls;
  g_refusal = nullptr;
  // Shared for reading, writing and renaming, so that the host's own opens
  // go on working; a host that holds the list without sharing its writing
  // makes this open fail.
  const FileHandle file =
      take_slot(open_wide(path, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || GetFileInformationByHandle(handle, &info) == 0) {
    return refused(file, kNotRegular);
  }
  FileIdentity now{};
  fill_identity(info, &now);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return refused(file, kLink);
  if (!same_file(now, expected)) return refused(file, "Another file took its name");
  return file;
}

namespace {

constexpr uint64_t kMapWindow = uint64_t{64} * 1024;  // the system's granularity of views

void unmap_window(MappedFile* map) {
  if (map->window == nullptr) return;
  ++g_system_calls;
  FlushViewOfFile(map->window, 0);  // into the file's pages before the view goes
  UnmapViewOfFile(map->window);
  map->window = nullptr;
}

// Maps the window that holds `offset`: false where it cannot be mapped (it
// lies past the file's end as the map was made).
bool window_for(MappedFile* map, uint64_t offset) {
  if (window_holds(*map, offset)) return true;
  unmap_window(map);
  const MapWindow next = window_around(*map, offset, kMapWindow);
  ++g_system_calls;
  void* bytes = MapViewOfFile(static_cast<HANDLE>(map->system), FILE_MAP_WRITE,
                              static_cast<DWORD>(next.at >> 32),
                              static_cast<DWORD>(next.at & 0xFFFFFFFFu), size_t(next.len));
  if (!remember_failure(bytes != nullptr)) return false;
  map->window = static_cast<char*>(bytes);
  map->window_at = next.at;
  map->window_len = next.len;
  return true;
}

}  // namespace

bool map_for_marking(FileHandle file, uint64_t size, MappedFile* map) {
  ++g_system_calls;
  *map = MappedFile{file, size, nullptr, 0, 0, nullptr};
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE || size == 0) return false;
  // The file as large as it is now (a larger map would make it grow); while
  // the map stands, the system lets no program cut the file shorter.
  const HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (!remember_failure(mapping != nullptr)) return false;
  map->system = mapping;
  if (window_for(map, 0)) return true;
  unmap_file(map);
  return false;
}

MapAccess read_mapped(MappedFile* map, uint64_t offset, char* out, size_t len) {
  if (offset > map->size || len > map->size - offset) return MapAccess::kGone;
  for (size_t i = 0; i < len; ++i) {
    if (!window_for(map, offset + i)) return MapAccess::kGone;
    out[i] = map->window[offset + i - map->window_at];
  }
  return MapAccess::kDone;
}

MapAccess store_mapped(MappedFile* map, uint64_t offset, char value) {
  if (offset >= map->size || !window_for(map, offset)) return MapAccess::kGone;
  map->window[offset - map->window_at] = value;
  return MapAccess::kDone;
}

bool sync_mapped(MappedFile* map) {
  ++g_system_calls;
  if (map->system == nullptr) return false;
  const bool window_flushed =
      map->window == nullptr || remember_failure(FlushViewOfFile(map->window, 0) != 0);
  return window_flushed && sync_file(map->file);
}

void unmap_file(MappedFile* map) {
  if (map->system == nullptr) return;
  unmap_window(map);
  ++g_system_calls;
  CloseHandle(static_cast<HANDLE>(map->system));
  *map = MappedFile{FileHandle{kNoFile}, 0, nullptr, 0, 0, nullptr};
}

bool rewind_file(FileHandle file) {
  ++g_system_calls;
  const HANDLE handle = handle_of(file);
  LARGE_INTEGER start;
  start.QuadPart = 0;
  return handle != INVALID_HANDLE_VALUE &&
         SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) != 0;
}

bool move_to_offset(FileHandle file, uint64_t offset) {
  ++g_system_calls;
  const HANDLE handle = handle_of(file);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  return handle != INVALID_HANDLE_VALUE && offset <= uint64_t(INT64_MAX) &&
         SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) != 0;
}

bool may_give_owner_of(const FileIdentity&) { return true; }  // no owner to keep

bool copy_owner_and_mode(FileHandle, FileHandle) {
  // A new file takes the access rights of its directory, as the list had:
  // there are no owner and mode bits to carry over.
  return true;
}

namespace {

// The identity of the directory part of g_path, its first `last` characters.
bool identify_directory_part(size_t last, FileIdentity* identity) {
  // The directory part, as "DIR\." (or "C:." or ".") so that it always names a directory.
  if (last + 2 > static_cast<size_t>(kWidePathMax)) return false;
  g_path[last] = L'.';
  g_path[last + 1] = L'\0';
  return identify_directory(g_path, identity);
}

// Whether the directory part of g_path, its first `last` characters, is the
// working directory.
EntryCheck directory_part_is_here(size_t last) {
  FileIdentity holder{};
  FileIdentity here{};
  if (!identify_directory_part(last, &holder) || !identify_directory(L".", &here)) {
    return EntryCheck::kUnknown;
  }
  return same_file(holder, here) ? EntryCheck::kSame : EntryCheck::kOther;
}

// Where the last component of g_path begins.
size_t last_component_of_path() {
  size_t last = wcslen(g_path);
  while (last > 0 && !is_separator(g_path[last - 1])) --last;
  return last;
}

}  // namespace

EntryCheck names_working_directory_entry(const char* path, const char* name, bool) {
  ++g_system_calls;
  if (!widen(path, g_path) || !widen(name, g_second_path)) return EntryCheck::kUnknown;
  const size_t last = last_component_of_path();
  // Windows file names ignore case.
  if (CompareStringOrdinal(g_path + last, -1, g_second_path, -1, TRUE) != CSTR_EQUAL) {
    return EntryCheck::kOther;
  }
  return directory_part_is_here(last);
}

bool list_working_directory(const DirectoryNameVisitor& visitor) {
  ++g_system_calls;
  // Names ignore case here: a station file's own name finds it in any case,
  // so only a name with an editor's extension added is ever looked for.
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(L"*", &found);
  if (search == INVALID_HANDLE_VALUE) {
    g_last_error = GetLastError();
    return g_last_error == ERROR_FILE_NOT_FOUND;  // an empty directory (a drive's root)
  }
  static char name[MAX_PATH * 4];
  bool read = true;
  for (;;) {
    const bool dots =
        std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0;
    if (!dots &&
        WideCharToMultiByte(CP_ACP, 0, found.cFileName, -1, name, sizeof name, nullptr, nullptr) >
            0 &&
        !visitor.name(visitor.context, name)) {
      break;
    }
    if (FindNextFileW(search, &found) == 0) {
      g_last_error = GetLastError();
      read = g_last_error == ERROR_NO_MORE_FILES;
      break;
    }
  }
  FindClose(search);
  return read;
}

EntryCheck lies_in_working_directory(const char* path) {
  ++g_system_calls;
  if (!widen(path, g_path)) return EntryCheck::kUnknown;
  return directory_part_is_here(last_component_of_path());
}

bool identify_holding_directory(const char* path, FileIdentity* identity) {
  ++g_system_calls;
  return widen(path, g_path) && identify_directory_part(last_component_of_path(), identity);
}

const char* lock_holder() { return ""; }  // not told by the system here

EntryCheck shares_working_directory_mount(const char* path) {
  FileIdentity holder{};
  FileIdentity here{};
  if (!identify_holding_directory(path, &holder) || !identify_path(".", &here)) {
    return EntryCheck::kUnknown;
  }
  return holder.device == here.device ? EntryCheck::kSame : EntryCheck::kOther;
}

namespace {

// The lock of lock_working_directory, and what became of it.
LockResult take_lock(const char* lock_name, unsigned wait_ms) {
  ++g_system_calls;
  if (g_lock != nullptr) return LockResult::kLocked;
  g_refusal = nullptr;
  // Made with a protected list of rights: the user who makes it, the system
  // and the administrators may open it, and nobody else, whatever the
  // directory lets others do (a named mutex, by contrast, anyone may open,
  // or make first). A lock file that is there already keeps its rights.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr) == 0) {
    g_last_error = GetLastError();
    return LockResult::kFailed;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE file = INVALID_HANDLE_VALUE;
  if (widen(lock_name, g_path)) {
    file = CreateFileW(g_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &attributes, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  g_last_error = GetLastError();
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) return LockResult::kFailed;
  if (GetFileType(file) != FILE_TYPE_DISK || is_reparse_point(file)) {
    CloseHandle(file);
    g_refusal = kNotRegular;
    return LockResult::kFailed;
  }
  const ULONGLONG give_up = GetTickCount64() + wait_ms;
  for (;;) {
    OVERLAPPED at{};  // the first byte, whether or not the file holds one
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0) {
      g_lock = file;  // held until the process ends: the system lets it go then
      return LockResult::kLocked;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      CloseHandle(file);
      g_last_error = error;
      // Only a file system without locks lets the run go on unlocked.
      return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION
                 ? LockResult::kUnsupported
                 : LockResult::kFailed;
    }
    if (GetTickCount64() >= give_up) {
      CloseHandle(file);
      return LockResult::kHeld;
    }
    Sleep(kLockPollMs);
  }
}

}  // namespace

LockOutcome lock_working_directory(const char* lock_name, unsigned wait_ms) {
  const LockResult result = take_lock(lock_name, wait_ms);
  if (result != LockResult::kFailed) return LockOutcome{result, {}};
  return LockOutcome{result, failure_reason_now()};
}

bool delete_file(const char* path) {
  ++g_system_calls;
  if (!widen(path, g_path)) return false;
  return remember_failure(DeleteFileW(g_path) != 0);
}

bool rename_no_replace(const char* from, const char* to) {
  ++g_system_calls;
  if (!widen(from, g_path) || !widen(to, g_second_path)) return false;
  // Without MOVEFILE_REPLACE_EXISTING it fails when `to` exists, and without
  // MOVEFILE_COPY_ALLOWED when `to` lies on another volume.
  return remember_failure(MoveFileExW(g_path, g_second_path, MOVEFILE_WRITE_THROUGH) != 0);
}

FreeNameRename rename_to_free_name(const char* from, const char* to) {
  ++g_system_calls;
  // Every volume renames without replacing.
  g_refusal = nullptr;
  return rename_no_replace(from, to) ? FreeNameRename::kRenamed : FreeNameRename::kFailed;
}

bool rename_after_looking(const char* from, const char* to) {
  ++g_system_calls;
  // The rename itself never replaces here: the look adds nothing.
  g_refusal = nullptr;
  return rename_no_replace(from, to);
}

LinkResult link_no_replace(const char* from, const char* to) {
  ++g_system_calls;
  if (!widen(from, g_path) || !widen(to, g_second_path)) return LinkResult::kFailed;
  if (CreateHardLinkW(g_second_path, g_path, nullptr) != 0) return LinkResult::kLinked;
  g_last_error = GetLastError();
  // A FAT volume has no hard links; a file at its link limit takes no more.
  if (g_last_error == ERROR_INVALID_FUNCTION || g_last_error == ERROR_NOT_SUPPORTED ||
      g_last_error == ERROR_TOO_MANY_LINKS) {
    return LinkResult::kRefused;
  }
  return LinkResult::kFailed;
}

bool rename_replacing(const char* from, const char* to) {
  ++g_system_calls;
  if (!widen(from, g_path) || !widen(to, g_second_path)) return false;
  // Windows replaces no file that is open, and others open the list for a
  // moment: a second run's look before it waits for the lock, a virus
  // scanner, the host listing mail. Such a refusal is tried again for a
  // while before it counts; a failed rename changes nothing, so the try
  // after it is the same call.
  for (int tries = 1;; ++tries) {
    if (MoveFileExW(g_path, g_second_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
        0) {
      return true;
    }
    g_last_error = GetLastError();
    const bool held =
        g_last_error == ERROR_ACCESS_DENIED || g_last_error == ERROR_SHARING_VIOLATION;
    if (!held || tries == kReplaceTries) return false;
    Sleep(kReplacePauseMs);
  }
}

void let_go_before_replacing(FileHandle* file) {
  // Windows replaces no file that is open, not even one open for reading.
  close_file(*file);
  file->fd = kNoFile;
}

ExchangeResult exchange_names(const char*, const char*) {
  return ExchangeResult::kUnsupported;  // no such call: the copy replaces the list in one rename
}

bool sync_directory_of(const char*) {
  // Each rename was written through (MOVEFILE_WRITE_THROUGH), and a directory
  // cannot be flushed on its own here.
  return true;
}

bool current_directory(char* out, size_t size) {
  ++g_system_calls;
  const DWORD len = GetCurrentDirectoryW(kWidePathMax, g_path);
  if (len == 0 || len >= kWidePathMax) return false;
  return WideCharToMultiByte(CP_ACP, 0, g_path, -1, out, static_cast<int>(size), nullptr, nullptr) >
         0;
}

DirectoryAccess working_directory_access() {
  ++g_system_calls;
  g_refusal = nullptr;
  // The folder opened asking for the right to add a file to it: the
  // system's test of its access list, and nothing is made.
  const HANDLE folder = CreateFileW(L".", FILE_ADD_FILE, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder != INVALID_HANDLE_VALUE) {
    CloseHandle(folder);
    return DirectoryAccess::kWritable;
  }
  g_last_error = GetLastError();
  return g_last_error == ERROR_ACCESS_DENIED || g_last_error == ERROR_WRITE_PROTECT
             ? DirectoryAccess::kNot
             : DirectoryAccess::kUnknown;
}

bool working_directory_room(uint64_t* room) {
  ++g_system_calls;
  ULARGE_INTEGER for_caller;
  if (GetDiskFreeSpaceExW(L".", &for_caller, nullptr, nullptr) == 0) return false;
  *room = for_caller.QuadPart;
  return true;
}

namespace {

// The console's own line ends: each "\n" goes out as CR LF.
bool write_with_line_ends(DWORD which, const char* bytes, size_t len) {
  const HANDLE out = GetStdHandle(which);
  if (out == INVALID_HANDLE_VALUE || out == nullptr) return false;
  bool ok = true;
  while (ok && len > 0) {
    const void* line_end = std::memchr(bytes, '\n', len);
    const size_t part =
        line_end != nullptr ? size_t(static_cast<const char*>(line_end) - bytes) : len;
    ok = write_handle(out, bytes, part) && (line_end == nullptr || write_handle(out, "\r\n", 2));
    const size_t used = line_end != nullptr ? part + 1 : part;
    bytes += used;
    len -= used;
  }
  return ok;
}

}  // namespace

bool write_standard_output(const char* bytes, size_t len) {
  ++g_system_calls;
  return write_with_line_ends(STD_OUTPUT_HANDLE, bytes, len);
}

bool write_standard_error(const char* bytes, size_t len) {
  ++g_system_calls;
  return write_with_line_ends(STD_ERROR_HANDLE, bytes, len);
}

bool standard_error_is_journal() { return false; }

void ignore_write_signals() {
  // Nothing to do: a write to a closed pipe or past a limit fails by itself here.
}

namespace {

// The system's words for `error`, without the full stop and line end it
// ends in (the caller adds its own).
const char* words_for(DWORD error) {
  static char reason[kFailureReasonMax];
  const DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reason, sizeof reason, nullptr);
  if (len == 0) return "Unknown error";
  size_t end = len;
  while (end > 0 &&
         (reason[end - 1] == '\n' || reason[end - 1] == '\r' || reason[end - 1] == '.')) {
    --end;
  }
  reason[end] = '\0';
  return reason;
}

const char* last_failure_reason() {
  if (g_refusal != nullptr) return g_refusal;
  return words_for(g_last_error);
}

}  // namespace

const char* cross_device_reason() { return words_for(ERROR_NOT_SAME_DEVICE); }

FailureReason failure_reason_now() { return reason_in_words(last_failure_reason()); }
