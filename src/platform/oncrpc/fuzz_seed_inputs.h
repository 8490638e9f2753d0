// For the oncrpc fuzz targets: when VANTREL_FUZZ_SEEDS names a directory, its files join the
// run as -seed_inputs (read, never written), so the short ctest run starts from valid calls
// rather than from nothing. ctest sets the variable; a manual run may too.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vantrel::oncrpc {

inline void add_seed_inputs(int* argc, char*** argv) {
  const char* dir = std::getenv("VANTREL_FUZZ_SEEDS");
  if (dir == nullptr) return;
  std::string list;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    if (!list.empty()) list += ',';
    list += entry.path().string();
  }
  if (list.empty()) return;
  // libFuzzer reads the arguments after this returns; they must outlive the run.
  static std::string flag;
  static std::vector<char*> args;
  flag = "-seed_inputs=" + list;
  args.assign(*argv, *argv + *argc);
  args.push_back(flag.data());
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
}

}  // namespace vantrel::oncrpc
