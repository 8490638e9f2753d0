// Seeds a fuzzer run from the committed corpus folder (inputs from the recorded peer vectors)
// when its command line names no corpus of its own, as the short ctest runs do. Include from
// exactly one fuzz target source, built with VANTREL_CRDT_CORPUS set to that folder.
#pragma once

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const char* a = (*argv)[i];
    if (a[0] != '-' || std::strncmp(a, "-seed_inputs=", 13) == 0) return 0;
  }
  std::string list;
  if (DIR* d = opendir(VANTREL_CRDT_CORPUS)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      list += list.empty() ? "-seed_inputs=" : ",";
      list += std::string(VANTREL_CRDT_CORPUS) + "/" + e->d_name;
    }
    closedir(d);
  }
  if (list.empty()) return 0;
  // libFuzzer reads its flags after this returns; the new argv lives for the whole run.
  static std::vector<char*> args;
  static std::string flag;
  flag = std::move(list);
  args.assign(*argv, *argv + *argc);
  args.push_back(flag.data());
  args.push_back(nullptr);
  *argc = int(args.size()) - 1;
  *argv = args.data();
  return 0;
}
