// The pure parts of the permission model: nearest-prefix matching, stored texts, the refusal
// message, entry paths, and the cache's generation rule.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/acl_cache.h"
#include "core/log.h"
#include "core/text.h"
#include "identity/acl.h"

namespace vantrel {
namespace {

// Permission bit masks, so that grants in these tests can be written as R | W. The tests below
// print Perms{5} as "read+propose", so names appear in read, write, propose order.
constexpr std::uint8_t R = Perms::kRead, W = Perms::kWrite, P = Perms::kPropose;

// Every grant goes to actor 1, because these tests build one actor's ActorAcl. Only the prefix and
// the bits vary from case to case.
AclGrant grant(std::string prefix, std::uint8_t bits) {
  AclGrant g;
  g.actor_id = 1;
  g.path_prefix = std::move(prefix);
  g.perms = Perms{bits};
  return g;
}

// Turns the lookup into text, so that "absent" (no grant covers the path) and "none" (a grant with
// zero bits covers it) can be told apart in a single string comparison.
std::string at(const ActorAcl& acl, std::string_view path) {
  std::optional<Perms> p = acl.perms_at(path);
  return p ? p->to_string() : "absent";
}

// Each path is decided by its single longest matching prefix alone, with no merging of
// permissions. For example, "/secret/x" gets none even though the root grant gives read+write. A
// prefix matches only at a slash boundary: "/docs2" misses "/docs" and falls back to the root
// grant, and "/secret/opener" misses "/secret/open" and takes none from "/secret".
TEST(ActorAcl, LongestPrefixOnSlashBoundariesDecidesAlone) {
  const ActorAcl acl(
      {grant("", R | W), grant("/docs", R), grant("/secret", 0), grant("/secret/open", R)},
      WritePolicy::Direct);
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/docs/a", "read"},        {"/docs", "read"},          {"/docs/", "read"},
      {"/docs2", "read+write"},   {"/docsx/a", "read+write"}, {"/", "read+write"},
      {"/secret/x", "none"},      {"/secret", "none"},        {"/secret/open/y", "read"},
      {"/secret/opener", "none"}, {"docs/a", "read+write"},  // relative: only the root key matches
                                                             // (checks normalise first)
  };
  // The streamed path names the failing case in the test output.
  for (const Case& c : cases)
    EXPECT_EQ(at(acl, c.path), c.want) << c.path;
}

// Both an empty grant list and a set with no covering prefix give nullopt, not zero permissions,
// so a caller can tell "no rule here" apart from "denied".
TEST(ActorAcl, NoGrantsOrNoMatchIsAbsent) {
  EXPECT_EQ(at(ActorAcl({}, WritePolicy::Direct), "/x"), "absent");
  EXPECT_EQ(at(ActorAcl({grant("/a", R)}, WritePolicy::Direct), "/b/c"), "absent");
}

TEST(ActorAcl, PrefixesAreNormalisedAndBadOnesSkippedWithAWarning) {
  // Collects the warnings the constructor logs for the prefixes it skips.
  log::ScopedCapture capture;
  // " /a/ " is trimmed and normalised to "/a". "rel" (relative) and "/x/../y" (a dot segment) are
  // rejected. The later "/a" grant with propose replaces the earlier read grant there.
  const ActorAcl acl({grant(" /a/ ", R), grant("/", W), grant("rel", R | W),
                      grant("/x/../y", R | W), grant("/a", P)},
                     WritePolicy::Propose);
  EXPECT_EQ(acl.size(), 2u);  // "/a" (the later grant wins) and the root
  EXPECT_EQ(at(acl, "/a/b"), "propose");
  // "/z" matches no prefix except the "/" grant, so it gets write only.
  EXPECT_EQ(at(acl, "/z"), "write");
  EXPECT_EQ(acl.write_policy(), WritePolicy::Propose);
  std::vector<std::string> skipped;
  // Every captured event must be a warning carrying the rejected prefix, and the prefixes must
  // appear in the order they were passed in.
  for (const log::Event& e : capture.events()) {
    EXPECT_EQ(e.level, log::Level::Warn);
    ASSERT_NE(e.field("prefix"), nullptr);
    skipped.push_back(e.field("prefix")->text());
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{"rel", "/x/../y"}));
}

// Only an unsigned decimal that fits in 64 bits parses, and a single leading '+' is allowed.
// Surrounding spaces, a '-', a bare '+', junk text, and 2^64 (one past the maximum) all give 0. So
// does a missing value (nullopt).
TEST(AclTexts, GenerationParsesLeniently) {
  EXPECT_EQ(acl::parse_generation(std::nullopt), 0u);
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {{"", 0},
               {"abc", 0},
               {"-1", 0},
               {" 7", 0},
               {"7 ", 0},
               {"+7", 7},
               {"0", 0},
               {"42", 42},
               {"+", 0},
               {"18446744073709551615", ~0ull},
               {"18446744073709551616", 0}};
  // The streamed text names the failing case in the test output.
  for (const Case& c : cases)
    EXPECT_EQ(acl::parse_generation(std::string_view(c.text)), c.want) << c.text;
}

// Only the exact text "1" turns a switch on. "true", "01", a leading space, the empty string and a
// missing value all read as off.
TEST(AclTexts, OnlyTheTextOneIsOn) {
  EXPECT_TRUE(acl::switch_on(std::string("1")));
  for (const char* off : {"0", "true", "yes", "01", "", " 1"})
    EXPECT_FALSE(acl::switch_on(std::string(off))) << off;
  EXPECT_FALSE(acl::switch_on(std::nullopt));
}

