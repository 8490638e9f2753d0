// The host-file ends of a dump and a load: a writer that never leaves a partial dump under the
// destination's name, and a buffered line reader.
//
// DumpFileWriter creates a private file beside the destination (mode 0600, a unique name that
// starts with a dot) on the first write, writes through an 8192-byte buffer, and only commit()
// syncs it and moves it over the destination. A writer destroyed before commit removes its file;
// a process killed half-way leaves at most that private file behind, never a changed destination,
// and the next dump to that destination removes it once no process holds the pid in its name.
//
// Both belong to one caller on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/host_file.h"
#include "maintenance/dump.h"

namespace vantrel::maintenance {

class DumpFileWriter final : public DumpSink {
 public:
  explicit DumpFileWriter(std::string path);
  ~DumpFileWriter() override;
  DumpFileWriter(const DumpFileWriter&) = delete;
  DumpFileWriter& operator=(const DumpFileWriter&) = delete;

  Result<void> write(std::string_view bytes) override;
  Result<void> flush() override;
  // Flushes, syncs the file, renames it to the destination and syncs the directory. Io errors.
  Result<void> commit();

  // Whether the last error came from creating the file (the destination could not be opened, in
  // the caller's terms) rather than from writing it.
  bool open_failed() const { return open_failed_; }

 private:
  Result<void> open();
  Result<void> write_out(std::string_view bytes);

  std::string path_;
  std::string tmp_;
  HostFile file_;
  std::string buf_;
  bool open_failed_ = false;
  bool committed_ = false;
};

class DumpFileReader final : public DumpLines {
 public:
  explicit DumpFileReader(HostFile file) : file_(std::move(file)) {}

  Result<std::optional<std::string>> next_line() override;

 private:
  HostFile file_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::uint64_t line_no_ = 0;
};

}  // namespace vantrel::maintenance
