// File services on POSIX systems (Linux first: the no-replace rename and the
// exchange of two names use renameat2 where the kernel and file system have it).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // renameat2, RENAME_NOREPLACE, RENAME_EXCHANGE, O_PATH
#endif

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

constexpr size_t kPathMax = PATH_MAX;
constexpr long kLockPollMs = 50;
// How long a lock file that may not be opened is tried again: the moment
// between another run's making it and its giving it to the station.
constexpr long long kLockDeniedGraceMs = 1000;
// How many times a run opens the lock file again, where the one it opened
// left the name before it could be locked.
constexpr int kLockRoundsMax = 8;

#ifdef O_PATH
constexpr int kDirectoryLookup = O_PATH | O_DIRECTORY;  // needs no right to list it
#else
constexpr int kDirectoryLookup = O_RDONLY | O_DIRECTORY;
#endif

OpenFailure g_open_failure = OpenFailure::kOther;
const char* g_refusal =
    nullptr;                  // why the last open refused a file that is not of the kind asked for
int g_lock_fd = -1;           // the station's lock file, locked until the process ends
uint64_t g_system_calls = 0;  // see system_calls_made

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Notes why an open failed; the answer is always a handle that is not open.
FileHandle failed_open() {
  if (errno == ENOENT || errno == ENOTDIR) {
    g_open_failure = OpenFailure::kMissing;
  } else if (errno == ELOOP) {  // O_NOFOLLOW met a final symbolic link
    g_refusal = "Is a symbolic link";
    g_open_failure = OpenFailure::kNotRegular;
  } else {
    g_open_failure = OpenFailure::kOther;
  }
  return FileHandle{kNoFile};
}

// Refuses an open file that is not of the kind asked for (`wanted` says what
// was), or whose kind could not be told (`status` is null then).
FileHandle refused(int fd, const struct stat* status, const char* wanted) {
  const int error = errno;
  close(fd);
  errno = error;
  if (status == nullptr) {
    g_open_failure = OpenFailure::kOther;
  } else {
    g_refusal = S_ISDIR(status->st_mode) ? "Is a directory" : wanted;
    g_open_failure = OpenFailure::kNotRegular;
  }
  return FileHandle{kNoFile};
}

constexpr const char* kNotRegular = "Not a regular file";
constexpr const char* kNotRegularOrPipe = "Not a regular file or pipe";

void fill_identity(const struct stat& status, FileIdentity* identity) {
  identity->device = static_cast<uint64_t>(status.st_dev);
  identity->file = static_cast<uint64_t>(status.st_ino);
  identity->size = static_cast<uint64_t>(status.st_size);
  identity->modified_seconds = static_cast<int64_t>(status.st_mtim.tv_sec);
  identity->modified_nanoseconds = static_cast<int64_t>(status.st_mtim.tv_nsec);
  identity->changed_seconds = static_cast<int64_t>(status.st_ctim.tv_sec);
  identity->changed_nanoseconds = static_cast<int64_t>(status.st_ctim.tv_nsec);
  identity->mode = static_cast<uint32_t>(status.st_mode);
  identity->names = static_cast<uint64_t>(status.st_nlink);
  identity->regular = S_ISREG(status.st_mode);
  identity->owner = static_cast<uint32_t>(status.st_uid);
}

bool clear_non_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Copies the directory part of `path` ("." when it has none) into `dir`.
bool copy_directory_part(const char* path, char (&dir)[kPathMax]) {
  const char* last_slash = strrchr(path, '/');
  if (last_slash == nullptr) {
    dir[0] = '.';
    dir[1] = '\0';
    return true;
  }
  size_t len = static_cast<size_t>(last_slash - path);
  if (len == 0) len = 1;  // "/name": the root directory
  if (len >= kPathMax) return false;
  memcpy(dir, path, len);
  dir[len] = '\0';
  return true;
}

bool stat_directory(const char* path, struct stat* status) {
  const int fd = open_retrying(path, kDirectoryLookup, 0);
  if (fd < 0) return false;
  const bool stated = fstat(fd, status) == 0;
  close(fd);
  return stated;
}

// Equal but for the case of the letters a to z; every other byte as it is.
bool equal_ignoring_ascii_case(const char* a, const char* b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (; *a != '\0' && fold(*a) == fold(*b); ++a, ++b) {
  }
  return fold(*a) == fold(*b);
}

// Whether the link that just failed did so because the file system has no
// hard links (or keeps them from this user).
bool no_links_here() { return errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS; }

long long monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The milliseconds of the nanoseconds (below 10^9) by a multiplication
  // that is the division exactly: a 32-bit ARM's division helper, which a
  // compiler may call where it makes code small, would tie the program to
  // its runtime library.
  const uint64_t ms = (uint64_t(now.tv_nsec) * 1125899907ULL) >> 50;
  return static_cast<long long>(now.tv_sec) * 1000 + static_cast<long long>(ms);
}

