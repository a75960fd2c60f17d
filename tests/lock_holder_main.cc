// Holds its working directory's lock, as a run of msgpick holds it, until a
// file named "release" appears there (or a minute has passed). It writes
// "held" once it has the lock. The tests that need another run in progress
// start it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "station/station.h"

int main() {
  if (lock_working_directory(kLockName, 0).result != LockResult::kLocked) return 1;
  std::ofstream("held") << "held\n";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code error;
  while (!std::filesystem::exists("release", error)) {
    if (std::chrono::steady_clock::now() > give_up) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}
