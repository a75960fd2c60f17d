// File services on POSIX systems (Linux first: the no-replace rename uses
// renameat2 where the kernel and file system have it).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // renameat2, RENAME_NOREPLACE
#endif

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

constexpr size_t kPathMax = PATH_MAX;

bool g_not_regular = false;  // the last refusal was of a file that is not a regular one

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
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

}  // namespace

FileHandle open_for_reading(const char* path) {
  g_not_regular = false;
  return FileHandle{open_retrying(path, O_RDONLY, 0)};
}

FileHandle open_regular_for_reading(const char* path, size_t* size) {
  // O_NONBLOCK keeps a pipe without a writer from holding the run; it changes
  // nothing for the regular file that is kept.
  g_not_regular = false;
  const int fd = open_retrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) return FileHandle{kNoFile};
  struct stat status;
  const bool stated = fstat(fd, &status) == 0;
  if (!stated || !S_ISREG(status.st_mode)) {
    const int error = errno;
    g_not_regular = stated;
    close(fd);
    errno = error;
    return FileHandle{kNoFile};
  }
  if (size != nullptr) *size = static_cast<size_t>(status.st_size);
  return FileHandle{fd};
}

FileHandle create_for_writing(const char* path) {
  // A failed removal (none there) is fine; anything that still stands in the
  // way makes the exclusive create fail.
  unlink(path);
  return FileHandle{
      open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR)};
}

FileHandle open_for_appending(const char* path) {
  return FileHandle{open_retrying(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY, 0666)};
}

ReadResult read_bytes(FileHandle file, char* buffer, size_t capacity, size_t* got) {
  *got = 0;
  g_not_regular = false;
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

bool sync_file(FileHandle file) {
  if (file.fd < 0) return false;
  int result;
  do {
    result = fsync(file.fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool close_file(FileHandle file) {
  if (file.fd < 0) return true;
  // Linux closes the descriptor even when close() reports EINTR: never retry.
  return close(file.fd) == 0;
}

void copy_owner_and_mode(FileHandle from, FileHandle to) {
  struct stat status;
  if (from.fd < 0 || to.fd < 0 || fstat(from.fd, &status) != 0) return;
  // Owner first: a change of owner clears the set-id bits that the mode then
  // puts back. Without the right to give the file away, keep at least the group.
  const bool owner_kept = fchown(to.fd, status.st_uid, status.st_gid) == 0 ||
                          fchown(to.fd, static_cast<uid_t>(-1), status.st_gid) == 0;
  static_cast<void>(owner_kept);                // best effort, as documented
  (void)fchmod(to.fd, status.st_mode & 07777);  // best effort, as documented
}

bool names_working_directory_entry(const char* path, const char* name) {
  static char resolved[kPathMax];
  static char expected[kPathMax];
  if (realpath(path, resolved) == nullptr) return strcmp(path, name) == 0;
  if (getcwd(expected, sizeof expected) == nullptr) return false;
  const size_t dir_len = strlen(expected);
  const size_t name_len = strlen(name);
  const bool root = dir_len == 1;  // "/" already ends in the separator
  if (dir_len + 1 + name_len + 1 > sizeof expected) return false;
  if (!root) expected[dir_len] = '/';
  memcpy(expected + dir_len + (root ? 0 : 1), name, name_len + 1);
  return strcmp(resolved, expected) == 0;
}

bool delete_file(const char* path) { return unlink(path) == 0; }

bool rename_no_replace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  // The kernel or file system does not know the flag. A hard link is just as
  // exclusive: it fails when `to` exists or lies on another file system. A
  // file system without hard links gets no rename at all rather than one
  // that might replace.
  if (link(from, to) != 0) return false;
  if (unlink(from) == 0) return true;
  unlink(to);  // leave things as they were
  return false;
}

bool sync_directory_of(const char* path) {
  static char dir[kPathMax];
  if (!copy_directory_part(path, dir)) return false;
  const int fd = open_retrying(dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  const bool synced = sync_file(FileHandle{fd});
  close(fd);
  return synced;
}

bool write_standard_output(const char* bytes, size_t len) {
  return write_bytes(FileHandle{STDOUT_FILENO}, bytes, len);
}

const char* last_failure_reason() { return g_not_regular ? "Not a regular file" : strerror(errno); }
