// The file services on Windows, written against the Win32 API.
//
// A FileHandle's `fd` is a slot in a small table of Win32 handles: msgpick
// never holds more than a few files open at once. Paths arrive as the
// process's code page has them (as typed) and are widened with that code
// page, so that names with bytes 128 to 255 name the files the user meant.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace {

constexpr int kSlots = 16;
constexpr int kWidePathMax = 32768;  // the longest path Win32 accepts

HANDLE g_handles[kSlots];
bool g_not_regular = false;  // the last refusal was of a file that is not a regular one
DWORD g_last_error = 0;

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

}  // namespace

FileHandle open_for_reading(const char* path) {
  g_not_regular = false;
  return take_slot(open_wide(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
}

FileHandle open_regular_for_reading(const char* path, size_t* size) {
  g_not_regular = false;
  const FileHandle file = open_for_reading(path);  // a directory does not open this way
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE) return file;
  LARGE_INTEGER file_size;
  if (GetFileType(handle) != FILE_TYPE_DISK || GetFileSizeEx(handle, &file_size) == 0) {
    close_file(file);
    g_not_regular = true;
    return FileHandle{kNoFile};
  }
  if (size != nullptr) *size = static_cast<size_t>(file_size.QuadPart);
  return file;
}

FileHandle create_for_writing(const char* path) {
  // Removing first, then creating only a new file, never writes through an
  // old name: a link or a second name of another file is simply replaced.
  delete_file(path);
  return take_slot(open_wide(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
}

FileHandle open_for_appending(const char* path) {
  // With append access only, every write goes to the end of the file.
  return take_slot(open_wide(path, FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL));
}

ReadResult read_bytes(FileHandle file, char* buffer, size_t capacity, size_t* got) {
  *got = 0;
  g_not_regular = false;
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
  const HANDLE handle = handle_of(file);
  return handle != INVALID_HANDLE_VALUE && write_handle(handle, bytes, len);
}

bool sync_file(FileHandle file) {
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE) return false;
  return remember_failure(FlushFileBuffers(handle) != 0);
}

bool close_file(FileHandle file) {
  const HANDLE handle = handle_of(file);
  if (handle == INVALID_HANDLE_VALUE) return true;
  g_handles[file.fd] = nullptr;
  return remember_failure(CloseHandle(handle) != 0);
}

void copy_owner_and_mode(FileHandle, FileHandle) {
  // A new file takes the access rights of its directory, as the list had:
  // there are no owner and mode bits to carry over.
}

bool names_working_directory_entry(const char* path, const char* name) {
  if (!widen(path, g_path) || !widen(name, g_second_path)) return false;
  static wchar_t full_path[kWidePathMax];
  static wchar_t full_name[kWidePathMax];
  const DWORD path_len = GetFullPathNameW(g_path, kWidePathMax, full_path, nullptr);
  const DWORD name_len = GetFullPathNameW(g_second_path, kWidePathMax, full_name, nullptr);
  if (path_len == 0 || path_len >= kWidePathMax || name_len == 0 || name_len >= kWidePathMax) {
    return false;
  }
  // Windows file names ignore case.
  return CompareStringOrdinal(full_path, -1, full_name, -1, TRUE) == CSTR_EQUAL;
}

bool delete_file(const char* path) {
  if (!widen(path, g_path)) return false;
  return remember_failure(DeleteFileW(g_path) != 0);
}

bool rename_no_replace(const char* from, const char* to) {
  if (!widen(from, g_path) || !widen(to, g_second_path)) return false;
  // Without MOVEFILE_REPLACE_EXISTING it fails when `to` exists, and without
  // MOVEFILE_COPY_ALLOWED when `to` lies on another volume.
  return remember_failure(MoveFileExW(g_path, g_second_path, MOVEFILE_WRITE_THROUGH) != 0);
}

bool sync_directory_of(const char*) {
  // Each rename was written through (MOVEFILE_WRITE_THROUGH), and a directory
  // cannot be flushed on its own here.
  return true;
}

bool write_standard_output(const char* bytes, size_t len) {
  // The console's own line ends: each "\n" goes out as CR LF.
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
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

const char* last_failure_reason() {
  if (g_not_regular) return "Not a regular file";
  static char reason[512];
  const DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, g_last_error, 0, reason, sizeof reason, nullptr);
  if (len == 0) return "Unknown error";
  // The system's text ends in a full stop and a line end; the caller adds its own.
  size_t end = len;
  while (end > 0 &&
         (reason[end - 1] == '\n' || reason[end - 1] == '\r' || reason[end - 1] == '.')) {
    --end;
  }
  reason[end] = '\0';
  return reason;
}
