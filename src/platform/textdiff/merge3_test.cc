#include "platform/textdiff/merge3.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/textdiff/test_tools.h"

namespace vantrel::textdiff {
namespace {

using testing::run;
using testing::TempDir;

TEST(Merge3, Regions) {
  struct Case {
    std::string_view base, ours, theirs, text;
    bool conflict;
  };
  const Case cases[] = {
      {"", "", "", "", false},
      {"a\nb\nc\n", "a\nb\nc\n", "a\nb\nc\n", "a\nb\nc\n", false},
      // One side's change is taken.
      {"a\nb\nc\n", "a\nX\nc\n", "a\nb\nc\n", "a\nX\nc\n", false},
      {"a\nb\nc\n", "a\nb\nc\n", "a\nb\n", "a\nb\n", false},
      // Changes apart from each other both land.
      {"a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n", "a\nb\nc\nd\nE\n", "A\nb\nc\nd\nE\n", false},
      // The same change on both sides merges cleanly.
      {"a\nb\nc\n", "a\nX\nc\n", "a\nX\nc\n", "a\nX\nc\n", false},
      // Different changes to one line conflict.
      {"a\nb\nc\n", "a\nX\nc\n", "a\nY\nc\n",
       "a\n<<<<<<< ours\nX\n||||||| original\nb\n=======\nY\n>>>>>>> theirs\nc\n", true},
      // Touching changes (neighbouring lines) conflict as one region.
      {"a\nb\nc\n", "a\nX\nc\n", "a\nb\nZ\n",
       "a\n<<<<<<< ours\nX\nc\n||||||| original\nb\nc\n=======\nb\nZ\n>>>>>>> theirs\n", true},
      // Insertions at the same place conflict; an empty base is the merge of two new files.
      {"", "x\n", "y\n", "<<<<<<< ours\nx\n||||||| original\n=======\ny\n>>>>>>> theirs\n", true},
      {"a\n", "a\nx\n", "a\nx\n", "a\nx\n", false},
      // A side without a final newline gets a line break before the next marker.
      {"a\n", "x", "y", "<<<<<<< ours\nx\n||||||| original\na\n=======\ny\n>>>>>>> theirs\n", true},
      // Deleting everything on one side and nothing on the other empties the text.
      {"a\nb\n", "", "a\nb\n", "", false},
      // "\r" is an ordinary character of a line.
      {"a\r\nm\nb\n", "a\r\nm\nc\n", "A\r\nm\nb\n", "A\r\nm\nc\n", false},
  };
  for (const Case& c : cases) {
    const MergeResult r = merge3(c.base, c.ours, c.theirs);
    EXPECT_EQ(r.text, c.text) << "base: " << c.base << "\nours: " << c.ours
                              << "\ntheirs: " << c.theirs;
    EXPECT_EQ(r.conflict, c.conflict) << r.text;
  }
}

// Edits a base of lines: deletes, replaces and inserts fresh lines named by tag. With parity 0
// or 1 only base lines of that index parity are deleted or replaced.
std::string edit(std::mt19937& rng, const std::vector<std::string>& base, int& fresh,
                 const char* tag, int parity = -1) {
  std::string s;
  for (std::size_t i = 0; i < base.size(); ++i) {
    const std::string& l = base[i];
    unsigned roll = rng() % 10;
    if (parity >= 0 && static_cast<int>(i % 2) != parity && roll != 1) roll = 9;
    if (roll == 0) continue;
    if (roll == 1) s += std::string(tag) + std::to_string(fresh++) + "\n";
    if (roll == 2) {
      s += std::string(tag) + std::to_string(fresh++) + "\n";
      continue;
    }
    s += l + "\n";
  }
  if (rng() % 5 == 0) s += std::string(tag) + std::to_string(fresh++) + "\n";
  return s;
}

// Against git's merge (diff3 style): both sides edit a base of unique lines with fresh unique
// lines, so each side's changes against the base are unambiguous.
TEST(Merge3, AgreesWithGitMergeFile) {
  TempDir dir;
  std::mt19937 rng(3);
  int conflicts = 0;
  for (int round = 0; round < 120; ++round) {
    std::vector<std::string> base_lines;
    const int n = static_cast<int>(rng() % 25);
    for (int i = 0; i < n; ++i)
      base_lines.push_back("base " + std::to_string(i));
    std::string base;
    for (const auto& l : base_lines)
      base += l + "\n";
    int fresh = 0;
    const std::string ours = edit(rng, base_lines, fresh, "ours ");
    // Now and then theirs repeats ours exactly, or shares some of ours' new lines.
    const std::string theirs =
        rng() % 8 == 0 ? ours : edit(rng, base_lines, fresh, rng() % 2 ? "ours " : "theirs ");
    dir.write("base", base);
    dir.write("ours", ours);
    dir.write("theirs", theirs);
    const auto git = run("git merge-file -p --diff3 -L ours -L original -L theirs " +
                         dir.path("ours") + " " + dir.path("base") + " " + dir.path("theirs"));
    const MergeResult r = merge3(base, ours, theirs);
    ASSERT_EQ(r.text, git.out) << "base:\n" << base << "ours:\n" << ours << "theirs:\n" << theirs;
    ASSERT_EQ(r.conflict, git.status != 0);
    conflicts += r.conflict;
  }
  EXPECT_GT(conflicts, 20);
}

// GNU diff3 brackets identical changes of both sides, which we merge, so only inputs where the
// sides never make the same change are compared: their new lines differ and they delete or
// replace different base lines.
TEST(Merge3, AgreesWithDiff3) {
  TempDir dir;
  std::mt19937 rng(4);
  for (int round = 0; round < 120; ++round) {
    std::vector<std::string> base_lines;
    const int n = static_cast<int>(rng() % 25);
    for (int i = 0; i < n; ++i)
      base_lines.push_back("base " + std::to_string(i));
    std::string base;
    for (const auto& l : base_lines)
      base += l + "\n";
    int fresh = 0;
    const std::string ours = edit(rng, base_lines, fresh, "ours ", 0);
    const std::string theirs = edit(rng, base_lines, fresh, "theirs ", 1);
    dir.write("base", base);
    dir.write("ours", ours);
    dir.write("theirs", theirs);
    const auto d3 = run("diff3 -m -L ours -L original -L theirs " + dir.path("ours") + " " +
                        dir.path("base") + " " + dir.path("theirs"));
    const MergeResult r = merge3(base, ours, theirs);
    ASSERT_EQ(r.text, d3.out) << "base:\n" << base << "ours:\n" << ours << "theirs:\n" << theirs;
    ASSERT_EQ(r.conflict, d3.status == 1);
  }
}

}  // namespace
}  // namespace vantrel::textdiff
