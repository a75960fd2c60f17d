// The floor of the copy-only case: what any program pays that reads every
// byte of the list into its own memory and writes it out again, as msgpick
// must to decide and sum the lines. It copies LIST to msgpick.tmp in blocks
// of the size msgpick reads, syncs it, keeps the list as msgpick.ba0, puts
// the copy in its place and syncs the folder; no sum, no line, no check.
// bench/run races it against cp as it races msgpick, with the same
// arguments:
//
//   plain_copy RULES LIST      (RULES is not read)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

char g_block[256 * 1024];  // as large as msgpick's read buffer

bool write_all(int fd, const char* bytes, size_t len) {
  while (len > 0) {
    const ssize_t wrote = write(fd, bytes, len);
    if (wrote <= 0) return false;
    bytes += wrote;
    len -= size_t(wrote);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plain_copy RULES LIST\n");
    return 2;
  }
  const char* list = argv[2];
  const int in = open(list, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 1;
  const int out = open("msgpick.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return 1;
  for (;;) {
    const ssize_t got = read(in, g_block, sizeof g_block);
    if (got < 0) return 1;
    if (got == 0) break;
    if (!write_all(out, g_block, size_t(got))) return 1;
  }
  if (fsync(out) != 0 || close(out) != 0 || close(in) != 0) return 1;
  if (std::rename(list, "msgpick.ba0") != 0 || std::rename("msgpick.tmp", list) != 0) return 1;
  const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fsync(folder) != 0) return 1;
  close(folder);
  return 0;
}
