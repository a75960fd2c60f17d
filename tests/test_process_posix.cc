// Running the built programs on POSIX systems: fork and exec, with pipes for
// their output.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// In a forked child: becomes the program, or exits with 127.
[[noreturn]] void exec_program(const std::vector<std::string>& args, const std::string& dir,
                               const RunOptions& options) {
  if (chdir(dir.c_str()) != 0) _exit(127);
  // The programs start with every signal at its default, as from a scheduler:
  // what they ignore, they must ignore themselves.
  for (int number : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) signal(number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.file_size_max >= 0) {
    const struct rlimit limit = {rlim_t(options.file_size_max), rlim_t(options.file_size_max)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
  }
  if (options.output_reader_gone) {
    int gone[2];
    if (pipe(gone) != 0) _exit(127);
    close(gone[0]);
    dup2(gone[1], STDOUT_FILENO);
    close(gone[1]);
  }
  if (!options.wrapper.empty()) {
    // LeakSanitizer cannot stop a process that is already being traced.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string asan = std::string(options != nullptr ? options : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }
  std::vector<std::string> words = options.wrapper;
#ifdef MSGPICK_EMULATOR
  // A cross-built program runs under its emulator ("qemu-aarch64|-L|/usr/...").
  std::string emulator = MSGPICK_EMULATOR;
  for (size_t at; (at = emulator.find('|')) != std::string::npos; emulator.erase(0, at + 1)) {
    words.push_back(emulator.substr(0, at));
  }
  words.push_back(emulator);
#endif
  words.push_back(options.program.empty() ? std::string(MSGPICK_BINARY) : options.program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

}  // namespace

int start_program(const std::vector<std::string>& args, const std::string& dir,
                  const RunOptions& options) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    exec_program(args, dir, options);
  }
  return child;
}

int wait_program(int pid) {
  int wait_status = 0;
  if (waitpid(pid, &wait_status, 0) != pid) return -1;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

RunOutcome run_program(const std::vector<std::string>& args, const std::string& dir,
                       const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Closed on exec: a program another thread starts meanwhile never holds
  // this one's pipes open (and is never waited for with it).
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return {-1, "", ""};
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return {-1, "", ""};
  const pid_t child = fork();
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    exec_program(args, dir, options);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunOutcome outcome{-1, "", ""};
  // Standard error is read after standard output: the programs write little to it.
  for (const auto& [fd, text] :
       {std::pair{out_pipe[0], &outcome.output}, std::pair{err_pipe[0], &outcome.errors}}) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, size_t(n));
    close(fd);
  }
  outcome.status = wait_program(child);
  return outcome;
}

bool strace_works() { return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0; }

void kill_program(int pid) { kill(pid, SIGKILL); }

bool is_root() { return geteuid() == 0; }

int change_owner(const std::string& path, unsigned uid, unsigned gid) {
  return chown(path.c_str(), uid, gid);
}

int make_symlink(const std::string& target, const std::string& name) {
  return symlink(target.c_str(), name.c_str());
}
