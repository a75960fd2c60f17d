// The file services msgpick needs from the operating system, and nothing else.
//
// Paths are used exactly as given: relative ones against the working directory.
// Every call answers whether it worked; none of them prints, logs or aborts.
// Handles are plain values; a handle whose `fd` is kNoFile is not open, and every
// call that takes one is harmless on it (it fails, or does nothing).
#ifndef MSGPICK_PLATFORM_PLATFORM_H_
#define MSGPICK_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int kNoFile = -1;

struct FileHandle {
  int fd;
};

enum class ReadResult { kData, kEnd, kError };

// The system's words for a failure, kept where the answer of the call that
// met it goes: copied at once, so that no later call can change them. Empty
// where no call failed.
// Room for the longest words the system gives here (failure_reason_now).
constexpr size_t kFailureReasonMax = 512;
struct FailureReason {
  char words[kFailureReasonMax];
};

// `words` as a failure's reason, cut to fit.
inline FailureReason reason_in_words(const char* words) {
  FailureReason reason;
  std::snprintf(reason.words, sizeof reason.words, "%s", words);
  return reason;
}

// What is known of a file at one moment: which file it is (its device and
// file number), how large it is, when its contents last changed, how many
// names it has and whether it is a regular file.
struct FileIdentity {
  uint64_t device;
  uint64_t file;
  uint64_t size;
  int64_t modified_seconds;
  int64_t modified_nanoseconds;
  int64_t changed_seconds;      // when its status last changed (where the system has no
  int64_t changed_nanoseconds;  // such time, when its contents did)
  uint32_t mode;                // its permission bits and kind, or its attributes
  uint64_t names;
  bool regular;
  uint32_t owner;  // the user the file belongs to (0 where files have no owner)
};

// The same file, whatever it holds now.
inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.file == b.file;
}

// The same file, with the same size and modification time.
inline bool same_file_unchanged(const FileIdentity& a, const FileIdentity& b) {
  return same_file(a, b) && a.size == b.size && a.modified_seconds == b.modified_seconds &&
         a.modified_nanoseconds == b.modified_nanoseconds;
}

// The same, and the same change time too, which no program can set back.
inline bool same_file_untouched(const FileIdentity& a, const FileIdentity& b) {
  return same_file_unchanged(a, b) && a.changed_seconds == b.changed_seconds &&
         a.changed_nanoseconds == b.changed_nanoseconds;
}

// Why the last open here failed, as far as a caller decides anything by it.
enum class OpenFailure {
  kMissing,     // no such file, or a directory of the path is missing
  kNotRegular,  // it is there, but not a file of the kind asked for (or a link)
  kOther,       // anything else: no permission, too many open files, an I/O error
};
OpenFailure last_open_failure();

// How many of the calls here that ask the system (every one that opens,
// reads, writes, looks at, moves or closes a file, or writes an output) the
// process has made so far. Between two of them nothing the process does
// reaches the system, so nothing outside it can see how far it has got.
uint64_t system_calls_made();

// Counts a call to the system made past the functions here: the C library's
// writes of standard output, made whenever its buffer fills. Called after
// anything is printed that way, so that what the process may have shown is
// counted before its next step.
void count_call_made_elsewhere();

// Opens an existing file for reading. Not open if it cannot be opened.
FileHandle open_for_reading(const char* path);

// Opens an existing regular file for reading without waiting on it: a directory,
// a pipe or a device is refused (never opened in a way that could block), and the
// answer is then a handle that is not open. Unless `follow_final_link` is set, a
// path whose last component is a symbolic link is refused too, with no moment
// between a check and the open. When `identity` is given, it is set to the
// file's identity at the time it was opened.
FileHandle open_regular_for_reading(const char* path, FileIdentity* identity = nullptr,
                                    bool follow_final_link = true);

// Opens a regular file or a pipe for reading, never waiting for a writer: a
// pipe with no writer reads as empty, and one with a writer is read to its end.
// Anything else (a directory, a device, a socket) is refused.
FileHandle open_stream_for_reading(const char* path);

// Creates `path` afresh: an old file of that name is removed first, never emptied
// in place (it may be a second name of another file), and the new one is made
// exclusively, without following a symbolic link, readable by its owner only.
// Not open when anything stands in the way (a directory of that name, say).
FileHandle create_for_writing(const char* path);

