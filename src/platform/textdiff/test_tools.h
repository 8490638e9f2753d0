// Test helpers: random texts and running the system's diff tools (GNU diff, patch, diff3, git)
// on temporary files. Test-only; each TempDir belongs to one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace vantrel::textdiff::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "textdiff-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string write(const std::string& name, const std::string& body) const {
    const std::string p = (path_ / name).string();
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << body;
    return p;
  }
  std::string read(const std::string& name) const {
    std::ifstream f(path_ / name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct Run {
  int status;  // exit status, or -1 when the command did not exit normally
  std::string out;
};

// Runs a shell command built by the test from fixed text and temp-file paths only.
inline Run run(const std::string& cmd) {
  Run r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0)
    r.out.append(buf, got);
  const int st = pclose(p);
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

// A random text of up to max_lines lines drawn from `pool`, the last one possibly without "\n".
inline std::string random_text(std::mt19937& rng, const std::vector<std::string>& pool,
                               int max_lines, bool allow_unterminated) {
  std::string s;
  const int n = std::uniform_int_distribution<int>(0, max_lines)(rng);
  for (int i = 0; i < n; ++i)
    s += pool[rng() % pool.size()] + "\n";
  if (allow_unterminated && !s.empty() && rng() % 3 == 0) s.pop_back();
  return s;
}

}  // namespace vantrel::textdiff::testing
