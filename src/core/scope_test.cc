/*
 * Table-driven tests for Scope: how at trims and normalises roots, which inputs it refuses and
 * with what message, containment on directory boundaries, and how resolve maps scope-relative
 * paths under the root.
 */
#include "core/scope.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

using std::string_literals::operator""s;

// Trailing slashes are removed but inner ones and "." stay, and a root of only slashes or blanks
// becomes the whole workspace.
TEST(Scope, AtNormalisesTheRoot) {
  struct Case {
    std::string input;
    std::string root;
  };
  const Case cases[] = {
      {"  /docs/  ", "/docs"},
      {"/docs", "/docs"},
      {"/docs///", "/docs"},
      {"/", ""},
      {"///", ""},
      {"", ""},
      {"   ", ""},
      {"\xE3\x80\x80/a\xC2\xA0", "/a"},  // Unicode white space is trimmed too
      {"/a/..b", "/a/..b"},              // "..b" is not two dots
      {"/a/./b//c", "/a/./b//c"},        // other components stay unchanged
  };
  for (const auto& c : cases) {
    auto scope = Scope::at(c.input);
    ASSERT_TRUE(scope.ok()) << c.input;
    EXPECT_EQ(scope->root(), c.root) << c.input;
    EXPECT_EQ(scope->is_whole(), c.root.empty());
  }
}

// Messages quote the input before trimming, so " /.." keeps its space; the NUL case uses an
// s-literal so the string keeps its embedded NUL instead of ending there.
TEST(Scope, AtRefusesQuotingTheInputAsGiven) {
  struct Case {
    std::string input;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"docs", ErrorKind::InvalidArgument,
       R"(invalid argument: scope root must be absolute, got "docs")"},
      {" docs", ErrorKind::InvalidArgument,
       R"(invalid argument: scope root must be absolute, got " docs")"},
      {"/a/../b", ErrorKind::InvalidPath,
       R"(invalid path: scope root may not contain '..': "/a/../b")"},
      {" /..", ErrorKind::InvalidPath, R"(invalid path: scope root may not contain '..': " /..")"},
      {"/a\0b"s, ErrorKind::InvalidPath, "invalid path: scope root may not contain NUL"},
  };
  for (const auto& c : cases) {
    auto scope = Scope::at(c.input);
    ASSERT_FALSE(scope.ok()) << c.input;
    EXPECT_EQ(scope.error().kind(), c.kind);
    EXPECT_EQ(scope.error().message(), c.message);
  }
}

// contains never matches a partial name or a parent: "/docsx", "/doc" and "/" all lie outside
// "/docs", while the whole scope contains even an absent path.
TEST(Scope, ContainsMatchesOnDirectoryBoundaries) {
  const Scope docs = Scope::at("/docs").value();
  EXPECT_TRUE(docs.contains("/docs"));
  EXPECT_TRUE(docs.contains("/docs/x"));
  EXPECT_FALSE(docs.contains("/docsx"));
  EXPECT_FALSE(docs.contains("/doc"));
  EXPECT_FALSE(docs.contains("/"));
  EXPECT_FALSE(docs.contains(std::nullopt));
  EXPECT_EQ(docs.require("/docsx"), ScopeRefusal::Outside);
  EXPECT_EQ(docs.require(std::nullopt), ScopeRefusal::Outside);
  EXPECT_EQ(docs.require("/docs/a/b"), std::nullopt);

  EXPECT_TRUE(Scope::whole().contains(std::nullopt));
  EXPECT_TRUE(Scope::whole().contains("anything"));
  EXPECT_EQ(Scope::whole().require(std::nullopt), std::nullopt);
}

// resolve adds only the root and a leading '/', so "/" and "" both map to "/docs" and "a/./b"
// keeps its dot; an exact ".." gives nullopt even in the whole scope.
TEST(Scope, ResolvePutsPathsInsideTheRoot) {
  const Scope docs = Scope::at("/docs").value();
  EXPECT_EQ(docs.resolve("x/y"), "/docs/x/y");
  EXPECT_EQ(docs.resolve("/x/y"), "/docs/x/y");
  EXPECT_EQ(docs.resolve(""), "/docs");
  EXPECT_EQ(docs.resolve("/"), "/docs");
  EXPECT_EQ(docs.resolve("a/./b"), "/docs/a/./b");  // no normalisation beyond '..'
  EXPECT_EQ(Scope::whole().resolve("x"), "/x");
  EXPECT_EQ(Scope::whole().resolve(""), "/");
  EXPECT_EQ(docs.resolve("a/../b"), std::nullopt);
  EXPECT_EQ(Scope::whole().resolve("a/../b"), std::nullopt);
  EXPECT_EQ(docs.resolve(".."), std::nullopt);
  EXPECT_EQ(docs.resolve("a/..b"), "/docs/a/..b");
  EXPECT_EQ(describe(ScopeRefusal::DotDot),
            "path may not contain '..' (refused before any lookup)");
}

}  // namespace
}  // namespace vantrel
