/*
 * Implements Scope's parsing, containment and path mapping on top of one component scan that
 * rejects any component equal to "..". at normalises a root once; contains, require and resolve
 * then use the stored root without normalising it again.
 */
#include "core/scope.h"

#include "core/text.h"

namespace vantrel {

namespace {

// Splits at every '/', leading and repeated ones included, so empty components are scanned too;
// only exactly two dots match, not "..b".
bool has_dotdot_component(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

std::string_view describe(ScopeRefusal refusal) {
  switch (refusal) {
    case ScopeRefusal::DotDot:
      return "path may not contain '..' (refused before any lookup)";
    case ScopeRefusal::Outside:
      return "no such path in this scope";
  }
  // Reached only for a value outside the enumerators, falling back to the Outside text.
  return "no such path in this scope";
}

Result<Scope> Scope::at(std::string_view root) {
  std::string_view trimmed = text::trim_white_space(root);
  // Trimming comes first, so " /docs" is accepted, while a relative root is refused before the
  // ".." and NUL checks.
  if (!trimmed.empty() && trimmed.front() != '/') {
    return VantrelError::InvalidArgument(fmt("scope root must be absolute, got {:?}", root));
  }
  while (!trimmed.empty() && trimmed.back() == '/')
    trimmed.remove_suffix(1);
  if (has_dotdot_component(trimmed)) {
    return VantrelError::InvalidPath(fmt("scope root may not contain '..': {:?}", root));
  }
  if (trimmed.find('\0') != std::string_view::npos) {
    return VantrelError::InvalidPath("scope root may not contain NUL");
  }
  return Scope(std::string(trimmed));
}

bool Scope::contains(std::optional<std::string_view> path) const {
  if (is_whole()) return true;
  if (!path) return false;
  if (!path->starts_with(root_)) return false;
  return path->size() == root_.size() || (*path)[root_.size()] == '/';
}

std::optional<ScopeRefusal> Scope::require(std::optional<std::string_view> path) const {
  if (contains(path)) return std::nullopt;
  return ScopeRefusal::Outside;
}

std::optional<std::string> Scope::resolve(std::string_view path) const {
  std::string absolute;
  // The '/' is added before the ".." scan so a leading ".." still forms its own component; ""
  // becomes "/", which maps to the root itself.
  if (path.empty() || path.front() != '/') absolute.push_back('/');
  absolute.append(path);
  if (has_dotdot_component(absolute)) return std::nullopt;
  if (is_whole()) return absolute;
  if (absolute == "/") return root_;
  return root_ + absolute;
}

}  // namespace vantrel
