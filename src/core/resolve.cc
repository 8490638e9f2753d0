/*
 * Turns slash paths into inodes by walking directory entries from the root, one lookup per
 * component. When a NotingReads scope is open on the thread, it also records each entry, inode and
 * listing it reads, so a caller can later check they still hold. NotingReads installs a ReadSeen
 * as the thread's current notes and, on leaving, folds it into the enclosing one, so nested scopes
 * add to the outer record. resolve, resolve_inode and ls note what they read. resolve_parent and
 * resolve_parent_noting stop one component short and return the parent with the last name; the
 * latter fills the caller's EntrySeen list instead of the notes.
 */
#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/read_notes.h"
#include "core/text.h"

namespace vantrel {

namespace engine {

namespace {
// Per thread, so each thread's reads go only into its own innermost NotingReads scope; null while
// no scope is open.
thread_local ReadSeen* current_notes = nullptr;
}  // namespace

NotingReads::NotingReads(ReadSeen& seen) : seen_(&seen), outer_(current_notes) {
  // A nested scope whose key is still empty takes the enclosing generation key, so a listing read
  // inside it is checked against the same grant generation.
  if (outer_ != nullptr && seen_->generation_key.empty())
    seen_->generation_key = outer_->generation_key;
  current_notes = seen_;
}

NotingReads::~NotingReads() {
  // Restored before merging, so reads after this scope go to the outer notes again.
  current_notes = outer_;
  if (outer_ == nullptr) return;
  // The inner notes are copied onto the ends of the outer's lists, so the outer keeps everything
  // this scope read; a move seen inside also marks the outer as moved.
  outer_->entries.insert(outer_->entries.end(), seen_->entries.begin(), seen_->entries.end());
  outer_->inodes.insert(outer_->inodes.end(), seen_->inodes.begin(), seen_->inodes.end());
  outer_->listings.insert(outer_->listings.end(), seen_->listings.begin(), seen_->listings.end());
  outer_->listed.insert(outer_->listed.end(), seen_->listed.begin(), seen_->listed.end());
  outer_->moved = outer_->moved || seen_->moved;
}

ReadSeen* read_notes() {
  return current_notes;
}

}  // namespace engine

namespace {

void note_entry(std::int64_t parent, std::string_view name, std::int64_t ino) {
  if (ReadSeen* seen = engine::read_notes())
    seen->entries.push_back(ReadSeen::Entry{parent, std::string(name), ino});
}

std::string text_of(std::string_view path) {
  return std::string(path);
}

}  // namespace

Result<std::int64_t> Fs::resolve(std::string_view path) const {
  // An empty split (the root path) skips the loop and returns root itself.
  VANTREL_TRY_ASSIGN(std::vector<std::string_view> parts, split(path));
  std::int64_t current = root;
  for (std::string_view part : parts) {
    VANTREL_TRY_ASSIGN(std::optional<std::int64_t> child, meta->lookup(current, part));
    // A missing component fails with the whole path, not the component: for /a/b with no a, the
    // error is not found: /a/b.
    if (!child) return VantrelError::NotFound(text_of(path));
    note_entry(current, part, *child);
    current = *child;
  }
  return current;
}

Result<ParentName> Fs::resolve_parent(std::string_view path) const {
  VANTREL_TRY_ASSIGN(std::vector<std::string_view> parts, split(path));
  if (parts.empty()) return VantrelError::InvalidPath(fmt("no basename in {}", path));
  std::int64_t current = root;
  // All but the last component are walked, and the last is returned without a lookup, so a missing
  // final name is no error here; nothing is noted.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    VANTREL_TRY_ASSIGN(std::optional<std::int64_t> child, meta->lookup(current, parts[i]));
    if (!child) return VantrelError::NotFound(text_of(path));
    current = *child;
  }
  return ParentName{current, parts.back()};
}

Result<ParentName> engine::detail::resolve_parent_noting(const Fs& fs, std::string_view path,
                                                         std::vector<EntrySeen>& walked) {
  // Cleared first, so a repeated call on the same vector holds only this walk, ordered from the
  // root outward; the names are views into path.
  walked.clear();
  VANTREL_TRY_ASSIGN(std::vector<std::string_view> parts, Fs::split(path));
  if (parts.empty()) return VantrelError::InvalidPath(fmt("no basename in {}", path));
  std::int64_t current = fs.root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    VANTREL_TRY_ASSIGN(std::optional<std::int64_t> child, fs.meta->lookup(current, parts[i]));
    if (!child) return VantrelError::NotFound(text_of(path));
    walked.push_back(EntrySeen{current, parts[i], *child});
    current = *child;
  }
  return ParentName{current, parts.back()};
}

Result<void> Fs::ensure_dir(std::int64_t ino) const {
  VANTREL_TRY_ASSIGN(std::optional<Inode> inode, meta->get_inode(ino));
  // Both errors name the inode number as ino N, since no path is known here.
  if (!inode) return VantrelError::NotFound(fmt("ino {}", ino));
  if (inode->kind != InodeKind::Dir) return VantrelError::NotADirectory(fmt("ino {}", ino));
  return {};
}

