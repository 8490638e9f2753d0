// Content stores of each kind whose objects a test can make older, for the races of a garbage
// collection beside writers: a local directory, a packed store over two local directories, an
// encrypted local store, and an object store in memory. Every kind judges ages by a ManualClock
// set to the wall clock: local files are dated back by their modification times, the object
// store's stamps come from the clock itself. Only tests include it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "content/encrypted_store.h"
#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/pack_store.h"
#include "core/clock.h"
#include "platform/objstore/memory_client.h"
#include "sqlite/test_util.h"

namespace vantrel::engine_testing {

enum class AgingKind { Local, Packed, Encrypted, Object };

inline const char* aging_name(AgingKind kind) {
  static const char* names[] = {"Local", "Packed", "Encrypted", "Object"};
  return names[static_cast<int>(kind)];
}

// A manual clock that starts at the wall clock's second.
inline std::shared_ptr<ManualClock> wall_manual_clock() {
  return std::make_shared<ManualClock>(util::now_secs());
}

// inner behind encryption under the tests' one passphrase and salt: every value made over the
// same storage reads what another wrote.
inline content::ContentStoreRef encrypted_test_store(content::ContentStoreRef inner) {
  const std::string pass = "passphrase", salt = "0123456789abcdef";
  return sqlite::testing::must(content::EncryptedStore::from_passphrase(
      std::move(inner), std::span(reinterpret_cast<const std::uint8_t*>(pass.data()), pass.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size())));
}

// A store of the kind under root (made when missing); the object store dates by clock.
inline content::ContentStoreRef make_aging_store(AgingKind kind, const std::filesystem::path& root,
                                                 const std::shared_ptr<ManualClock>& clock) {
  using sqlite::testing::must;
  switch (kind) {
    case AgingKind::Local:
      return must(content::LocalCasStore::open(root));
    case AgingKind::Packed:
      return content::PackStore::new_(must(content::LocalCasStore::open(root / "data")),
                                      must(content::LocalCasStore::open(root / "index")));
    case AgingKind::Encrypted:
      return encrypted_test_store(must(content::LocalCasStore::open(root)));
    case AgingKind::Object: {
      auto stamps = [c = clock] {
        return objstore::SystemTime(std::chrono::seconds(c->now_secs()));
      };
      return std::make_shared<content::ObjectContentStore>(
          std::make_shared<objstore::MemoryClient>(stamps), "objects", clock);
    }
  }
  return nullptr;
}

// secs pass: every object stored under root (or by the object store) and the clock the collection
// judges by get that much older.
inline void pass_time(AgingKind kind, const std::filesystem::path& root, ManualClock& clock,
                      std::int64_t secs) {
  clock.advance(secs);
  if (kind == AgingKind::Object) return;  // its objects are dated by the same clock
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    timespec ts[2] = {st.st_mtim, st.st_mtim};
    ts[0].tv_sec -= secs;
    ts[1].tv_sec -= secs;
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), ts, 0), 0);
  }
}

}  // namespace vantrel::engine_testing