// Whether `len` more bytes at the end of the regular file `fd`, which
// `status` describes, stay within the process's file size limit and the room
// its file system reports: the bytes its last block holds beyond its end,
// and the blocks this process may still take (root may take the reserved
// ones too). Where the file system tells nothing of its room, the write is
// tried. False with errno EFBIG or ENOSPC, as the write would have failed.
bool block_fits(int fd, const struct stat& status, size_t len) {
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size + len > static_cast<uint64_t>(limit.rlim_cur)) {
    errno = EFBIG;
    return false;
  }
  struct statvfs room;
  if (fstatvfs(fd, &room) != 0 || room.f_frsize == 0 || room.f_blocks == 0) return true;
  const uint64_t allocated = static_cast<uint64_t>(status.st_blocks) * 512;
  const uint64_t slack = allocated > size ? allocated - size : 0;
  const uint64_t wanted = len > slack ? len - slack : 0;
  const uint64_t block = static_cast<uint64_t>(room.f_frsize);
  const uint64_t free_blocks = static_cast<uint64_t>(geteuid() == 0 ? room.f_bfree : room.f_bavail);
  // More blocks wanted than are free exactly when more bytes are wanted than
  // the free blocks hold: no 64-bit divide, which a 32-bit ARM leaves to the
  // compiler's runtime library.
  if (wanted > free_blocks * block) {
    errno = ENOSPC;
    return false;
  }
  return true;
}

// The permission bits of the lock file: read and write for those who may
// add files to the station directory `here` (its owner; its group and others
// only where they may write and search it), and for nobody else. Group bits
// only while the file has the directory's group.
mode_t station_writers_bits(const struct stat& here, gid_t file_group) {
  mode_t bits = S_IRUSR | S_IWUSR;
  const mode_t group_writes = S_IWGRP | S_IXGRP;
  const mode_t others_write = S_IWOTH | S_IXOTH;
  if ((here.st_mode & group_writes) == group_writes && file_group == here.st_gid) {
    bits |= S_IRGRP | S_IWGRP;
  }
  if ((here.st_mode & others_write) == others_write) bits |= S_IROTH | S_IWOTH;
  return bits;
}

