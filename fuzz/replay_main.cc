// Runs a fuzz target once on each file named, or on each file of each
// directory named: the seed corpus becomes a plain regression test in every
// build, with no fuzzing engine needed.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int replay_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A target may change the working directory: make every name absolute first.
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    char* absolute = realpath(argv[i], nullptr);
    if (absolute == nullptr) {
      std::fprintf(stderr, "cannot find %s\n", argv[i]);
      return 1;
    }
    const std::string path = absolute;
    std::free(absolute);
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      files.push_back(path);
      continue;
    }
    DIR* dir = opendir(path.c_str());
    while (dir != nullptr) {
      const dirent* entry = readdir(dir);
      if (entry == nullptr) break;
      if (entry->d_name[0] != '.') files.push_back(path + "/" + entry->d_name);
    }
    if (dir != nullptr) closedir(dir);
  }
  int failures = 0;
  for (const std::string& file : files) failures += replay_file(file);
  const size_t inputs = files.size();
  std::printf("replayed %zu inputs\n", inputs);
  return failures == 0 && inputs > 0 ? 0 : 1;
}
