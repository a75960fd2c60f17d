// The file services msgpick needs from the operating system, and nothing else.
//
// Paths are used exactly as given: relative ones against the working directory.
// Every call answers whether it worked; none of them prints, logs or aborts.
// Handles are plain values; a handle whose `fd` is kNoFile is not open, and every
// call that takes one is harmless on it (it fails, or does nothing).
#ifndef MSGPICK_PLATFORM_PLATFORM_H_
#define MSGPICK_PLATFORM_PLATFORM_H_

#include <cstddef>

constexpr int kNoFile = -1;

struct FileHandle {
  int fd;
};

enum class ReadResult { kData, kEnd, kError };

// Opens an existing file for reading. Not open if it cannot be opened.
FileHandle open_for_reading(const char* path);

// Opens an existing regular file for reading without waiting on it: a directory,
// a pipe or a device is refused (never opened in a way that could block), and the
// answer is then a handle that is not open. When `size` is given, it is set to
// the file's size at the time it was opened.
FileHandle open_regular_for_reading(const char* path, size_t* size = nullptr);

// Creates `path` afresh: an old file of that name is removed first, never emptied
// in place (it may be a second name of another file), and the new one is made
// exclusively, without following a symbolic link, readable by its owner only.
// Not open when anything stands in the way (a directory of that name, say).
FileHandle create_for_writing(const char* path);

// Opens `path` for adding to its end, creating it if needed. Every write goes
// after everything the file already holds, a final Ctrl-Z included.
FileHandle open_for_appending(const char* path);

// Reads up to `capacity` bytes. kData sets `*got` to at least 1; kEnd is the end
// of the file; kError is any failure (a directory, an I/O error).
ReadResult read_bytes(FileHandle file, char* buffer, size_t capacity, size_t* got);

// Writes all `len` bytes, going on after short writes. False on any failure.
bool write_bytes(FileHandle file, const char* bytes, size_t len);

// Puts what was written on stable storage. False if it could not.
bool sync_file(FileHandle file);

// Closes the handle. False if the close reported a failure (a deferred write
// error, for one). Harmless on a handle that is not open.
bool close_file(FileHandle file);

// Gives `to` the permission bits of `from`, and its owner and group as far as
// the process may set them. Failures are silent: a copy that keeps the
// process's own owner is still a good copy.
void copy_owner_and_mode(FileHandle from, FileHandle to);

// True when `path`, with every link and ".." resolved, names the entry `name`
// of the working directory itself (not merely another name of the same file).
bool names_working_directory_entry(const char* path, const char* name);

// Removes a file. False if it is missing or cannot be removed.
bool delete_file(const char* path);

// Renames a file without ever replacing one: fails, changing nothing, when `to`
// exists or lies on another file system. It may move the file to another
// directory of the same file system.
bool rename_no_replace(const char* from, const char* to);

// Puts the directory entry of `path` (its directory's contents) on stable
// storage, so a rename done there survives a power cut. False if it could not.
bool sync_directory_of(const char* path);

// Writes to standard output. False on failure.
bool write_standard_output(const char* bytes, size_t len);

// The system's own words for why the last call here that failed did so, such
// as "No such file or directory". Meaningful only right after that call.
const char* last_failure_reason();

#endif  // MSGPICK_PLATFORM_PLATFORM_H_