// Opens the lock file, making it if there is none: made exclusively, never
// through a symbolic link, and readable by its maker alone until it is given
// to the station. Read and write: a lock over NFS needs the file open for
// writing. Never waits (a pipe in its place is opened, then refused).
int open_lock_file(const char* name, bool* created) {
  constexpr int kLockOpen = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = open_retrying(name, kLockOpen, 0);
  if (fd < 0 && errno == ENOENT) {
    fd = open_retrying(name, kLockOpen | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    *created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open_retrying(name, kLockOpen, 0);  // made meanwhile
  }
  return fd;
}

// Gives a lock file this run has just made the station directory's owner and
// group where the process may (as root), or at least its group, and the
// bits of those who may write the station.
void give_to_station(int fd, const struct stat& here) {
  // Each as far as the process may: a group alone is the best a user can give.
  if (fchown(fd, here.st_uid, here.st_gid) != 0 &&
      fchown(fd, static_cast<uid_t>(-1), here.st_gid) != 0) {
    // the file keeps the group it was made with
  }
  struct stat made;
  if (fstat(fd, &made) == 0) (void)fchmod(fd, station_writers_bits(here, made.st_gid));
}

// Who held the lock when a wait for it gave up ("" where it is not known),
// and the system's table of locks, read to find it out.
char g_lock_holder[256];
char g_locks_table[size_t{64} * 1024];
char g_user_entry[4096];

// Reads a small file of the system's whole (as much as fits) into `out`,
// ended by a NUL: its length, or 0.
size_t read_system_file(const char* path, char* out, size_t size) {
  const int fd = open_retrying(path, O_RDONLY, 0);
  if (fd < 0) return 0;
  size_t len = 0;
  while (len + 1 < size) {
    const ssize_t n = read(fd, out + len, size - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += size_t(n);
  }
  close(fd);
  out[len] = '\0';
  return len;
}

// Notes who holds the lock on the open file `fd`, where the system's table
// of locks tells it (Linux's /proc/locks): "process 4242 (flock) of user
// alice".
void note_lock_holder(int fd) {
  g_lock_holder[0] = '\0';
  struct stat status;
  if (fstat(fd, &status) != 0 ||
      read_system_file("/proc/locks", g_locks_table, sizeof g_locks_table) == 0) {
    return;
  }
  long pid = 0;
  for (char* line = g_locks_table; line != nullptr && *line != '\0' && pid == 0;) {
    char* end = strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->".
    if (strstr(line, "->") == nullptr) {
      char* at = line;
      for (int field = 0; field < 4 && at != nullptr; ++field) {  // to the process's number
        at += strspn(at, " ");
        at = strchr(at, ' ');
      }
      char* rest = nullptr;
      const long holder = at != nullptr ? strtol(at, &rest, 10) : 0;
      const unsigned long file_major = rest != nullptr ? strtoul(rest, &rest, 16) : 0;
      const unsigned long file_minor =
          rest != nullptr && *rest == ':' ? strtoul(rest + 1, &rest, 16) : 0;
      const unsigned long long file_number =
          rest != nullptr && *rest == ':' ? strtoull(rest + 1, &rest, 10) : 0;
      if (holder > 0 && file_major == major(status.st_dev) && file_minor == minor(status.st_dev) &&
          file_number == status.st_ino) {
        pid = holder;
      }
    }
    line = end != nullptr ? end + 1 : nullptr;
  }
  if (pid <= 0) return;
  char path[64];
  char name[64] = "";
  snprintf(path, sizeof path, "/proc/%ld/comm", pid);
  const size_t name_len = read_system_file(path, name, sizeof name);
  if (name_len > 0 && name[name_len - 1] == '\n') name[name_len - 1] = '\0';
  snprintf(path, sizeof path, "/proc/%ld", pid);
  struct stat process;
  if (stat(path, &process) != 0) {
    snprintf(g_lock_holder, sizeof g_lock_holder, "process %ld", pid);
    return;
  }
  struct passwd user;
  struct passwd* found = nullptr;
  const bool named =
      getpwuid_r(process.st_uid, &user, g_user_entry, sizeof g_user_entry, &found) == 0 &&
      found != nullptr;
  char who[128];
  if (named) {
    snprintf(who, sizeof who, "user %s", user.pw_name);
  } else {
    snprintf(who, sizeof who, "user %lu", static_cast<unsigned long>(process.st_uid));
  }
  snprintf(g_lock_holder, sizeof g_lock_holder, "process %ld%s%s%s of %s", pid,
           *name != '\0' ? " (" : "", name, *name != '\0' ? ")" : "", who);
}

// True when the user `owner` may add files to the station directory `here`
// as far as its bits tell: root, its owner by the owner's bits, and anyone
// where its group's or others' bits let them write and search it (a member
// of its group is not told apart from another user there).
bool may_write_station(uid_t owner, const struct stat& here) {
  constexpr mode_t kOwnerWrites = S_IWUSR | S_IXUSR;
  constexpr mode_t kGroupWrites = S_IWGRP | S_IXGRP;
  constexpr mode_t kOthersWrite = S_IWOTH | S_IXOTH;
  if (owner == 0) return true;
  if (owner == here.st_uid && (here.st_mode & kOwnerWrites) == kOwnerWrites) return true;
  return (here.st_mode & kGroupWrites) == kGroupWrites ||
         (here.st_mode & kOthersWrite) == kOthersWrite;
}

// Takes back the lock file `old` of a user who may no longer write the
// station (a former member of its group, since the directory was closed to
// them), who could otherwise hold every run off: it is removed and made
// afresh for the station. Done under the directory's own lock, so that two
// runs taking it back at once make one file between them (the second finds
// the new one); a directory whose lock is held by anyone else for a second
// (which those who cannot write it may take too) is gone on without.
// Answers the new file, open, or -1 where this process may not remove it
// (it may not write the station either) or cannot make it.
int take_back_lock_file(const char* name, const struct stat& here, const struct stat& old) {
  const int dir = open_retrying(".", O_RDONLY | O_DIRECTORY, 0);
  const long long give_up = monotonic_ms() + kLockDeniedGraceMs;
  while (dir >= 0 && flock(dir, LOCK_EX | LOCK_NB) != 0 && monotonic_ms() < give_up) {
    const struct timespec pause = {0, kLockPollMs * 1000000};
    nanosleep(&pause, nullptr);
  }
  struct stat now;
  int fd = -1;
  const bool still_old =
      lstat(name, &now) == 0 && now.st_dev == old.st_dev && now.st_ino == old.st_ino;
  if (!still_old || unlink(name) == 0) {
    bool created = false;
    fd = open_lock_file(name, &created);
    if (fd >= 0 && created) give_to_station(fd, here);
  }
  const int error = errno;
  if (dir >= 0) close(dir);  // the directory's lock goes with it
  errno = error;
  return fd;
}

// True when the open lock file is a regular file that nobody but those who
// may write the station can open: wider bits are taken away where it has
// the station's name alone (never through a second name, which might be any
// file). False, with the reason noted, where that cannot be made so.
bool opened_only_by_station_writers(int fd, const struct stat& here) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    g_refusal = S_ISDIR(status.st_mode) ? "Is a directory" : kNotRegular;
    return false;
  }
  const mode_t wider = status.st_mode & 0077 & ~station_writers_bits(here, status.st_gid);
  if (wider == 0) return true;
  if (status.st_nlink == 1 && fchmod(fd, status.st_mode & 07777 & ~wider) == 0) return true;
  g_refusal = "It may be opened by users who cannot write the station directory";
  return false;
}

}  // namespace

OpenFailure last_open_failure() { return g_open_failure; }

uint64_t system_calls_made() { return g_system_calls; }

void count_call_made_elsewhere() { ++g_system_calls; }

FileHandle open_for_reading(const char* path) {
  ++g_system_calls;
  g_refusal = nullptr;
  const int fd = open_retrying(path, O_RDONLY, 0);
  return fd < 0 ? failed_open() : FileHandle{fd};
}

FileHandle open_regular_for_reading(const char* path, FileIdentity* identity,
                                    bool follow_final_link) {
  ++g_system_calls;
  // O_NONBLOCK keeps a pipe without a writer from holding the run; it changes
  // nothing for the regular file that is kept.
  g_refusal = nullptr;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow_final_link ? 0 : O_NOFOLLOW);
  const int fd = open_retrying(path, flags, 0);
  if (fd < 0) return failed_open();
  struct stat status;
  const bool stated = fstat(fd, &status) == 0;
  if (!stated || !S_ISREG(status.st_mode)) {
    return refused(fd, stated ? &status : nullptr, kNotRegular);
  }
  if (identity != nullptr) fill_identity(status, identity);
  return FileHandle{fd};
}