// Opens `path` for adding to its end, creating a regular file if there is none
// and `create` is set. Every write goes after everything the file already
// holds, a final Ctrl-Z included. A symbolic link in its place is refused, and
// so is anything but a regular file or a pipe that someone reads; it never
// waits for a reader. A file it creates gets the owner and group of the
// working directory where the process may give them (as root), so that the
// program that owns the directory can go on writing it; its mode is 0666 less
// the process's umask.
FileHandle open_for_appending(const char* path, bool create = true);

// Reads up to `capacity` bytes. kData sets `*got` to at least 1; kEnd is the end
// of the file; kError is any failure (a directory, an I/O error).
ReadResult read_bytes(FileHandle file, char* buffer, size_t capacity, size_t* got);

// Writes all `len` bytes, going on after short writes. False on any failure.
bool write_bytes(FileHandle file, const char* bytes, size_t len);

// Appends a block that should reach the file whole: `len` bytes in one write
// where the system allows it. To a regular file nothing is written unless the
// block fits: within the process's file size limit (POSIX), and within the
// free space its file system reports. If a part of it went in all the same
// and the rest fails (a quota, another program's write meanwhile), that part
// is cut off again, but only while nothing follows it: what another program
// appended meanwhile is never cut (the part then stays, cut short). Where the
// file cannot be cut, as for a pipe, nothing more is written. False when the
// block did not go in whole.
bool append_whole_block(FileHandle file, const char* bytes, size_t len);

// Puts what was written on stable storage. False if it could not.
bool sync_file(FileHandle file);

// Closes the handle. False if the close reported a failure (a deferred write
// error, for one). Harmless on a handle that is not open.
bool close_file(FileHandle file);

// The identity of an open file now. False if it cannot be had.
bool identify_file(FileHandle file, FileIdentity* identity);

// The identity of what `path` names now, a final symbolic link itself rather
// than what it points to. False if nothing is there or it cannot be had.
bool identify_path(const char* path, FileIdentity* identity);

// The same for the file a path leads to, through any symbolic links. When it
// fails, last_open_failure() says whether nothing is there (kMissing).
bool identify_target(const char* path, FileIdentity* identity);

// Now, in the seconds of FileIdentity's times.
int64_t file_clock_seconds();

#ifdef MSGPICK_TEST_BUILD
// The test build's clock: while one is set, file_clock_seconds() answers
// what it says, so that a test can stand at any moment of a file's times;
// nullptr gives the system's clock back. The programs a release builds have
// no such setting.
inline int64_t (*g_test_file_clock)() = nullptr;
inline void set_file_clock(int64_t (*clock)()) { g_test_file_clock = clock; }
#endif

// A moment in FileIdentity's units.
struct FileTime {
  int64_t seconds;
  int64_t nanoseconds;
};

// Now, by the clock the file system stamps its times with.
FileTime file_clock_now();

// The step of that clock in nanoseconds, where the file system keeps times
// finely: two writes that close together may get the same time.
int64_t file_clock_step_nanoseconds();

// Gives the file the modification time `like` shows, for a copy that
// stands for that file. False if it could not.
bool set_modified_time(FileHandle file, const FileIdentity& like);

// True when the file's own mode keeps it from being written: no write bit
// for its owner (POSIX), the read-only attribute (Windows).
bool is_read_only(const FileIdentity& file);

// Opens the file `path` names for marking where it stands: for reading and
// writing, never through a final symbolic link, never waiting on it, and
// shared with every other program's opens, writes and renames. Not open
// when it cannot be opened so (a read-only file system, an append-only
// file, another program's open that shares no writing), or when it is not
// the file `expected` describes.
FileHandle open_for_marking(const char* path, const FileIdentity& expected);

// The first `size` bytes of a file, mapped for marking a window at a time
// (so that a run holds a few pages of the list, however long it is): a
// store there changes the file's byte, and no access can make the file
// grow.
struct MappedFile {
  FileHandle file;
  uint64_t size;        // the bytes that may be reached
  char* window;         // the part mapped now, or nullptr
  uint64_t window_at;   // its offset in the file
  uint64_t window_len;  // its length
  void* system;         // what the system keeps for the map; null when none is set up
};

// True when the window mapped now holds `offset`.
inline bool window_holds(const MappedFile& map, uint64_t offset) {
  return map.window != nullptr && offset >= map.window_at &&
         offset - map.window_at < map.window_len;
}

