// Running the built programs on Windows: CreateProcess, with pipes for their
// output. Tracing (strace), file size limits, owners and symbolic links have
// no counterpart here; the tests that need them skip.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::map<int, HANDLE> g_started;  // process id -> its handle, until waited for

// One argument quoted as the C runtime splits a command line.
std::string quoted(const std::string& arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// Starts the program with its standard output and error on the given handles.
HANDLE start(const std::vector<std::string>& args, const std::string& dir,
             const std::string& program, HANDLE out, HANDLE err, DWORD* pid) {
  std::string command = quoted(program);
  for (const std::string& arg : args) command += " " + quoted(arg);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  // Under wine a start now and then fails while the machine is busy; a
  // program that cannot be started at all still fails all three.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) Sleep(200);
    started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(),
                             &startup, &process) != 0;
  }
  if (!started) return nullptr;
  CloseHandle(process.hThread);
  *pid = process.dwProcessId;
  return process.hProcess;
}

int exit_status(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  const bool got = GetExitCodeProcess(process, &code) != 0;
  CloseHandle(process);
  return got ? static_cast<int>(code) : -1;
}

std::string drain(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(pipe);
  return text;
}

}  // namespace

RunOutcome run_program(const std::vector<std::string>& args, const std::string& dir,
                       const RunOptions& options) {
  if (!options.wrapper.empty() || options.file_size_max >= 0 || options.output_reader_gone) {
    return {-1, "", ""};
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return {-1, "", ""};
  if (!CreatePipe(&err_read, &err_write, &inherit, 0)) return {-1, "", ""};
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  const std::string program = options.program.empty() ? MSGPICK_BINARY : options.program;
  DWORD pid = 0;
  const HANDLE process = start(args, dir, program, out_write, err_write, &pid);
  CloseHandle(out_write);
  CloseHandle(err_write);
  RunOutcome outcome{-1, "", ""};
  // Standard error is read after standard output: the programs write little to it.
  outcome.output = drain(out_read);
  outcome.errors = drain(err_read);
  if (process != nullptr) outcome.status = exit_status(process);
  return outcome;
}

int start_program(const std::vector<std::string>& args, const std::string& dir,
                  const RunOptions& options) {
  if (!options.wrapper.empty() || options.file_size_max >= 0) return -1;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE null = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
  DWORD pid = 0;
  const std::string program = options.program.empty() ? MSGPICK_BINARY : options.program;
  const HANDLE process = start(args, dir, program, null, null, &pid);
  CloseHandle(null);
  if (process == nullptr) return -1;
  g_started[static_cast<int>(pid)] = process;
  return static_cast<int>(pid);
}

int wait_program(int pid) {
  const auto found = g_started.find(pid);
  if (found == g_started.end()) return -1;
  const HANDLE process = found->second;
  g_started.erase(found);
  const int status = exit_status(process);
  return status == 137 ? -1 : status;  // 137: killed by kill_program
}

void kill_program(int pid) {
  const auto found = g_started.find(pid);
  if (found != g_started.end()) TerminateProcess(found->second, 137);
}

bool strace_works() { return false; }

bool is_root() { return false; }

int change_owner(const std::string&, unsigned, unsigned) { return -1; }

int make_symlink(const std::string&, const std::string&) { return -1; }