FileHandle open_stream_for_reading(const char* path) {
  ++g_system_calls;
  // Opened without waiting for a writer; a pipe is then read as usual, so
  // that it is read to its end if it has a writer, and is empty if not.
  g_refusal = nullptr;
  const int fd = open_retrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) return failed_open();
  struct stat status;
  const bool stated = fstat(fd, &status) == 0;
  if (!stated || !(S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode))) {
    return refused(fd, stated ? &status : nullptr, kNotRegularOrPipe);
  }
  if (S_ISFIFO(status.st_mode) && !clear_non_blocking(fd)) return refused(fd, nullptr, nullptr);
  return FileHandle{fd};
}

FileHandle create_for_writing(const char* path) {
  ++g_system_calls;
  // A failed removal (none there) is fine; anything that still stands in the
  // way makes the exclusive create fail.
  g_refusal = nullptr;
  unlink(path);
  const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd >= 0) return FileHandle{fd};
  // What could not be removed, told for what it is.
  struct stat there;
  if (errno == EEXIST && lstat(path, &there) == 0 && S_ISDIR(there.st_mode)) {
    g_refusal = "Is a directory";
  }
  return failed_open();
}

FileHandle open_for_appending(const char* path, bool create) {
  ++g_system_calls;
  // Non-blocking: a pipe that nobody reads fails to open (ENXIO) instead of
  // waiting, and a full one refuses a write instead of holding the run.
  g_refusal = nullptr;
  constexpr int kAppend = O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  int fd = open_retrying(path, kAppend, 0);
  bool created = false;
  if (fd < 0 && errno == ENOENT && create) {
    fd = open_retrying(path, kAppend | O_CREAT | O_EXCL, 0666);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open_retrying(path, kAppend, 0);  // made meanwhile
  }
  if (fd < 0) return failed_open();
  struct stat status;
  const bool stated = fstat(fd, &status) == 0;
  if (!stated || !(S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode))) {
    return refused(fd, stated ? &status : nullptr, kNotRegularOrPipe);
  }
  struct stat here;
  if (created && stat(".", &here) == 0 &&
      (here.st_uid != status.st_uid || here.st_gid != status.st_gid)) {
    if (fchown(fd, here.st_uid, here.st_gid) != 0) {
      // only root may; others keep their own
    }
  }
  return FileHandle{fd};
}