// The window of `step` bytes (the map's last one shorter) that holds `offset`.
struct MapWindow {
  uint64_t at;
  uint64_t len;
};
inline MapWindow window_around(const MappedFile& map, uint64_t offset, uint64_t step) {
  const uint64_t at = offset / step * step;
  return MapWindow{at, map.size - at < step ? map.size - at : step};
}

// Maps the first `size` bytes of `file` (open for marking). False, with
// nothing mapped, where the file system cannot map files for writing.
bool map_for_marking(FileHandle file, uint64_t size, MappedFile* map);

enum class MapAccess {
  kDone,
  kGone,  // the file is shorter than the map by now: nothing was read or stored there
};

// Copies `len` bytes from `offset` of the map into `out`.
MapAccess read_mapped(MappedFile* map, uint64_t offset, char* out, size_t len);

// Stores one byte at `offset` of the map; no call to the system but where
// the window moves.
MapAccess store_mapped(MappedFile* map, uint64_t offset, char value);

// Puts what was stored through the map on stable storage. False if it could not.
bool sync_mapped(MappedFile* map);

// Unmaps it. Harmless on a map that holds nothing.
void unmap_file(MappedFile* map);

// Moves the handle back to the start of its file. False if it cannot.
bool rewind_file(FileHandle file);

// Moves the handle to `offset` bytes from the start of its file. False if it cannot.
bool move_to_offset(FileHandle file, uint64_t offset);

// Gives `to` the permission bits of `from`, and its owner and group as far as
// the process may set them. False when `to` could not be given the owner of
// `from` and so belongs to another user (the process's own); a group or mode
// that cannot be set is not reported.
bool copy_owner_and_mode(FileHandle from, FileHandle to);

// True when a file this process makes can be given the owner of `file`: the
// process is that owner or may give files away (root); always where files
// have no owner. copy_owner_and_mode fails exactly where this is false.
bool may_give_owner_of(const FileIdentity& file);

enum class EntryCheck {
  kOther,    // `path` is not that entry
  kSame,     // `path` is the working directory's entry `name`
  kUnknown,  // it could not be told: never to be taken as "not the same"
};

// Whether `path` is the entry `name` of the working directory: its last
// component is `name`, and the directory that holds it is the working
// directory itself (the same device and file number, which sees through
// links, bind mounts and ".."). A second hard link of that file under
// another name is another entry. With `any_ascii_case`, a last component that
// differs from `name` only in the case of the letters a to z counts as `name`
// on every file system; where the file system ignores case (Windows), case
// is ignored anyway.
EntryCheck names_working_directory_entry(const char* path, const char* name,
                                         bool any_ascii_case = false);

// Told of each name the working directory holds, "." and ".." left out, in
// the directory's own order; the answer is false to stop there. The name
// lives until the next call here.
struct DirectoryNameVisitor {
  bool (*name)(void* context, const char* name);
  void* context;
};

// Reads the names of the working directory, telling the visitor of each:
// how a station file spelt another way (MSGPICK.REJ, msgpick.rej.txt) is
// found where its own name is missing. False when the directory cannot be
// read (the names told before the failure stand).
bool list_working_directory(const DirectoryNameVisitor& visitor);

// Whether the directory that holds the last component of `path` is the
// working directory itself (by device and file number).
EntryCheck lies_in_working_directory(const char* path);

// The identity of the directory that holds the last component of `path`
// (the working directory for a bare name). False if it cannot be had.
bool identify_holding_directory(const char* path, FileIdentity* identity);

// Whether the directory that holds the last component of `path` is reached
// through the same mount as the working directory, so that a file can be
// renamed from the one into the other: kOther for another file system, or
// another mount of the same one (a bind mount, where the devices agree),
// kUnknown where either cannot be looked at.
EntryCheck shares_working_directory_mount(const char* path);

enum class LockResult {
  kLocked,       // this process holds the lock until it ends
  kHeld,         // another process held it for the whole wait
  kUnsupported,  // the file system cannot lock at all here: go on without it
  kFailed,       // anything else (the directory cannot be opened, say): never go on
};

struct LockOutcome {
  LockResult result;
  FailureReason reason;  // for kFailed: the system's words for the call that failed
};

