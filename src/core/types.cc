/*
 * Maps inode kinds to and from their words and to their default modes, and checks names before
 * they are stored: path components, new names with a byte limit, symlink targets and ref names.
 * Each check returns an error whose message quotes the name through fmt's {:?} form.
 * ref_name_problem finds the first reason a ref name is refused, and validate_ref_name wraps it in
 * an error. suggestion_place relies on validate_component to decide whether an absolute path can
 * be rewritten.
 */
#include "core/types.h"

#include <algorithm>
#include <string>

#include "core/text.h"

namespace vantrel {

// An out-of-range enum value falls through to "file".
std::string_view to_string(InodeKind kind) {
  switch (kind) {
    case InodeKind::File:
      return "file";
    case InodeKind::Dir:
      return "dir";
    case InodeKind::Symlink:
      return "symlink";
  }
  return "file";
}

// The exact-case inverse of to_string; any other word gives nothing.
std::optional<InodeKind> parse_inode_kind(std::string_view word) {
  if (word == "file") return InodeKind::File;
  if (word == "dir") return InodeKind::Dir;
  if (word == "symlink") return InodeKind::Symlink;
  return std::nullopt;
}

std::uint32_t default_mode(InodeKind kind) {
  switch (kind) {
    case InodeKind::File:
      return kFileMode;
    case InodeKind::Dir:
      return kDirMode;
    case InodeKind::Symlink:
      return kSymlinkMode;
  }
  return kFileMode;
}

namespace engine {

// Collapses repeated slashes and drops a trailing one: "//a///b/" becomes "/a/b", and "///"
// becomes "/". A relative path, or one with a component such as "..", is returned unchanged.
std::string suggestion_place(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view piece = path.substr(i, end - i);
    if (!validate_component(piece).ok()) return std::string(path);
    out += '/';
    out += piece;
    i = end;
  }
  return out.empty() ? std::string("/") : out;
}

Result<void> validate_component(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return VantrelError::InvalidPath(fmt("invalid path component: {:?}", name));
  }
  return {};
}

Result<void> validate_new_name(std::string_view name) {
  VANTREL_TRY(validate_component(name));
  // The size check runs only after the component rules have passed.
  if (name.size() > kMaxNameBytes) {
    return VantrelError::TooLarge(fmt("name is {} bytes, past the {} a commit's tree can record",
                                      name.size(), kMaxNameBytes));
  }
  return {};
}

// Only NUL is refused, so an empty target passes.
Result<void> validate_symlink_target(std::string_view target) {
  if (target.find('\0') != std::string_view::npos) {
    return VantrelError::InvalidArgument("symlink target must not contain a NUL byte");
  }
  return {};
}

namespace {

// The reason a ref name is refused, or empty when it is valid.
std::string ref_name_problem(std::string_view name) {
  // The checks run in this order, and the first that fails gives the reason; the length is counted
  // in bytes.
  if (name.empty()) return "empty";
  if (name.size() > 255) return "longer than 255 bytes";

  constexpr std::string_view kForbidden = "~^:?*[\\";
  for (std::size_t i = 0; i < name.size();) {
    // Ill-formed bytes are stepped over unchecked. A valid control, white-space or forbidden ASCII
    // code point is named in the reason, so a space gives "contains ' '".
    const text::Utf8Char c = text::decode_utf8(name, i);
    if (c.valid && (text::is_control(c.cp) || text::is_white_space(c.cp) ||
                    (c.cp < 0x80 && kForbidden.find(static_cast<char>(c.cp)) != kForbidden.npos))) {
      return fmt("contains {:?}", c.cp);
    }
    i += c.len;
  }

  if (name.front() == '/' || name.back() == '/' || name.find("//") != name.npos) {
    return "leading, trailing, or repeated '/'";
  }

  // The slash check above guarantees no component is empty here.
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view component =
        name.substr(start, slash == name.npos ? name.npos : slash - start);
    if (component == "." || component == "..") return "'.' or '..' path component";
    if (slash == name.npos) break;
    start = slash + 1;
  }

  // This also refuses ".." inside a component, as in "a..b".
  if (name.find("..") != name.npos || name.find("@{") != name.npos || name == "@") {
    return "contains '..' or '@{', or is '@'";
  }
  if (name.front() == '-') return "starts with '-'";
  if (name.back() == '.' || (name.size() >= 5 && name.ends_with(".lock"))) {
    return "ends with '.' or '.lock'";
  }
  return {};
}

}  // namespace

Result<void> validate_ref_name(std::string_view name) {
  std::string problem = ref_name_problem(name);
  if (problem.empty()) return {};
  return VantrelError::InvalidArgument(fmt("invalid ref name {:?}: {}", name, problem));
}

}  // namespace engine

}  // namespace vantrel
