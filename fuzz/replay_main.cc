// Runs a fuzz target once on each file named, or on each file of each
// directory named: the seed corpus becomes a plain regression test in every
// build, with no fuzzing engine needed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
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
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(argv[i], error);
    if (error || !std::filesystem::exists(path, error)) {
      std::fprintf(stderr, "cannot find %s\n", argv[i]);
      return 1;
    }
    if (!std::filesystem::is_directory(path, error)) {
      files.push_back(path.string());
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
      if (entry.path().filename().string()[0] != '.') files.push_back(entry.path().string());
    }
  }
  int failures = 0;
  for (const std::string& file : files) failures += replay_file(file);
  const size_t inputs = files.size();
  std::printf("replayed %zu inputs\n", inputs);
  return failures == 0 && inputs > 0 ? 0 : 1;
}
