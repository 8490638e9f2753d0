#include "platform/textdiff/unified.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/textdiff/test_tools.h"
#include "platform/textdiff/text_diff.h"

namespace vantrel::textdiff {
namespace {

using testing::run;
using testing::TempDir;

constexpr std::string_view kHeader = "--- original\n+++ modified\n";

struct FormCase {
  std::string_view old_text, new_text, hunks;
};
const FormCase kForms[] = {
    {"", "", ""},
    {"a\nb\n", "a\nb\n", ""},
    // A new file and a deleted file.
    {"", "a\nb\n", "@@ -0,0 +1,2 @@\n+a\n+b\n"},
    {"a\nb\n", "", "@@ -1,2 +0,0 @@\n-a\n-b\n"},
    // One-line ranges carry no length.
    {"a\n", "b\n", "@@ -1 +1 @@\n-a\n+b\n"},
    // Missing final newlines.
    {"a", "b", "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n"},
    {"a\nb", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
    {"x\na", "y\na", "@@ -1,2 +1,2 @@\n-x\n+y\n a\n\\ No newline at end of file\n"},
    // An empty context line is a bare newline; a "\r" stays inside its line.
    {"\nx\n", "\ny\n", "@@ -1,2 +1,2 @@\n\n-x\n+y\n"},
    {"a\r\nb\rc\n", "a\r\nB\rc\n", "@@ -1,2 +1,2 @@\n a\r\n-b\rc\n+B\rc\n"},
    // An insertion between lines names the line before it.
    {"1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\nx\n5\n6\n7\n8\n",
     "@@ -2,6 +2,7 @@\n 2\n 3\n 4\n+x\n 5\n 6\n 7\n"},
    {"1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\n6\n7\n8\n",
     "@@ -2,7 +2,6 @@\n 2\n 3\n 4\n-5\n 6\n 7\n 8\n"},
    // Changes 5 unchanged lines apart share a hunk ...
    {"1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\nA\n3\n4\n5\n6\n7\nB\n9\n",
     "@@ -1,9 +1,9 @@\n 1\n-2\n+A\n 3\n 4\n 5\n 6\n 7\n-8\n+B\n 9\n"},
    // ... 6 apart they do not.
    {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "1\nA\n3\n4\n5\n6\n7\n8\nB\n10\n",
     "@@ -1,5 +1,5 @@\n 1\n-2\n+A\n 3\n 4\n 5\n@@ -6,5 +6,5 @@\n 6\n 7\n 8\n-9\n+B\n 10\n"},
};

TEST(UnifiedDiff, Forms) {
  for (const FormCase& c : kForms) {
    EXPECT_EQ(unified_diff(c.old_text, c.new_text), std::string(kHeader) + std::string(c.hunks))
        << "old: " << c.old_text << "\nnew: " << c.new_text;
  }
}

// Applies our diff with GNU patch (no fuzz allowed) and compares with the new text.
TEST(UnifiedDiff, PatchReproducesTheNewText) {
  TempDir dir;
  std::mt19937 rng(7);
  const std::vector<std::string> pool = {"a", "b", "c", "", "\r", "a\r", " x"};
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const FormCase& c : kForms)
    inputs.emplace_back(c.old_text, c.new_text);
  for (int round = 0; round < 150; ++round) {
    std::string old_text = testing::random_text(rng, pool, 12, true);
    inputs.emplace_back(std::move(old_text), testing::random_text(rng, pool, 12, true));
  }
  for (const auto& [old_text, new_text] : inputs) {
    if (old_text == new_text) continue;  // patch refuses a diff without hunks
    const std::string patch = unified_diff(old_text, new_text);
    dir.write("old", old_text);
    dir.write("diff", patch);
    std::filesystem::remove(dir.path("out"));
    const auto r = run("patch -s -f -F0 --no-backup-if-mismatch -o " + dir.path("out") + " " +
                       dir.path("old") + " < " + dir.path("diff") + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out << "\n" << patch;
    ASSERT_EQ(dir.read("out"), new_text) << patch;
  }
}

// On texts whose lines are unique the hunks are unambiguous, so GNU diff must print the same
// ones (with --suppress-blank-empty it also writes empty context lines bare). GNU diff joins
// hunks exactly 6 unchanged lines apart, where ours keep them apart, so those cases are skipped.
TEST(UnifiedDiff, AgreesWithGnuDiffOnUniqueLines) {
  TempDir dir;
  std::mt19937 rng(11);
  int compared = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<std::string> old_lines;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i)
      old_lines.push_back("old " + std::to_string(i));
    if (n > 0) old_lines[rng() % n] = "";  // one empty line
    std::vector<std::string> new_lines;
    int fresh = 0;
    for (const std::string& l : old_lines) {
      const unsigned roll = rng() % 12;
      if (roll == 0) continue;                                               // deleted
      if (roll == 1) new_lines.push_back("new " + std::to_string(fresh++));  // inserted
      if (roll == 2) {
        new_lines.push_back("new " + std::to_string(fresh++));  // replaced
        continue;
      }
      new_lines.push_back(l);
    }
    if (rng() % 4 == 0) new_lines.push_back("new " + std::to_string(fresh++));
    auto join = [&](const std::vector<std::string>& ls) {
      std::string s;
      for (const auto& l : ls)
        s += l + "\n";
      if (!s.empty() && s != "\n" && rng() % 4 == 0) s.pop_back();
      return s;
    };
    const std::string old_text = join(old_lines), new_text = join(new_lines);

    bool gap_of_six = false;
    const std::vector<Op> ops = diff_lf_lines(old_text, new_text).ops;
    for (std::size_t k = 1; k + 1 < ops.size(); ++k) {
      if (ops[k].kind == OpKind::kEqual && ops[k].old_len() == 6) gap_of_six = true;
    }
    if (gap_of_six) continue;

    dir.write("old", old_text);
    dir.write("new", new_text);
    const auto r = run("diff -u --suppress-blank-empty " + dir.path("old") + " " + dir.path("new") +
                       " | tail -n +3");
    const std::string ours = unified_diff(old_text, new_text).substr(kHeader.size());
    ASSERT_EQ(ours, r.out) << "old:\n" << old_text << "\nnew:\n" << new_text;
    ++compared;
  }
  EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace vantrel::textdiff
