// What the benchmark programs share: a failed step ends the run with its message, and a folder of
// the program's own for its stores.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/result.h"

namespace vantrel::bench {

template <class T>
T must(Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

inline void must(Result<void> r) {
  if (!r.ok()) throw std::runtime_error(r.error().message());
}

// A fresh folder for this run, made on first use under $VANTREL_BENCH_DIR (default: the system's
// temporary folder) and removed with everything in it when the program ends. Never the working
// folder itself: ctest runs a program in the folder that holds it, where a folder named after
// the program is the program.
inline const std::filesystem::path& private_dir(std::string_view name) {
  struct Dir {
    std::filesystem::path path;
    explicit Dir(std::string_view name) {
      const char* base = std::getenv("VANTREL_BENCH_DIR");
      const std::filesystem::path parent =
          base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
      std::string tmpl = (parent / (std::string(name) + "-XXXXXX")).string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = std::filesystem::absolute(tmpl);
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir(name);
  return dir.path;
}

}  // namespace vantrel::bench
