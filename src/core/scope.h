// Scope: an absolute path prefix that confines what a caller can address, matched on directory
// boundaries; the empty root is the whole workspace. An immutable value: any thread may use it.
// Scoping restricts what a surface can address; it is not authorisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantrel {

// Why a path was refused. The texts the Python layer shows are in describe().
enum class ScopeRefusal {
  DotDot,   // the path has a component of exactly ".."
  Outside,  // the path lies outside the scope
};

// "path may not contain '..' (refused before any lookup)" and "no such path in this scope".
std::string_view describe(ScopeRefusal refusal);

class Scope {
 public:
  // The whole workspace.
  Scope() = default;
  static Scope whole() { return Scope(); }

  // A scope at root: White_Space trimmed, trailing '/' removed ("/", "" and blanks give the whole
  // workspace). Refuses a relative root (InvalidArgument), a ".." component or a NUL (InvalidPath);
  // the messages quote root as given.
  static Result<Scope> at(std::string_view root);

  // The normalised root: "" for the whole workspace, else absolute without a trailing '/'.
  const std::string& root() const { return root_; }
  bool is_whole() const { return root_.empty(); }

  // The whole workspace contains everything, an absent path included. Otherwise a path is inside
  // when it equals the root or continues it after a '/' ("/ab" is not inside "/a").
  bool contains(std::optional<std::string_view> path) const;

  // None when contains(path), else ScopeRefusal::Outside.
  std::optional<ScopeRefusal> require(std::optional<std::string_view> path) const;

  // A scope-relative path as a workspace path inside the scope ('/' put in front when missing;
  // "/" maps to the root). None when the path has a ".." component (ScopeRefusal::DotDot); no
  // other normalisation is done.
  std::optional<std::string> resolve(std::string_view path) const;

  friend bool operator==(const Scope&, const Scope&) = default;

 private:
  explicit Scope(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

}  // namespace vantrel
