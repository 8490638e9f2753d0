// Test support for versioning and the maintenance that moves histories between workspaces: the
// engine fixture plus helpers that store small histories.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "testing/engine_fixture.h"
#include "versioning/commit_object.h"
#include "versioning/ref_snapshot.h"
#include "versioning/refs.h"
#include "versioning/tree_object.h"

namespace vantrel::versioning_testing {

using namespace engine_testing;

inline void must_ok(Result<void> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    throw std::runtime_error(r.error().message());
  }
}

class VersioningTest : public EngineTest {
 protected:
  // Stores a commit with these parents (its tree is a made-up address) and gives its hash.
  Hash commit(std::vector<Hash> parents = {}, std::string message = "c") {
    Commit c{Hash::of(std::string_view("tree")), std::move(parents), 1'700'000'000, "tester",
             std::move(message)};
    return must(fs->put_object(must(c.encode())));
  }

  // The same with its (empty) tree stored, for calls that move a branch to it: they take its
  // closure back into use first and refuse one the store lacks.
  Hash stored_commit(std::vector<Hash> parents = {}, std::string message = "c") {
    const Hash tree = must(fs->put_object(must(Tree{}.encode())));
    Commit c{tree, std::move(parents), 1'700'000'000, "tester", std::move(message)};
    return must(fs->put_object(must(c.encode())));
  }

  std::optional<std::string> ref(std::string_view name) { return must(fs->meta->get_ref(name)); }
  void set_ref(std::string_view name, std::string_view value) {
    must_ok(fs->meta->set_ref(name, value));
  }
  std::optional<std::string> config(std::string_view key) {
    return must(fs->meta->get_config(key));
  }

  // The snapshot refs_mirror names.
  RefSnapshot mirrored() {
    std::optional<std::string> hex = config(versioning::kRefsMirrorKey);
    EXPECT_TRUE(hex.has_value());
    if (!hex) return {};
    return must(RefSnapshot::decode(must(base->get(*Hash::from_hex(*hex)))));
  }
  std::uint64_t generation() {
    std::optional<std::string> g = config(versioning::kRefsMirrorGenKey);
    return g ? std::stoull(*g) : 0;
  }
};

}  // namespace vantrel::versioning_testing
