// What a call that makes a commit reachable does while its metadata transaction is open: on
// SQLite that transaction holds every writer of the file, so the content store is not asked
// anything between its BEGIN and its COMMIT, also when the walk before it took long enough
// for what it took back to be dated again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/engine.h"
#include "testing/versioning_test_util.h"
#include "versioning/history.h"
#include "versioning/tree_object.h"

namespace vantrel::versioning_testing {
namespace {

using content::testing::Op;

class Landing : public VersioningTest {
 protected:
  void write(std::string_view path, std::string_view body) {
    must_ok(fs->write(path, bytes_of(body)));
  }

  // Runs call with a clock that moves on past the confirmation interval as soon as the call first
  // takes something back, and once more when it first asks about an object again (a
  // confirmation as long as that), and gives the content store calls made inside the call's
  // transaction.
  std::uint64_t calls_inside(const std::function<void()>& call) {
    std::atomic<bool> aged{false};
    std::atomic<bool> open{false};
    std::atomic<std::uint64_t> inside{0};
    std::mutex mu;
    std::unordered_set<Hash> asked;
    bool again = false;
    faulty->set_hook([&](Op op, const Hash* hash) {
      if (open) ++inside;
      if (op != Op::Reuse || hash == nullptr) return;
      if (!aged.exchange(true)) clock->advance(15);
      std::lock_guard<std::mutex> lock(mu);
      if (!asked.insert(*hash).second && !again) {
        again = true;
        clock->advance(15);
      }
    });
    hooked->after_begin = [&] { open = true; };
    hooked->txn_fault = [&](std::string_view op) -> Result<void> {
      if (op == "commit" || op == "rollback") open = false;
      return {};
    };
    call();
    faulty->set_hook(nullptr);
    hooked->after_begin = nullptr;
    hooked->txn_fault = nullptr;
    EXPECT_TRUE(aged) << "nothing was taken back";
    return inside;
  }

  // main at a first commit; `feature` one commit ahead of it, its branch moved back, so that
  // nothing reaches that commit. Returns (first, ahead).
  std::pair<Hash, Hash> unreached_commit() {
    write("/a", "a1\n");
    const Hash first = must(fs->commit("t", "first"));
    must_ok(fs->create_branch("feature"));
    must_ok(fs->checkout("feature"));
    must(fs->mkdir_p("/d"));
    write("/d/x", "x\n");
    write("/a", "a2\n");
    const Hash ahead = must(fs->commit("t", "ahead"));
    must_ok(fs->checkout("main"));
    set_ref("feature", first.to_hex());
    return {first, ahead};
  }
};

// A commit of many directories, with its trees and bodies taken back.
TEST_P(Landing, Commit) {
  for (int i = 0; i < 20; ++i) {
    must(fs->mkdir_p("/dir" + std::to_string(i)));
    write("/dir" + std::to_string(i) + "/f", "body " + std::to_string(i));
  }
  EXPECT_EQ(calls_inside([&] { must(fs->commit("t", "many dirs")); }), 0u);
}

TEST_P(Landing, Merge) {
  const Hash ahead = unreached_commit().second;
  EXPECT_EQ(calls_inside([&] { must(fs->merge(ahead, "t", "m")); }), 0u);
  EXPECT_EQ(std::string(must(fs->read("/d/x")).view()), "x\n");
}

TEST_P(Landing, BranchMove) {
  const Hash ahead = unreached_commit().second;
  EXPECT_EQ(calls_inside([&] { EXPECT_TRUE(must(fs->cas_branch("b", {}, ahead))); }), 0u);
}

TEST_P(Landing, BranchCheckout) {
  const std::pair<Hash, Hash> commits = unreached_commit();
  const Hash& first = commits.first;
  const Hash& ahead = commits.second;
  EXPECT_EQ(
      calls_inside([&] { EXPECT_TRUE(must(fs->cas_branch_checkout("feature", first, ahead))); }),
      0u);
  EXPECT_EQ(std::string(must(fs->read("/a")).view()), "a2\n");
}

// A commit puts its trees several at a time, each one only after every tree it names has landed.
TEST_P(Landing, TreesArePutSeveralAtATimeEachAfterWhatItNames) {
  for (int i = 0; i < 24; ++i) {
    must(fs->mkdir_p("/dir" + std::to_string(i) + "/sub"));
    write("/dir" + std::to_string(i) + "/sub/f", "body " + std::to_string(i));
  }
  std::mutex mu;
  std::vector<Hash> started;
  // For each put, the puts started before it that had not landed yet.
  std::unordered_map<Hash, std::unordered_set<Hash>> unlanded;
  std::size_t most = 0;
  faulty->set_default_latency(std::chrono::milliseconds(20));
  faulty->set_hook([&](Op op, const Hash* hash) {
    if (op != Op::Put || hash == nullptr) return;
    std::lock_guard<std::mutex> lock(mu);
    std::unordered_set<Hash>& open = unlanded[*hash];
    for (const Hash& h : started)
      if (!must(base->has(h))) open.insert(h);
    most = std::max(most, open.size() + 1);
    started.push_back(*hash);
  });
  const Hash made = must(fs->commit("t", "nested"));
  faulty->set_hook(nullptr);
  faulty->clear_latency();
  EXPECT_GT(most, 1u) << "one put at a time";
  // Walk the stored trees: every subtree was put before the tree naming it and had landed.
  std::vector<Hash> todo{must(fs->commit_at(made)).tree};
  std::size_t checked = 0;
  while (!todo.empty()) {
    const Hash t = todo.back();
    todo.pop_back();
    for (const TreeEntry& e : must(fs->load_tree_opt(t)).entries) {
      if (e.kind != TreeEntry::kDir) continue;
      todo.push_back(e.hash);
      EXPECT_FALSE(unlanded[t].contains(e.hash)) << "a tree was put before a subtree landed";
      ++checked;
    }
  }
  EXPECT_EQ(checked, 48u);
}

// An object a tree names may be one an earlier sibling's walk put and that is still on its way
// (two identical directories, two links with one target): the tree still waits for it.
TEST_P(Landing, ATreeWaitsForWhatItSharesWithAnEarlierSibling) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Bytes shared;  // what the later directory names and the earlier entry put first
  };
  const std::vector<Case> cases = {
      {"identical directories",
       [&] {
         must(fs->mkdir_p("/a"));
         must(fs->mkdir_p("/b/c"));
       },
       must(Tree{}.encode())},
      {"one link target",
       [&] {
         must(fs->symlink("target", "/l"));
         must(fs->mkdir_p("/m"));
         must(fs->symlink("target", "/m/k"));
       },
       bytes_of("target")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Hash shared = Hash::of(c.shared.span());
    ASSERT_FALSE(must(base->has(shared)));
    std::mutex mu;
    bool shared_started = false;
    std::vector<Hash> early;  // puts started after the shared object's, before it landed
    faulty->set_latency(shared, std::chrono::milliseconds(300));
    faulty->set_hook([&](Op op, const Hash* hash) {
      if (op != Op::Put || hash == nullptr) return;
      std::lock_guard<std::mutex> lock(mu);
      if (*hash == shared) {
        shared_started = true;
      } else if (shared_started && !must(base->has(shared))) {
        early.push_back(*hash);
      }
    });
    must(fs->commit("t", c.name));
    faulty->set_hook(nullptr);
    faulty->clear_latency();
    EXPECT_TRUE(shared_started);
    EXPECT_TRUE(early.empty()) << early.size() << " put before what they name landed";
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, Landing,
                         ::testing::Values(StoreKind::Memory, StoreKind::Local,
                                           StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel::versioning_testing