// Zero bits print as "none". Otherwise the set permission names are joined with '+'.
TEST(AclTexts, PermsTextForm) {
  EXPECT_EQ(Perms{0}.to_string(), "none");
  EXPECT_EQ(Perms{5}.to_string(), "read+propose");
  EXPECT_EQ(Perms{6}.to_string(), "write+propose");
  EXPECT_EQ(Perms{7}.to_string(), "read+write+propose");
}

// Trailing slashes on the parent are dropped before a single '/' is added. An empty parent and the
// root parent both give "/b".
TEST(AclTexts, JoinChild) {
  EXPECT_EQ(acl::join_child("/a//", "b"), "/a/b");
  EXPECT_EQ(acl::join_child("/", "b"), "/b");
  EXPECT_EQ(acl::join_child("", "b"), "/b");
  EXPECT_EQ(acl::join_child("/a", "b"), "/a/b");
}

// Repeated slashes collapse and a trailing slash is dropped, but a bare root stays "/". The empty
// string, relative paths, and any "." or ".." segment are refused with InvalidPath.
TEST(AclTexts, NormaliseFollowsTheResolver) {
  EXPECT_EQ(acl::normalise("//secret/x").value(), "/secret/x");
  EXPECT_EQ(acl::normalise("/secret//x/").value(), "/secret/x");
  EXPECT_EQ(acl::normalise("/").value(), "/");
  EXPECT_EQ(acl::normalise("//").value(), "/");
  for (const char* bad : {"", "secret/x", "/a/../b", "/a/./b", ".."}) {
    Result<std::string> r = acl::normalise(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPath) << bad;
  }
}

// The review hint is added in the first case, where the permissions include propose, and is
// missing in the two cases without it. The path is quoted as it was passed in, so "//x" is not
// normalised.
TEST(AclTexts, DeniedMessage) {
  EXPECT_EQ(acl::denied(7, "create directories", "/x", Perms{R | P}).message(),
            "denied: actor 7 may not create directories at /x (effective permissions: "
            "read+propose); this actor is propose-only here \u2014 submit a suggestion for "
            "review instead");
  EXPECT_EQ(acl::denied(7, "write files", "//x", Perms{R}).message(),
            "denied: actor 7 may not write files at //x (effective permissions: read)");
  EXPECT_EQ(acl::denied(3, "read", "/", Perms{}).message(),
            "denied: actor 3 may not read at / (effective permissions: none)");
  // Fixes the byte length of the hint, so that any edit to its wording shows up here.
  EXPECT_EQ(std::string(acl::kProposeHint).size(), 76u);
}

// Policy names must match exactly: no change of case and no trimming. The error quotes the
// rejected text with {:?}.
TEST(AclTexts, WritePolicyIsExact) {
  EXPECT_EQ(identity::parse_write_policy("direct").value(), WritePolicy::Direct);
  EXPECT_EQ(identity::parse_write_policy("propose").value(), WritePolicy::Propose);
  for (const char* bad : {"Direct", "propose ", "", "PROPOSE"}) {
    Result<WritePolicy> r = identity::parse_write_policy(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              fmt("invalid argument: unknown write policy {:?} (expected `direct` or `propose`)",
                  std::string_view(bad)));
  }
}

// Entries for actors 1 and 2 put under generation 5 live side by side. The shared settings come
// from whichever put came last. A lookup under another generation, or for an unknown actor,
// misses.
TEST(AclCache, AnswersOnlyUnderItsGenerationAndResetsOnAnother) {
  AclCache cache;
  EXPECT_FALSE(cache.settings(0));
  EXPECT_FALSE(cache.lookup(0, 1, "/a"));
  cache.put(5, AclSettings{true, false}, 1, ActorAcl({grant("/a", R)}, WritePolicy::Propose));
  cache.put(5, AclSettings{true, true}, 2, ActorAcl({}, WritePolicy::Direct));
  std::optional<CachedDecision> hit = cache.lookup(5, 1, "/a/b");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->perms, Perms{R});
  EXPECT_TRUE(hit->default_deny);
  EXPECT_EQ(hit->policy, WritePolicy::Propose);
  EXPECT_EQ(cache.settings(5), (AclSettings{true, true}));  // the later put's switches
  EXPECT_EQ(cache.policy(5, 2), WritePolicy::Direct);
  EXPECT_FALSE(cache.lookup(6, 1, "/a"));
  EXPECT_FALSE(cache.lookup(5, 3, "/a"));

  // A put under an older generation resets too: the cache never mixes two.
  cache.put_settings(4, AclSettings{});
  // The cache takes on generation 4 and drops every actor entry, so actor 1's entry from
  // generation 5 is gone.
  EXPECT_EQ(cache.generation(), 4u);
  EXPECT_EQ(cache.actor_count(), 0u);
  EXPECT_FALSE(cache.lookup(5, 1, "/a"));

  // invalidate clears the generation and every actor entry, and leaves the cache unpoisoned.
  cache.put(4, AclSettings{}, 1, ActorAcl());
  cache.invalidate();
  EXPECT_FALSE(cache.generation());
  EXPECT_EQ(cache.actor_count(), 0u);
  EXPECT_FALSE(cache.poisoned());
}

}  // namespace
}  // namespace vantrel
