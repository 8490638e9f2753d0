/*
 * Tests the name rules and the stored words of the core value types. It covers which path
 * components and ref names are refused and with exactly what message, and that inode kinds and
 * default modes round-trip. It also covers the clock helpers, the record enums' strict and lenient
 * parsers, the permission text, and that a trash entry keeps its init fields. Every refusal is
 * checked by both error kind and full message, so any change to wording or to the order in which
 * rules are tried fails here.
 */
#include "core/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/records.h"
#include "core/text.h"
#include "core/trash.h"

namespace vantrel {
namespace {

using std::string_literals::operator""s;

// The refused list is exactly the five forms types.h names. The accepted list covers near misses:
// "..." and ".hidden" are neither "." nor "..", 300 bytes shows that lookups apply no length cap
// (validate_new_name holds that), and a space or a two-byte UTF-8 letter passes.
TEST(ValidateComponent, RefusesOnlyTheFiveForms) {
  struct Case {
    std::string name;
    std::string message;
  };
  // Each message is the InvalidPath prefix "invalid path: " and then the quoted name. The NUL case
  // uses the "s" literal so the byte stays in the std::string instead of ending it after "a".
  const Case refused[] = {
      {"", R"(invalid path: invalid path component: "")"},
      {".", R"(invalid path: invalid path component: ".")"},
      {"..", R"(invalid path: invalid path component: "..")"},
      {"a/b", R"(invalid path: invalid path component: "a/b")"},
      {"a\0b"s, R"(invalid path: invalid path component: "a\0b")"},
  };
  // ASSERT stops the loop at the first case that is accepted, since r.error() has nothing to
  // report on success.
  for (const auto& c : refused) {
    auto r = engine::validate_component(c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(r.error().message(), c.message);
  }
  for (const std::string& ok :
       std::vector<std::string>{"...", ".hidden", std::string(300, 'x'), "a b", "\xC3\xA9"}) {
    EXPECT_TRUE(engine::validate_component(ok).ok()) << ok;
  }
}

// Each case fails one rule, and some cases pin the order in which rules are tried. "a b/" reports
// the space, not the trailing slash. "." reports the component rule, not the trailing '.'. Control
// and white-space characters beyond ASCII (U+0085, U+00A0, U+3000) are decoded from UTF-8 and
// named by their code point.
TEST(ValidateRefName, ReportsTheFirstFailedRule) {
  struct Case {
    std::string name;
    std::string reason;
  };
  const Case refused[] = {
      {"", "empty"},
      {std::string(256, 'a'), "longer than 255 bytes"},
      {"a b", "contains ' '"},
      {"a b/", "contains ' '"},  // the space comes before the trailing slash
      {"a\tb", R"(contains '\t')"},
      {"x\x7fy", R"(contains '\u{7f}')"},
      {"x\xC2\x85y", R"(contains '\u{85}')"},
      {"no\xC2\xA0"
       "break",
       R"(contains '\u{a0}')"},
      {"ideo\xE3\x80\x80space", R"(contains '\u{3000}')"},
      {"a~1", "contains '~'"},
      {"a^", "contains '^'"},
      {"a:b", "contains ':'"},
      {"a?", "contains '?'"},
      {"a*", "contains '*'"},
      {"a[b", "contains '['"},
      {"a\\b", R"(contains '\\')"},
      {"/a", "leading, trailing, or repeated '/'"},
      {"a/b/", "leading, trailing, or repeated '/'"},
      {"a//b", "leading, trailing, or repeated '/'"},
      {"a/../b", "'.' or '..' path component"},
      {"a/./b", "'.' or '..' path component"},
      {".", "'.' or '..' path component"},
      {"x..y", "contains '..' or '@{', or is '@'"},
      {"@", "contains '..' or '@{', or is '@'"},
      {"a@{1}", "contains '..' or '@{', or is '@'"},
      {"-x", "starts with '-'"},
      {"x.lock", "ends with '.' or '.lock'"},
      {"x.", "ends with '.' or '.lock'"},
      {".lock", "ends with '.' or '.lock'"},
  };
  for (const auto& c : refused) {
    auto r = engine::validate_ref_name(c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(),
              "invalid argument: invalid ref name " + text::quote(c.name) + ": " + c.reason);
  }
  // Accepted: '@' is refused only alone or before '{'. A trailing '-' and "lock" without its dot
  // pass. Exactly 255 bytes is the longest allowed, and é is neither white space nor a control.
  for (const std::string& ok :
       std::vector<std::string>{"main", "feature/x", "release-1.2", "@x", "a@b",
                                std::string(255, 'a'), "lock", "x-", "caf\xC3\xA9"}) {
    EXPECT_TRUE(engine::validate_ref_name(ok).ok()) << ok;
  }
}

// Parsing is exact and case-sensitive: "File" and "directory" name no kind, only the stored words
// do.
TEST(InodeKind, WordsRoundTrip) {
  for (auto kind : {InodeKind::File, InodeKind::Dir, InodeKind::Symlink}) {
    EXPECT_EQ(parse_inode_kind(to_string(kind)), kind);
  }
  EXPECT_EQ(to_string(InodeKind::Dir), "dir");
  EXPECT_FALSE(parse_inode_kind("directory").has_value());
  EXPECT_FALSE(parse_inode_kind("File").has_value());
  EXPECT_EQ(default_mode(InodeKind::File), 0100644u);
  EXPECT_EQ(default_mode(InodeKind::Dir), 040755u);
  EXPECT_EQ(default_mode(InodeKind::Symlink), 0120777u);
}

// unix_secs truncates to whole seconds, so 1999 ms gives 1, and clamps times before the epoch to
// 0. The util::now_secs check allows one second of slack because its two reads may straddle a
// second.
TEST(Clock, SystemClockReadsWholeSecondsAndZeroBeforeTheEpoch) {
  using namespace std::chrono;
  const system_clock::time_point before_epoch{-seconds(5)};
  EXPECT_EQ(unix_secs(before_epoch), 0);
  EXPECT_EQ(unix_secs(system_clock::time_point{milliseconds(1999)}), 1);
  EXPECT_GT(SystemClock().now_secs(), 1'600'000'000);
  EXPECT_GE(util::now_secs(), SystemClock().now_secs() - 1);

  // ManualClock starts at the given second and advance adds to it: 10 + 5 = 15.
  ManualClock manual(10);
  manual.advance(5);
  EXPECT_EQ(manual.now_secs(), 15);
}

// The strict parsers refuse unknown or differently cased words. The lenient readers fall back
// instead: an unknown kind reads as Bytes, an unknown status as Pending. The casts pin the numeric
// values, so reordering either enum fails here.
TEST(Records, StoredWordsAndLenientReads) {
  EXPECT_EQ(parse_actor_kind("agent"), ActorKind::Agent);
  EXPECT_FALSE(parse_actor_kind("robot").has_value());
  EXPECT_EQ(to_string(ActorKind::System), "system");

  EXPECT_EQ(to_string(SuggestionKind::CrdtTree), "crdt-tree");
  EXPECT_EQ(parse_suggestion_kind("crdt"), SuggestionKind::Crdt);
  EXPECT_FALSE(parse_suggestion_kind("CRDT").has_value());
  EXPECT_EQ(suggestion_kind_lenient("weird"), SuggestionKind::Bytes);

  EXPECT_EQ(to_string(SuggestionStatus::Superseded), "superseded");
  EXPECT_EQ(parse_suggestion_status("rejected"), SuggestionStatus::Rejected);
  EXPECT_FALSE(parse_suggestion_status("Pending").has_value());
  EXPECT_EQ(suggestion_status_lenient("done"), SuggestionStatus::Pending);
  EXPECT_EQ(static_cast<int>(SuggestionStatus::Superseded), 3);
  EXPECT_EQ(static_cast<int>(WritePolicy::Propose), 1);
}

// Set bits are joined with '+' in read, write, propose order, and the empty set reads "none".
TEST(Records, PermsText) {
  EXPECT_EQ(Perms{}.to_string(), "none");
  EXPECT_EQ(Perms{Perms::kAll}.to_string(), "read+write+propose");
  EXPECT_EQ(Perms{Perms::kRead | Perms::kPropose}.to_string(), "read+propose");
  EXPECT_EQ(Perms{Perms::kWrite}.to_string(), "write");
}

// from_init takes the id separately and copies the path, kind, target and time. The content hash,
// actor and session stay empty when the init leaves them unset.
TEST(Records, TrashEntryKeepsTheInitFields) {
  TrashInit init;
  init.path = "/l";
  init.kind = InodeKind::Symlink;
  init.mode = kSymlinkMode;
  init.symlink_target = "target";
  init.deleted_at = 77;
  const TrashEntry e = TrashEntry::from_init(9, init);
  EXPECT_EQ(e.id, 9);
  EXPECT_EQ(e.path, "/l");
  EXPECT_EQ(e.symlink_target, "target");
  EXPECT_FALSE(e.content_hash.has_value());
  EXPECT_FALSE(e.actor_id.has_value());
  EXPECT_FALSE(e.session_id.has_value());
  EXPECT_EQ(e.deleted_at, 77);
}

}  // namespace
}  // namespace vantrel