Result<std::optional<Inode>> Fs::lookup_file_inode(std::int64_t parent, std::string_view name,
                                                   std::string_view path) const {
  // An absent name returns an empty optional at once. An entry whose inode vanished is looked up
  // again, and if every one of the kCreatorPasses passes finds that, the result is NotFound.
  for (int pass = 0; pass < engine::kCreatorPasses; ++pass) {
    VANTREL_TRY_ASSIGN(std::optional<std::int64_t> ino, meta->lookup(parent, name));
    if (!ino) return std::optional<Inode>();
    VANTREL_TRY_ASSIGN(std::optional<Inode> inode, meta->get_inode(*ino));
    // Gone between the two reads: the name was removed or replaced (a checkout replaces files),
    // so it is read again.
    if (!inode) continue;
    if (inode->kind == InodeKind::Dir) return VantrelError::IsADirectory(text_of(path));
    return inode;
  }
  return VantrelError::NotFound(text_of(path));
}

Result<std::optional<std::int64_t>> Fs::lookup_file(std::int64_t parent, std::string_view name,
                                                    std::string_view path) const {
  VANTREL_TRY_ASSIGN(std::optional<Inode> inode, lookup_file_inode(parent, name, path));
  if (!inode) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(inode->ino);
}

Result<std::int64_t> Fs::create_file_in(MetaTxn& txn, std::int64_t parent,
                                        std::string_view name) const {
  // Runs in the caller's transaction: the new inode, its entry and the parent's time stamp commit
  // or roll back together with it.
  VANTREL_TRY(engine::validate_new_name(name));
  VANTREL_TRY_ASSIGN(std::int64_t ino, txn.create_inode(InodeKind::File, kFileMode, 0, 0));
  VANTREL_TRY(txn.add_dentry(parent, name, ino));
  VANTREL_TRY(txn.set_times(parent, std::nullopt));
  return ino;
}

Result<std::vector<DirEntry>> Fs::ls(std::string_view path) const {
  ReadSeen* notes = engine::read_notes();
  // Without notes, the walk and the listing are separate reads and nothing is recorded.
  if (notes == nullptr) {
    VANTREL_TRY_ASSIGN(std::int64_t ino, resolve(path));
    VANTREL_TRY(ensure_dir(ino));
    return meta->list_dir(ino);
  }
  // A noted listing is read in one view with the walk that led to it and the grant generation,
  // so that it is what the directory held while the path led there. Comparing it whole afterwards
  // would send a long listing round again for every name that came or went beside it meanwhile,
  // and never finish in a busy directory: it is compared only when grants moved before it.
  ReadSeen walk;
  std::int64_t ino = 0;
  {
    // The scope closes before the listing is read, so walk.entries have already been copied into
    // notes when they are passed on; walk takes notes' generation key.
    engine::NotingReads noting(walk);
    VANTREL_TRY_ASSIGN(ino, resolve(path));
    VANTREL_TRY(ensure_dir(ino));
  }
  VANTREL_TRY_ASSIGN(MetadataStore::WalkedListing read,
                     meta->list_dir_walked(notes->generation_key, ino, walk.entries));
  // No listing means the walk no longer held in the store's view: the outer notes are marked moved
  // and the call fails with Conflict.
  if (!read.listing) {
    notes->moved = true;
    return VantrelError::Conflict(fmt("{} moved while it was listed", text_of(path)));
  }
  notes->listed.push_back(ReadSeen::Listed{ino, *read.listing, std::move(read.value)});
  return std::move(*read.listing);
}

Result<Inode> Fs::resolve_inode(std::string_view path) const {
  VANTREL_TRY_ASSIGN(std::vector<std::string_view> parts, split(path));
  std::optional<Inode> inode;
  if (parts.empty()) {
    VANTREL_TRY_ASSIGN(inode, meta->get_inode(root));
  } else {
    // The last entry is read with its inode: one statement fewer on every stat.
    std::int64_t parent = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      VANTREL_TRY_ASSIGN(std::optional<std::int64_t> child, meta->lookup(parent, parts[i]));
      if (!child) return VantrelError::NotFound(text_of(path));
      note_entry(parent, parts[i], *child);
      parent = *child;
    }
    // The final entry and its inode come from one call; when it finds nothing, no entry is noted
    // and the path is NotFound.
    VANTREL_TRY_ASSIGN(inode, meta->lookup_inode(parent, parts.back()));
    if (inode) note_entry(parent, parts.back(), inode->ino);
  }
  if (!inode) return VantrelError::NotFound(text_of(path));
  // Only a found inode is noted; for the root path, the inode is noted but no entry.
  if (ReadSeen* seen = engine::read_notes()) seen->inodes.push_back(*inode);
  return std::move(*inode);
}

Result<Inode> Fs::stat(std::string_view path) const {
  return resolve_inode(path);
}

Result<std::string> Fs::readlink(std::string_view path) const {
  VANTREL_TRY_ASSIGN(std::int64_t ino, resolve(path));
  VANTREL_TRY_ASSIGN(std::optional<std::string> target, meta->get_symlink(ino));
  // An existing path that has no symlink target gives InvalidArgument; a missing path has already
  // failed in resolve with NotFound.
  if (!target) return VantrelError::InvalidArgument(fmt("{} is not a symlink", path));
  return std::move(*target);
}

}  // namespace vantrel