ReadResult read_bytes(FileHandle file, char* buffer, size_t capacity, size_t* got) {
  ++g_system_calls;
  *got = 0;
  g_refusal = nullptr;
  if (file.fd < 0) return ReadResult::kError;
  ssize_t n;
  do {
    n = read(file.fd, buffer, capacity);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ReadResult::kError;
  if (n == 0) return ReadResult::kEnd;
  *got = static_cast<size_t>(n);
  return ReadResult::kData;
}

bool write_bytes(FileHandle file, const char* bytes, size_t len) {
  ++g_system_calls;
  g_refusal = nullptr;
  if (file.fd < 0) return false;
  while (len > 0) {
    const ssize_t n = write(file.fd, bytes, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool append_whole_block(FileHandle file, const char* bytes, size_t len) {
  ++g_system_calls;
  if (file.fd < 0) return false;
  struct stat status;
  const bool regular = fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode);
  if (regular && !block_fits(file.fd, status, len)) return false;
  size_t written = 0;
  while (written < len) {
    const ssize_t n = write(file.fd, bytes + written, len - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (written == len) return true;
  const int error = errno;
  // With O_APPEND the offset is the end of what this process wrote: the part
  // that went in ends there, and is cut off only if nothing follows it.
  const off_t end = written > 0 ? lseek(file.fd, 0, SEEK_CUR) : -1;
  if (regular && end >= static_cast<off_t>(written) && fstat(file.fd, &status) == 0 &&
      status.st_size == end) {
    int result;
    do {
      result = ftruncate(file.fd, end - static_cast<off_t>(written));
    } while (result != 0 && errno == EINTR);
  }
  errno = error;
  return false;
}

bool sync_file(FileHandle file) {
  ++g_system_calls;
  if (file.fd < 0) return false;
  int result;
  do {
    result = fsync(file.fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool close_file(FileHandle file) {
  ++g_system_calls;
  if (file.fd < 0) return true;
  // Linux closes the descriptor even when close() reports EINTR: never retry.
  return close(file.fd) == 0;
}

bool identify_file(FileHandle file, FileIdentity* identity) {
  ++g_system_calls;
  struct stat status;
  if (file.fd < 0 || fstat(file.fd, &status) != 0) return false;
  fill_identity(status, identity);
  return true;
}

bool identify_path(const char* path, FileIdentity* identity) {
  ++g_system_calls;
  struct stat status;
  if (lstat(path, &status) != 0) return false;
  fill_identity(status, identity);
  return true;
}

bool identify_target(const char* path, FileIdentity* identity) {
  ++g_system_calls;
  struct stat status;
  if (stat(path, &status) != 0) {
    failed_open();
    return false;
  }
  fill_identity(status, identity);
  return true;
}

int64_t file_clock_seconds() {
#ifdef MSGPICK_TEST_BUILD
  if (g_test_file_clock != nullptr) return g_test_file_clock();
#endif
  return static_cast<int64_t>(time(nullptr));
}

bool may_give_owner_of(const FileIdentity& file) {
  ++g_system_calls;
  const uid_t me = geteuid();
  return me == 0 || me == static_cast<uid_t>(file.owner);
}

FileTime file_clock_now() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return FileTime{static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}

int64_t file_clock_step_nanoseconds() {
  // Linux stamps files by its coarse clock, one timer tick at a time.
  constexpr int64_t kAssumedStep = 10000000;  // HZ=100, the coarsest tick in use
#ifdef CLOCK_REALTIME_COARSE
  struct timespec step;
  if (clock_getres(CLOCK_REALTIME_COARSE, &step) == 0) {
    const int64_t ns = static_cast<int64_t>(step.tv_sec) * 1000000000 + step.tv_nsec;
    if (ns > 0) return ns;
  }
#endif
  return kAssumedStep;
}

bool set_modified_time(FileHandle file, const FileIdentity& like) {
  ++g_system_calls;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the time it was last read stays its own
  times[1].tv_sec = static_cast<time_t>(like.modified_seconds);
  times[1].tv_nsec = static_cast<long>(like.modified_nanoseconds);
  return file.fd >= 0 && futimens(file.fd, times) == 0;
}

bool is_read_only(const FileIdentity& file) { return (file.mode & S_IWUSR) == 0; }

FileHandle open_for_marking(const char* path, const FileIdentity& expected) {
  ++g_system_calls;
  g_refusal = nullptr;
  const int fd = open_retrying(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0);
  if (fd < 0) return failed_open();
  struct stat status;
  const bool stated = fstat(fd, &status) == 0;
  if (!stated || !S_ISREG(status.st_mode))
    return refused(fd, stated ? &status : nullptr, kNotRegular);
  FileIdentity now{};
  fill_identity(status, &now);
  if (!same_file(now, expected)) {
    close(fd);
    g_refusal = "Another file took its name";
    g_open_failure = OpenFailure::kOther;
    return FileHandle{kNoFile};
  }
  return FileHandle{fd};
}

bool rewind_file(FileHandle file) {
  ++g_system_calls;
  return file.fd >= 0 && lseek(file.fd, 0, SEEK_SET) == 0;
}

bool move_to_offset(FileHandle file, uint64_t offset) {
  ++g_system_calls;
  if (file.fd < 0 || offset > uint64_t(INT64_MAX)) return false;  // off_t is 64 bits
  return lseek(file.fd, off_t(offset), SEEK_SET) == off_t(offset);
}

bool copy_owner_and_mode(FileHandle from, FileHandle to) {
  ++g_system_calls;
  struct stat status;
  if (from.fd < 0 || to.fd < 0 || fstat(from.fd, &status) != 0) return false;
  // Owner first: a change of owner clears the set-id bits that the mode then
  // puts back. Without the right to give the file away, keep at least the
  // group; the copy still has the list's owner if that is the process's own.
  bool owner_given = fchown(to.fd, status.st_uid, status.st_gid) == 0;
  const int error = errno;
  if (!owner_given) {
    if (fchown(to.fd, static_cast<uid_t>(-1), status.st_gid) != 0) {
      // a group is best effort
    }
    struct stat made;
    owner_given = fstat(to.fd, &made) == 0 && made.st_uid == status.st_uid;
  }
  (void)fchmod(to.fd, status.st_mode & 07777);  // best effort, as documented
  errno = error;
  return owner_given;
}

EntryCheck names_working_directory_entry(const char* path, const char* name, bool any_ascii_case) {
  ++g_system_calls;
  const char* last_slash = strrchr(path, '/');
  const char* last = last_slash != nullptr ? last_slash + 1 : path;
  if (!(any_ascii_case ? equal_ignoring_ascii_case(last, name) : strcmp(last, name) == 0)) {
    return EntryCheck::kOther;
  }
  return lies_in_working_directory(path);
}

namespace {

char g_holding_directory[kPathMax];

// The status of the directory that holds the last component of `path`
// (its path left in g_holding_directory) and of the working directory.
bool stat_holder_and_here(const char* path, struct stat* holder, struct stat* here) {
  return copy_directory_part(path, g_holding_directory) &&
         stat_directory(g_holding_directory, holder) && stat_directory(".", here);
}

}  // namespace

namespace {

// The working directory's entries as the system hands them over, a buffer
// at a time: a station directory's names fit one or two of them. Read
// straight into it (getdents64), where opendir would take its own from the
// heap.
alignas(struct dirent64) char g_directory_entries[32 * 1024];

}  // namespace

bool list_working_directory(const DirectoryNameVisitor& visitor) {
  ++g_system_calls;
  const int fd = open_retrying(".", O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  bool read = true;
  bool more = true;
  while (more) {
    const ssize_t got = getdents64(fd, g_directory_entries, sizeof g_directory_entries);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      read = got == 0;
      break;
    }
    for (size_t at = 0; at < size_t(got) && more;) {
      struct dirent64 entry_head;
      memcpy(&entry_head, g_directory_entries + at, offsetof(struct dirent64, d_name));
      const char* name = g_directory_entries + at + offsetof(struct dirent64, d_name);
      at += entry_head.d_reclen;
      if (entry_head.d_reclen == 0) break;  // never: the system's records are whole
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      more = visitor.name(visitor.context, name);
    }
  }
  const int error = errno;
  close(fd);
  errno = error;
  return read;
}

EntryCheck lies_in_working_directory(const char* path) {
  ++g_system_calls;
  struct stat holder;
  struct stat here;
  if (!stat_holder_and_here(path, &holder, &here)) return EntryCheck::kUnknown;
  const bool same = holder.st_dev == here.st_dev && holder.st_ino == here.st_ino;
  return same ? EntryCheck::kSame : EntryCheck::kOther;
}

EntryCheck shares_working_directory_mount(const char* path) {
  ++g_system_calls;
  struct stat holder;
  struct stat here;
  if (!stat_holder_and_here(path, &holder, &here)) return EntryCheck::kUnknown;
  if (holder.st_dev != here.st_dev) return EntryCheck::kOther;
#ifdef STATX_MNT_ID
  // Two mounts of one file system show the same device; their mount ids
  // differ. A kernel without them (before Linux 5.8) leaves them out.
  struct statx holder_mount;
  struct statx here_mount;
  if (statx(AT_FDCWD, g_holding_directory, 0, STATX_MNT_ID, &holder_mount) == 0 &&
      statx(AT_FDCWD, ".", 0, STATX_MNT_ID, &here_mount) == 0 &&
      (holder_mount.stx_mask & here_mount.stx_mask & STATX_MNT_ID) != 0 &&
      holder_mount.stx_mnt_id != 0 && here_mount.stx_mnt_id != 0 &&  // 0: not told (an emulator)
      holder_mount.stx_mnt_id != here_mount.stx_mnt_id) {
    return EntryCheck::kOther;
  }
#endif
  return EntryCheck::kSame;
}

bool identify_holding_directory(const char* path, FileIdentity* identity) {
  ++g_system_calls;
  static char dir[kPathMax];
  struct stat holder;
  if (!copy_directory_part(path, dir) || !stat_directory(dir, &holder)) return false;
  fill_identity(holder, identity);
  return true;
}

namespace {

// True when the open lock file is still the one its name holds: a file
// taken back meanwhile has left the name, and a lock on it excludes nobody.
bool still_named(int fd, const char* name) {
  struct stat held;
  struct stat named;
  return fstat(fd, &held) == 0 && lstat(name, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The lock of lock_working_directory, and what became of it.
LockResult take_lock(const char* lock_name, unsigned wait_ms) {
  ++g_system_calls;
  if (g_lock_fd >= 0) return LockResult::kLocked;
  g_refusal = nullptr;
  struct stat here;
  if (stat(".", &here) != 0) return LockResult::kFailed;
  const long long give_up = monotonic_ms() + wait_ms;
  // Each round opens the file the name holds; a round ends where that file
  // left the name (another run took it back) before it was locked.
  for (int round = 0;; ++round) {
    if (round == kLockRoundsMax) {
      g_refusal = "The lock file keeps being replaced";
      return LockResult::kFailed;
    }
    const long long denied_until = monotonic_ms() + kLockDeniedGraceMs;
    int fd = -1;
    for (;;) {
      bool created = false;
      fd = open_lock_file(lock_name, &created);
      if (fd >= 0 && created) give_to_station(fd, here);
      if (fd >= 0 || errno != EACCES || monotonic_ms() >= denied_until) break;
      // Another run may have made it a moment ago, and not yet given it to
      // the station's owner.
      const struct timespec pause = {0, kLockPollMs * 1000000};
      nanosleep(&pause, nullptr);
    }
    // A lock file of a user who may no longer write the station is taken
    // back, whether it could be opened or not.
    struct stat there;
    const int open_error = errno;
    if ((fd >= 0 || open_error == EACCES) && lstat(lock_name, &there) == 0 &&
        S_ISREG(there.st_mode) && !may_write_station(there.st_uid, here)) {
      if (fd >= 0) close(fd);
      fd = take_back_lock_file(lock_name, here, there);
    } else if (fd < 0) {
      errno = open_error;  // the open's words, not the look's at a name that is not there
    }
    if (fd < 0) {
      failed_open();
      return LockResult::kFailed;
    }
    if (!opened_only_by_station_writers(fd, here)) {
      close(fd);
      return LockResult::kFailed;
    }
    bool moved = false;
    for (;;) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (!still_named(fd, lock_name)) {
          moved = true;
          break;
        }
        g_lock_fd = fd;  // held until the process ends: the system lets it go then
        return LockResult::kLocked;
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EWOULDBLOCK) {
        close(fd);
        // Only a file system without locks lets the run go on unlocked.
        bool no_locks =
            error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
#if ENOTSUP != EOPNOTSUPP
        no_locks = no_locks || error == ENOTSUP;  // the same number on Linux
#endif
        errno = error;
        return no_locks ? LockResult::kUnsupported : LockResult::kFailed;
      }
      if (monotonic_ms() >= give_up) {
        note_lock_holder(fd);
        close(fd);
        return LockResult::kHeld;
      }
      if (!still_named(fd, lock_name)) {  // taken back while this run waited on it
        moved = true;
        break;
      }
      const struct timespec pause = {0, kLockPollMs * 1000000};
      nanosleep(&pause, nullptr);
    }
    if (moved) close(fd);
  }
}

}  // namespace

LockOutcome lock_working_directory(const char* lock_name, unsigned wait_ms) {
  const LockResult result = take_lock(lock_name, wait_ms);
  if (result != LockResult::kFailed) return LockOutcome{result, {}};
  return LockOutcome{result, failure_reason_now()};
}

const char* lock_holder() { return g_lock_holder; }

bool delete_file(const char* path) {
  ++g_system_calls;
  return unlink(path) == 0;
}

FreeNameRename rename_to_free_name(const char* from, const char* to) {
  ++g_system_calls;
  g_refusal = nullptr;
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
    return FreeNameRename::kRenamed;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return FreeNameRename::kFailed;
  // The kernel or file system does not know the flag. A hard link is just as
  // exclusive: it fails when `to` exists or lies on another file system.
  if (link(from, to) != 0) {
    return no_links_here() ? FreeNameRename::kRefused : FreeNameRename::kFailed;
  }
  if (unlink(from) == 0) return FreeNameRename::kRenamed;
  const int failure = errno;
  unlink(to);  // leave things as they were
  errno = failure;
  return FreeNameRename::kFailed;
}

bool rename_no_replace(const char* from, const char* to) {
  ++g_system_calls;
  // A file system without hard links gets no rename at all rather than one
  // that might replace.
  return rename_to_free_name(from, to) == FreeNameRename::kRenamed;
}

bool rename_after_looking(const char* from, const char* to) {
  ++g_system_calls;
  g_refusal = nullptr;
  struct stat status;
  if (lstat(to, &status) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return rename(from, to) == 0;
}

LinkResult link_no_replace(const char* from, const char* to) {
  ++g_system_calls;
  if (link(from, to) == 0) return LinkResult::kLinked;
  // EPERM: a file system without hard links (or one that keeps them from
  // this user); EMLINK: no room for another. Both leave the renames.
  if (no_links_here() || errno == EMLINK) return LinkResult::kRefused;
  return LinkResult::kFailed;
}

bool rename_replacing(const char* from, const char* to) {
  ++g_system_calls;
  return rename(from, to) == 0;
}

void let_go_before_replacing(FileHandle*) {
  // An open file's name can be given to another file here.
}

ExchangeResult exchange_names(const char* a, const char* b) {
  ++g_system_calls;
  if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0) return ExchangeResult::kExchanged;
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
    return ExchangeResult::kUnsupported;
  return ExchangeResult::kFailed;
}

namespace {

// A store or a read through a map faults (SIGBUS) where the file has been
// cut shorter than the map meanwhile: the access is then given up, and
// nothing else of the process is touched.
sigjmp_buf g_fault_exit;
volatile sig_atomic_t g_fault_guarded = 0;
struct sigaction g_fault_before;

void on_map_fault(int signal_number) {
  if (g_fault_guarded != 0) {
    g_fault_guarded = 0;
    siglongjmp(g_fault_exit, 1);
  }
  // Not a guarded access: as the process would have met it.
  sigaction(signal_number, &g_fault_before, nullptr);
}

constexpr uint64_t kMapWindow = uint64_t{64} * 1024;  // a multiple of every page size here

void unmap_window(MappedFile* map) {
  if (map->window == nullptr) return;
  ++g_system_calls;
  munmap(map->window, size_t(map->window_len));
  map->window = nullptr;
}

// Maps the window that holds `offset`: false where it cannot be mapped.
bool window_for(MappedFile* map, uint64_t offset) {
  if (window_holds(*map, offset)) return true;
  unmap_window(map);
  const MapWindow next = window_around(*map, offset, kMapWindow);
  ++g_system_calls;
  void* bytes = mmap(nullptr, size_t(next.len), PROT_READ | PROT_WRITE, MAP_SHARED, map->file.fd,
                     static_cast<off_t>(next.at));
  if (bytes == MAP_FAILED) return false;
  map->window = static_cast<char*>(bytes);
  map->window_at = next.at;
  map->window_len = next.len;
  return true;
}

}  // namespace

bool map_for_marking(FileHandle file, uint64_t size, MappedFile* map) {
  *map = MappedFile{file, size, nullptr, 0, 0, nullptr};
  if (file.fd < 0 || size == 0) return false;
  struct sigaction on_fault {};
  on_fault.sa_handler = on_map_fault;
  sigemptyset(&on_fault.sa_mask);
  on_fault.sa_flags = SA_NODEFER;  // left by a jump: the mask stays as it was
  ++g_system_calls;
  if (sigaction(SIGBUS, &on_fault, &g_fault_before) != 0) return false;
  map->system = &g_fault_before;        // set up: the fault handler is in place
  if (window_for(map, 0)) return true;  // the file system maps files for writing
  const int error = errno;
  unmap_file(map);
  errno = error;
  return false;
}

namespace {

// Copies `len` bytes of the window from `from`, under one guard: false
// where a page of them is gone.
bool copy_guarded(const volatile char* from, char* out, size_t len) {
  if (sigsetjmp(g_fault_exit, 0) != 0) return false;
  g_fault_guarded = 1;
  for (size_t k = 0; k < len; ++k) out[k] = from[k];
  g_fault_guarded = 0;
  return true;
}

}  // namespace

MapAccess read_mapped(MappedFile* map, uint64_t offset, char* out, size_t len) {
  if (offset > map->size || len > map->size - offset) return MapAccess::kGone;
  // One guard for each window's part of the bytes: a fault anywhere in it
  // gives the whole read up.
  for (size_t i = 0; i < len;) {
    if (!window_for(map, offset + i)) return MapAccess::kGone;
    const uint64_t at = offset + i - map->window_at;
    const uint64_t in_window = map->window_len - at;
    const size_t part = len - i < in_window ? len - i : size_t(in_window);
    if (!copy_guarded(map->window + at, out + i, part)) return MapAccess::kGone;
    i += part;
  }
  return MapAccess::kDone;
}

MapAccess store_mapped(MappedFile* map, uint64_t offset, char value) {
  if (offset >= map->size || !window_for(map, offset)) return MapAccess::kGone;
  volatile char* to = map->window + (offset - map->window_at);
  if (sigsetjmp(g_fault_exit, 0) != 0) return MapAccess::kGone;
  g_fault_guarded = 1;
  *to = value;
  g_fault_guarded = 0;
  return MapAccess::kDone;
}

bool sync_mapped(MappedFile* map) {
  ++g_system_calls;
  if (map->system == nullptr) return false;
  // The windows let go before are in the file's pages already: the file's
  // sync writes them all.
  const bool window_synced =
      map->window == nullptr || msync(map->window, size_t(map->window_len), MS_SYNC) == 0;
  return window_synced && sync_file(map->file);
}

void unmap_file(MappedFile* map) {
  if (map->system == nullptr) return;
  unmap_window(map);
  ++g_system_calls;
  sigaction(SIGBUS, &g_fault_before, nullptr);
  *map = MappedFile{FileHandle{kNoFile}, 0, nullptr, 0, 0, nullptr};
}

bool sync_directory_of(const char* path) {
  ++g_system_calls;
  static char dir[kPathMax];
  if (!copy_directory_part(path, dir)) return false;
  const int fd = open_retrying(dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  const bool synced = sync_file(FileHandle{fd});
  close(fd);
  return synced;
}

bool current_directory(char* out, size_t size) {
  ++g_system_calls;
  return getcwd(out, size) != nullptr;
}

DirectoryAccess working_directory_access() {
  ++g_system_calls;
  g_refusal = nullptr;
  // By the effective user, as the files would be made; nothing is created.
  if (faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) == 0) return DirectoryAccess::kWritable;
  return errno == EACCES || errno == EROFS || errno == EPERM ? DirectoryAccess::kNot
                                                             : DirectoryAccess::kUnknown;
}

bool working_directory_room(uint64_t* room) {
  ++g_system_calls;
  struct statvfs here;
  if (statvfs(".", &here) != 0 || here.f_frsize == 0 || here.f_blocks == 0) return false;
  const uint64_t free_blocks = static_cast<uint64_t>(geteuid() == 0 ? here.f_bfree : here.f_bavail);
  *room = free_blocks * static_cast<uint64_t>(here.f_frsize);
  return true;
}

bool write_standard_output(const char* bytes, size_t len) {
  ++g_system_calls;
  return write_bytes(FileHandle{STDOUT_FILENO}, bytes, len);
}

bool write_standard_error(const char* bytes, size_t len) {
  ++g_system_calls;
  return write_bytes(FileHandle{STDERR_FILENO}, bytes, len);
}

bool standard_error_is_journal() {
  ++g_system_calls;
  // "DEVICE:INODE" of the stream systemd connected: it is still standard
  // error only while that is the same file.
  const char* stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  char* colon = nullptr;
  errno = 0;
  const unsigned long long device = strtoull(stream, &colon, 10);
  if (errno != 0 || colon == stream || *colon != ':') return false;
  char* end = nullptr;
  const unsigned long long inode = strtoull(colon + 1, &end, 10);
  if (errno != 0 || end == colon + 1 || *end != '\0') return false;
  struct stat status;
  return fstat(STDERR_FILENO, &status) == 0 &&
         static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

void ignore_write_signals() {
  signal(SIGPIPE, SIG_IGN);  // the write fails with EPIPE instead
  signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
}

const char* cross_device_reason() { return strerror(EXDEV); }

namespace {

const char* last_failure_reason() { return g_refusal != nullptr ? g_refusal : strerror(errno); }

}  // namespace

FailureReason failure_reason_now() { return reason_in_words(last_failure_reason()); }