// Takes the exclusive lock of the working directory, waiting up to `wait_ms`
// milliseconds while another process holds it. The lock is held on the file
// `lock_name` there, which only those who may write the directory can open:
// on POSIX systems it is made with the directory's owner and group where the
// process may give them (as root), and read and write for the directory's
// owner, and for its group and others only where they may add files to the
// directory; on Windows, for the user who made it, the system and the
// administrators alone. A lock file that others could open, yet cannot be
// made private, is refused (kFailed). A lock file whose owner may no longer
// write the directory (a former member of its group), and so cannot be
// running msgpick there, is taken back: made afresh, by a process that may
// remove it. The file is left in place for the next
// run; the system releases the lock when the process ends, however it ends.
// Only a file system that has no locks answers kUnsupported; a lock that
// could not be had for any other reason is kFailed.
LockOutcome lock_working_directory(const char* lock_name, unsigned wait_ms);

// After kHeld: who held the lock, where the system tells it ("process 4242
// (flock) of user alice"), else "".
const char* lock_holder();

// Removes a file. False if it is missing or cannot be removed.
bool delete_file(const char* path);

// Renames a file without ever replacing one: fails, changing nothing, when `to`
// exists or lies on another file system. It may move the file to another
// directory of the same file system.
bool rename_no_replace(const char* from, const char* to);

enum class FreeNameRename {
  kRenamed,  // `from` now has the name `to`
  kRefused,  // the file system can neither rename without replacing nor link
             // (some reached through FUSE): nothing changed
  kFailed,   // `to` is taken, lies on another file system, or anything else
};

// rename_no_replace, answering also whether the file system refuses every
// rename that cannot replace.
FreeNameRename rename_to_free_name(const char* from, const char* to);

// Renames `from` to `to` only when nothing is at `to` as it looks: for a
// file system that refuses every rename that cannot replace. The look and
// the rename are one call apart; a file made under `to` between them is
// replaced. Fails, changing nothing, when `to` is taken.
bool rename_after_looking(const char* from, const char* to);

enum class LinkResult {
  kLinked,   // `to` is now a second name of the file `from` names
  kRefused,  // the file system has no hard links (a FAT card, say)
  kFailed,   // `to` is taken, lies on another file system, or anything else
};

// Gives the file `from` names the second name `to`, never replacing a file.
LinkResult link_no_replace(const char* from, const char* to);

// Renames `from` to `to` in one step, replacing the file `to` named: a program
// that opens `to` meanwhile finds either the old file or the new one.
bool rename_replacing(const char* from, const char* to);

// Where the system replaces no file that is open (Windows), closes `file`
// and marks it not open, so that its name can be given to another file;
// elsewhere it leaves the file open.
void let_go_before_replacing(FileHandle* file);

enum class ExchangeResult { kExchanged, kUnsupported, kFailed };

// Swaps the files two names give in one step, where the system can.
ExchangeResult exchange_names(const char* a, const char* b);

// Puts the directory entry of `path` (its directory's contents) on stable
// storage, so a rename done there survives a power cut. False if it could not.
bool sync_directory_of(const char* path);

// The working directory's full path, into `out` of `size` bytes. False if
// it cannot be had or does not fit.
bool current_directory(char* out, size_t size);

enum class DirectoryAccess {
  kWritable,  // this process may add and remove files there
  kNot,       // it may not: no write or search right, a read-only file system (last_failure_reason)
  kUnknown,   // it cannot be told here
};

// Whether this process may make files in the working directory, by the
// system's own test of its rights (root's and a file system's mount
// included), without making one.
DirectoryAccess working_directory_access();

// The bytes this process may still write to the working directory's file
// system (a privileged process the reserved ones too) into `*room`. False
// where the system tells nothing of it.
bool working_directory_room(uint64_t* room);

// Writes to standard output. False on failure.
bool write_standard_output(const char* bytes, size_t len);

// Writes to standard error. False on failure.
bool write_standard_error(const char* bytes, size_t len);

// True when standard error is the system's journal (systemd names it in
// JOURNAL_STREAM), whose lines may begin with a priority such as "<3>".
bool standard_error_is_journal();

// Makes a broken pipe or a file size limit fail the write that meets it, as
// the program already handles, rather than end the process by a signal.
void ignore_write_signals();

// The system's own words for a rename or a link between two file systems.
const char* cross_device_reason();

// The system's own words for why the last call here that failed did so,
// such as "No such file or directory", kept: meaningful only when taken
// right after that call, before any other call here.
FailureReason failure_reason_now();

#endif  // MSGPICK_PLATFORM_PLATFORM_H_
