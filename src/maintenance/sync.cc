// Object transfer, blame carry, publishing and resync between two workspace handles.
#include "maintenance/sync.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include "core/text.h"

#include "core/format.h"
#include "core/log.h"
#include "identity/acl.h"
#include "versioning/commit_object.h"
#include "versioning/take_back.h"
#include "versioning/tree_object.h"

namespace vantrel::maintenance {

namespace {

template <class T>
bool parse_number(std::string_view field, T& out) {
  if (field.empty()) return false;
  if (field.front() == '+') {
    field.remove_prefix(1);
    if (field.empty() || field.front() == '-' || field.front() == '+') return false;
  } else if (field.front() == '-' && std::is_unsigned_v<T>) {
    return false;
  }
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// The subject a copy of an actor without one is registered under.
std::string copy_subject(const Actor& a) {
  return fmt("vantrel-resync:{}:{}", to_string(a.kind), a.display_name);
}

// The client label of a session a carry made: the copied session's id follows it, then "@" and
// the id of the registry that holds that session. Copies made before the registry was named carry
// no "@".
constexpr std::string_view kCopiedSession = "vantrel-resync:";

struct CopiedSession {
  std::int64_t id = 0;
  std::optional<std::string> registry;
};

std::optional<CopiedSession> copied_session(std::string_view client) {
  if (!client.starts_with(kCopiedSession)) return std::nullopt;
  client.remove_prefix(kCopiedSession.size());
  CopiedSession copied;
  const std::size_t at = client.find('@');
  if (at != std::string_view::npos) {
    copied.registry = std::string(client.substr(at + 1));
    client = client.substr(0, at);
  }
  if (!parse_number(client, copied.id) || copied.id <= 0) return std::nullopt;
  return copied;
}

}  // namespace

Result<TransferStats> transfer(const Fs& src, const Fs& dst, const Hash& head,
                               versioning::TakeBack* taken) {
  std::optional<versioning::TakeBack> own;
  if (taken == nullptr) taken = &own.emplace(dst, "transfer");
  // The walk takes back into use what the destination holds and nothing there reaches, and
  // finds what it lacks, also below objects it holds (a collection may have taken part of an
  // unreached closure).
  VANTREL_TRY_ASSIGN(versioning::TakeBack::Walk walk, taken->add_from(head, src));
  TransferStats stats;
  stats.skipped = walk.held;

  // Children first: a post-order over every object walked, keeping those the destination lacks.
  std::vector<Hash> order;
  order.reserve(walk.absent.size());
  if (!walk.absent.empty()) {
    std::unordered_set<Hash> emitted;
    std::vector<std::pair<Hash, bool>> work{{head, false}};
    while (!work.empty()) {
      auto [h, expanded] = work.back();
      work.pop_back();
      if (emitted.contains(h)) continue;
      if (expanded) {
        emitted.insert(h);
        if (walk.absent.contains(h)) order.push_back(h);
        continue;
      }
      work.emplace_back(h, true);
      for (const Hash& c : walk.children.at(h)) {
        if (walk.children.contains(c) && !emitted.contains(c)) work.emplace_back(c, false);
      }
    }
  }

  for (const Hash& h : order) {
    Bytes bytes;
    if (auto it = walk.read.find(h); it != walk.read.end()) {
      bytes = std::move(it->second);
      walk.read.erase(it);
    } else {
      VANTREL_TRY_ASSIGN(bytes, src.get_object(h));
    }
    VANTREL_TRY_ASSIGN(Hash wrote, dst.content->put(bytes));
    if (wrote != h) {
      return VantrelError::Corrupt(
          fmt("transfer wrote {} but the source addressed it as {}", wrote.to_hex(), h.to_hex()));
    }
    taken->stored(h);
    ++stats.objects;
    stats.bytes += bytes.size();
  }
  VANTREL_TRY(dst.content->flush());
  // No ref names what a transfer alone brings: the call that moves one to it takes it back
  // again (and finds what a collection took meanwhile), so nothing is confirmed here.
  return stats;
}

std::optional<std::vector<Run>> parse_blame(std::string_view text) {
  std::vector<Run> runs;
  while (true) {
    std::size_t semi = text.find(';');
    std::string_view piece = text.substr(0, semi);
    if (!piece.empty()) {
      std::string_view fields[3];
      std::string_view rest = piece;
      for (int i = 0; i < 3; ++i) {
        std::size_t comma = rest.find(',');
        if (comma == std::string_view::npos && i < 2) return std::nullopt;
        fields[i] = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      Run r;
      if (!parse_number(fields[0], r.actor) || !parse_number(fields[1], r.session) ||
          !parse_number(fields[2], r.len)) {
        return std::nullopt;
      }
      runs.push_back(r);
    }
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return runs;
}

std::string encode_blame(const std::vector<Run>& runs) {
  std::vector<Run> kept;
  for (const Run& r : runs) {
    if (r.len == 0) continue;
    if (!kept.empty() && kept.back().actor == r.actor && kept.back().session == r.session) {
      kept.back().len += r.len;
    } else {
      kept.push_back(r);
    }
  }
  std::string out;
  for (const Run& r : kept) {
    if (!out.empty()) out += ';';
    out += fmt("{},{},{}", r.actor, r.session, r.len);
  }
  return out;
}

Result<std::optional<std::int64_t>> IdentityMap::actor(const Fs& src, const Fs& dst,
                                                       std::int64_t source) {
  if (auto it = actors_.find(source); it != actors_.end()) return it->second;
  // The controller chain, the actor itself first; at most 8 long, cut at a cycle.
  std::vector<Actor> chain;
  std::unordered_set<std::int64_t> visited;
  std::optional<std::int64_t> next = source;
  while (next && chain.size() < 8 && visited.insert(*next).second) {
    VANTREL_TRY_ASSIGN(std::optional<Actor> a, src.get_actor(*next));
    if (!a) {
      if (chain.empty()) {
        actors_[source] = std::nullopt;
        return std::optional<std::int64_t>();
      }
      break;
    }
    next = a->controller_actor_id;
    chain.push_back(std::move(*a));
  }
  std::optional<std::int64_t> controller;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (auto known = actors_.find(it->id); known != actors_.end() && known->second) {
      controller = known->second;
      continue;
    }
    VANTREL_TRY_ASSIGN(std::optional<std::int64_t> there, already_there(dst, *it));
    if (there) {
      actors_[it->id] = *there;
      controller = *there;
      continue;
    }
    ActorInit init;
    init.kind = it->kind;
    init.display_name = it->display_name;
    init.auth_subject = it->auth_subject ? *it->auth_subject : copy_subject(*it);
    init.agent_model = it->agent_model;
    init.agent_vendor = it->agent_vendor;
    init.controller_actor_id = controller;
    VANTREL_TRY_ASSIGN(std::int64_t id, dst.find_or_create_actor(init));
    actors_[it->id] = id;
    controller = id;
  }
  return actors_[source];
}

Result<std::optional<std::int64_t>> IdentityMap::already_there(const Fs& dst, const Actor& a) {
  // One registry read through two handles (or a store loaded from the other's dump) holds the
  // actor itself, every field alike.
  VANTREL_TRY_ASSIGN(std::optional<Actor> same, dst.get_actor(a.id));
  if (same && *same == a) {
    same_.insert(a.id);
    return std::optional<std::int64_t>(a.id);
  }
  // A copy an earlier carry made of an actor without a subject goes home to that actor: the
  // oldest of its kind and name without a subject, as the copy's subject names it.
  if (a.auth_subject && *a.auth_subject == copy_subject(a)) {
    if (!dst_actors_) {
      VANTREL_TRY_ASSIGN(dst_actors_, dst.list_actors());
    }
    for (const Actor& home : *dst_actors_) {
      if (!home.auth_subject && home.kind == a.kind && home.display_name == a.display_name) {
        return std::optional<std::int64_t>(home.id);
      }
    }
  }
  return std::optional<std::int64_t>();
}

Result<std::int64_t> IdentityMap::session(const Fs& src, const Fs& dst, std::int64_t source_actor,
                                          std::int64_t source_session, std::int64_t dest_actor) {
  if (source_session == 0) return std::int64_t{0};
  auto key = std::make_pair(source_actor, source_session);
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  VANTREL_TRY_ASSIGN(std::optional<SessionRecord> row, src.meta->get_session(source_session));
  // Two stores number their sessions alike and may start them in one second: a session is the
  // same one only in its own registry (or a copy of it), and a copy names the registry of the
  // session it copies, so that it stands for that session only.
  if (!src_registry_) {
    VANTREL_TRY_ASSIGN(src_registry_, src.meta->registry_id());
  }
  if (!dst_registry_) {
    VANTREL_TRY_ASSIGN(dst_registry_, dst.meta->registry_id());
  }
  // A store older than registry ids and a copy made of it then (a backup, a dump loaded) drew
  // their ids apart, each when it was first asked for, yet both hold the sessions of that time.
  // A copy of a registry keeps its id, yet from the copy on each side starts its own sessions:
  // two sides of one id hold a session alike only up to the newest either copy held when made
  // (the whole registry when both are the same one, as workspaces of one store are).
  const auto shared_up_to = [](const RegistryId& r) {
    return r.copy.empty() ? std::numeric_limits<std::int64_t>::max() : r.copied_after;
  };
  const bool one_registry =
      src_registry_->id == dst_registry_->id &&
      (src_registry_->copy == dst_registry_->copy ||
       source_session <= std::min(shared_up_to(*src_registry_), shared_up_to(*dst_registry_)));
  const bool from_before = source_session <= src_registry_->sessions_before &&
                           source_session <= dst_registry_->sessions_before;
  if (same_.contains(source_actor) && (one_registry || from_before)) {
    // A copy of a registry holds alike rows and still goes on as another: the session is the
    // same one only when the destination holds it for that actor as the source does.
    VANTREL_TRY_ASSIGN(std::optional<SessionRecord> theirs, dst.meta->get_session(source_session));
    bool same = row && theirs && *row == *theirs;
    // Two stores set up alike in one second also hold alike rows, and no id tells them apart
    // from a copy: a copy holds the session's first work too, every field of it alike.
    if (same && !one_registry) {
      VANTREL_TRY_ASSIGN(std::optional<EditOp> ours,
                         src.meta->first_edit_op(source_actor, source_session));
      VANTREL_TRY_ASSIGN(std::optional<EditOp> there,
                         dst.meta->first_edit_op(source_actor, source_session));
      same = ours && there && *ours == *there;
    }
    if (same) return sessions_[key] = source_session;
  }
  // A session a carry made goes home to the one it copies when the destination holds that
  // session's registry and, in it, that session for the actor this one maps to. A copy that
  // names its registry kept the session's start: a session of that number begun at another
  // time is another one (the store was restored from before the session, or the label was
  // written by hand), and so is not home.
  std::optional<CopiedSession> home;
  if (row && row->client) home = copied_session(*row->client);
  // A copy that names no registry was made by a build older than registry ids, of a session its
  // store held before drawing one: a store that noted what it held then is home only to those.
  // One whose id was drawn without that note keeps the old rule: any session of the number.
  const bool may_be_home =
      home && (home->registry
                   ? *home->registry == dst_registry_->id
                   : !dst_registry_->sessions_noted || home->id <= dst_registry_->sessions_before);
  if (may_be_home) {
    VANTREL_TRY_ASSIGN(std::optional<SessionRecord> there, dst.meta->get_session(home->id));
    if (there && there->actor_id == dest_actor &&
        (!home->registry || there->started_at == row->started_at)) {
      return sessions_[key] = there->id;
    }
  }
  // Otherwise one copy stands for the session however often it is carried: the copy bears the
  // session's number, registry and start, and a later carry finds it by them; two carries at once
  // make one. A copy carried on is a copy of the session it copies, wherever it goes, so that a
  // carry round several stores comes home; one whose label names no registry is copied as this
  // store's own.
  const std::string label = home && home->registry
                                ? *row->client
                                : fmt("{}{}@{}", kCopiedSession, source_session, src_registry_->id);
  if (!row) {
    VANTREL_TRY_ASSIGN(std::int64_t id, dst.create_session(dest_actor, label));
    return sessions_[key] = id;
  }
  // A build older than registry ids labelled its copy of a session with the session's number
  // alone; carried again, a session of that time goes on in that copy.
  std::optional<std::string> older;
  if (source_session <= src_registry_->sessions_before) {
    older = fmt("{}{}", kCopiedSession, source_session);
  }
  VANTREL_TRY_ASSIGN(const std::int64_t copy,
                     dst.meta->find_or_create_session(dest_actor, label, row->started_at, older));
  return sessions_[key] = copy;
}

// An object of what a transfer just brought: from src, as before the transfer, else from dst,
// which holds it (the transfer put what it lacked): the source may have lost since what the
// destination held already.
Result<Bytes> transferred_object(const Fs& src, const Fs& dst, const Hash& h) {
  Result<Bytes> bytes = src.get_object(h);
  if (bytes.ok() || bytes.error().kind() != ErrorKind::ContentMissing) return bytes;
  return dst.get_object(h);
}

Result<std::unordered_set<Hash>> snapshot_manifests(const Fs& src, const Fs& dst,
                                                    const Hash& head) {
  VANTREL_TRY_ASSIGN(Bytes bytes, transferred_object(src, dst, head));
  VANTREL_TRY_ASSIGN(Commit c, Commit::decode(bytes));
  std::unordered_set<Hash> manifests;
  std::unordered_set<Hash> visited;
  std::vector<Hash> stack{c.tree};
  while (!stack.empty()) {
    Hash t = stack.back();
    stack.pop_back();
    if (!visited.insert(t).second) continue;
    VANTREL_TRY_ASSIGN(Bytes tb, transferred_object(src, dst, t));
    VANTREL_TRY_ASSIGN(Tree tree, Tree::decode(tb));
    for (const TreeEntry& e : tree.entries) {
      if (e.kind == TreeEntry::kFile) manifests.insert(e.hash);
      if (e.kind == TreeEntry::kDir) stack.push_back(e.hash);
    }
  }
  return manifests;
}

namespace {

// A regular file of a snapshot: its path, manifest, and the source's working-tree file at that
// path (0 when there is none or it holds other content), whose own map is the file's.
struct SnapshotFile {
  std::string path;
  Hash manifest;
  std::int64_t src_ino = 0;
};

// The tree of a commit the destination holds (its branch head), read on the near side first.
Result<Hash> base_tree(const Fs& near, const Fs& far, const Hash& base) {
  VANTREL_TRY_ASSIGN(Bytes bytes, transferred_object(near, far, base));
  VANTREL_TRY_ASSIGN(Commit c, Commit::decode(bytes));
  return c.tree;
}

// The regular files of head's tree, read as snapshot_manifests reads them, each beside the
// source working-tree file at its path: one directory listing per directory both hold. With
// base, only the files head does not hold at the same path as base: a subtree or file alike in
// both is skipped unread.
Result<std::vector<SnapshotFile>> snapshot_files(const Fs& src, const Fs& dst, const Hash& head,
                                                 const std::optional<CarryBase>& base) {
  VANTREL_TRY_ASSIGN(Bytes bytes, transferred_object(src, dst, head));
  VANTREL_TRY_ASSIGN(Commit c, Commit::decode(bytes));
  std::vector<SnapshotFile> files;
  struct Dir {
    Hash tree;
    std::string path;  // "" for the root
    std::int64_t src_dir = 0;
    std::optional<Hash> base;  // the tree base holds at this path
  };
  // Base's trees are read on the side named nearer, else on the other.
  const Fs& near = base && base->near_source ? src : dst;
  const Fs& far = &near == &src ? dst : src;
  std::optional<Hash> root_base;
  if (base) {
    Result<Hash> t = base_tree(near, far, base->commit);
    if (!t.ok() && t.error().kind() != ErrorKind::ContentMissing) return std::move(t).error();
    if (t.ok()) root_base = *t;
  }
  std::vector<Dir> stack{{c.tree, "", src.root, root_base}};
  while (!stack.empty()) {
    Dir d = std::move(stack.back());
    stack.pop_back();
    if (d.base == d.tree) continue;
    VANTREL_TRY_ASSIGN(Bytes tb, transferred_object(src, dst, d.tree));
    VANTREL_TRY_ASSIGN(Tree tree, Tree::decode(tb));
    std::unordered_map<std::string, TreeEntry> before;
    if (d.base) {
      // A base tree neither side holds any more only costs the skipping: the directory is
      // walked whole, as without a base.
      Result<Bytes> bb = transferred_object(near, far, *d.base);
      if (!bb.ok() && bb.error().kind() != ErrorKind::ContentMissing) return std::move(bb).error();
      if (bb.ok()) {
        VANTREL_TRY_ASSIGN(Tree base_dir, Tree::decode(*bb));
        for (TreeEntry& e : base_dir.entries) {
          std::string name = e.name;
          before.emplace(std::move(name), std::move(e));
        }
      }
    }
    std::unordered_map<std::string, DirEntry> here;
    if (d.src_dir != 0) {
      VANTREL_TRY_ASSIGN(std::vector<DirEntry> listed, src.meta->list_dir(d.src_dir));
      for (DirEntry& e : listed) {
        std::string name = e.name;
        here.emplace(std::move(name), std::move(e));
      }
    }
    const std::size_t first = files.size();
    std::vector<std::int64_t> inos;
    for (const TreeEntry& e : tree.entries) {
      if (e.kind != TreeEntry::kFile && e.kind != TreeEntry::kDir) continue;
      const auto was = before.find(e.name);
      const TreeEntry* prior = was == before.end() ? nullptr : &was->second;
      if (prior && prior->kind == e.kind && prior->hash == e.hash) continue;
      std::string path = d.path + "/" + e.name;
      const auto at = here.find(e.name);
      if (e.kind == TreeEntry::kFile) {
        std::int64_t ino = 0;
        if (at != here.end() && at->second.kind == InodeKind::File) ino = at->second.ino;
        if (ino != 0) inos.push_back(ino);
        files.push_back({std::move(path), e.hash, ino});
      } else {
        std::int64_t dir = 0;
        if (at != here.end() && at->second.kind == InodeKind::Dir) dir = at->second.ino;
        std::optional<Hash> below;
        if (prior && prior->kind == TreeEntry::kDir) below = prior->hash;
        stack.push_back({e.hash, std::move(path), dir, below});
      }
    }
    // One read for the directory's files: a file whose body differs from the snapshot's is not
    // the snapshot's file, and its map is no guide.
    if (inos.empty()) continue;
    VANTREL_TRY_ASSIGN(std::vector<Inode> read, src.meta->get_inodes(inos));
    std::unordered_map<std::int64_t, std::optional<Hash>> content;
    for (Inode& i : read)
      content.emplace(i.ino, std::move(i.content));
    for (std::size_t k = first; k < files.size(); ++k) {
      SnapshotFile& f = files[k];
      if (f.src_ino == 0) continue;
      const auto held = content.find(f.src_ino);
      if (held == content.end() || held->second != f.manifest) f.src_ino = 0;
    }
  }
  return files;
}

// The map of one body as the destination will hold it, and whether this carry wrote it.
struct CarriedBody {
  std::optional<std::string> source;  // the source's map of the body
  std::optional<std::string> dest;    // the destination's, after the carry
  bool written = false;
  std::uint64_t size = 0;
};

// The runs of text in destination ids, or none when they do not cover size bytes or name an
// actor the source registry lacks (each noted in the log as the body carry notes it).
Result<std::optional<std::vector<Run>>> mapped_runs(const Fs& src, const Fs& dst, IdentityMap& ids,
                                                    const Hash& h, std::string_view text,
                                                    std::uint64_t size) {
  std::optional<std::vector<Run>> runs = parse_blame(text);
  if (!runs) return std::optional<std::vector<Run>>();
  std::uint64_t covered = 0;
  for (const Run& r : *runs)
    covered += r.len;
  // Runs that do not cover the body exactly would mislead every later blame query.
  if (covered != size) {
    log::warn("resync: skipping blame whose runs do not cover the blob",
              {{"blob", h.to_hex()}, {"covered", covered}, {"size", size}});
    return std::optional<std::vector<Run>>();
  }
  std::vector<Run> mapped;
  for (const Run& r : *runs) {
    VANTREL_TRY_ASSIGN(std::optional<std::int64_t> actor, ids.actor(src, dst, r.actor));
    if (!actor) {
      log::warn("resync: skipping blame for a blob whose author is not in the source registry",
                {{"blob", h.to_hex()}});
      return std::optional<std::vector<Run>>();
    }
    VANTREL_TRY_ASSIGN(std::int64_t session, ids.session(src, dst, r.actor, r.session, *actor));
    mapped.push_back(Run{*actor, session, r.len});
  }
  return std::optional<std::vector<Run>>(std::move(mapped));
}

// The files each session of one registry wrote in its workspace, as its edit operations name
// them: by inode, and by path in normal form. Read once a session.
class SessionFiles {
 public:
  explicit SessionFiles(const Fs& fs) : fs_(fs) {}

  // Whether the session's operations name the file ino (0: none known) or the path ("": none).
  Result<bool> named(std::int64_t actor, std::int64_t session, std::int64_t ino,
                     const std::string& path) {
    auto [it, fresh] = seen_.try_emplace(std::make_pair(actor, session));
    Files& files = it->second;
    if (fresh) {
      VANTREL_TRY_ASSIGN(const std::vector<EditOp> ops, fs_.meta->list_edit_ops(actor, session));
      for (const EditOp& op : ops) {
        files.inos.insert(op.ino);
        Result<std::string> normal = acl::normalise(op.path);
        if (normal.ok()) files.paths.insert(std::move(normal).value());
      }
    }
    return (ino != 0 && files.inos.contains(ino)) || (!path.empty() && files.paths.contains(path));
  }

 private:
  struct Files {
    std::unordered_set<std::int64_t> inos;
    std::unordered_set<std::string> paths;
  };
  const Fs& fs_;
  std::map<std::pair<std::int64_t, std::int64_t>, Files> seen_;
};

}  // namespace

Result<std::uint64_t> carry_blame(const Fs& src, const Fs& dst, IdentityMap& ids, const Hash& head,
                                  std::vector<PlacedBlame>* placed,
                                  const std::optional<CarryBase>& base) {
  VANTREL_TRY_ASSIGN(std::vector<SnapshotFile> files, snapshot_files(src, dst, head, base));
  std::unordered_map<Hash, CarriedBody> bodies;
  std::uint64_t written = 0;
  for (const SnapshotFile& f : files) {
    auto [it, first] = bodies.try_emplace(f.manifest);
    if (!first) continue;
    CarriedBody& body = it->second;
    VANTREL_TRY_ASSIGN(body.source, src.meta->get_blob_blame(f.manifest));
    VANTREL_TRY_ASSIGN(body.dest, dst.meta->get_blob_blame(f.manifest));
    if (!body.source) continue;
    VANTREL_TRY_ASSIGN(Bytes manifest_bytes, transferred_object(src, dst, f.manifest));
    VANTREL_TRY_ASSIGN(Manifest manifest, Manifest::decode(manifest_bytes));
    body.size = manifest.total;
    if (body.dest) continue;
    VANTREL_TRY_ASSIGN(std::optional<std::vector<Run>> mapped,
                       mapped_runs(src, dst, ids, f.manifest, *body.source, body.size));
    if (!mapped) continue;
    std::string text = encode_blame(*mapped);
    // Written only while the destination still has none: blame that landed there since the
    // check above is kept.
    VANTREL_TRY_ASSIGN(body.written, dst.meta->create_blob_blame(f.manifest, text));
    if (body.written) {
      ++written;
      body.dest = std::move(text);
    } else {
      VANTREL_TRY_ASSIGN(body.dest, dst.meta->get_blob_blame(f.manifest));
    }
  }
  if (!placed) return written;

  // A session's lines reach files it never wrote (the same bytes written elsewhere by someone
  // else): only those its own operations name are its to revert there.
  SessionFiles wrote(src);
  for (const SnapshotFile& f : files) {
    const CarriedBody& body = bodies.at(f.manifest);
    // The file's own map where the source's working tree still holds this body at its path.
    std::optional<std::string> own = body.source;
    if (f.src_ino != 0) {
      VANTREL_TRY_ASSIGN(own, src.meta->get_file_blame(f.manifest, f.src_ino));
    }
    if (!own) continue;
    VANTREL_TRY_ASSIGN(std::optional<std::vector<Run>> mapped,
                       mapped_runs(src, dst, ids, f.manifest, *own, body.size));
    if (!mapped) continue;
    PlacedBlame p;
    p.runs = encode_blame(*mapped);
    p.own = p.runs != body.dest;
    // mapped_runs maps the parsed runs one for one.
    const std::vector<Run> source = *parse_blame(*own);
    for (std::size_t k = 0; k < mapped->size(); ++k) {
      const Run& r = (*mapped)[k];
      const auto named = std::make_pair(r.actor, r.session);
      if (r.session == 0 ||
          std::find(p.sessions.begin(), p.sessions.end(), named) != p.sessions.end()) {
        continue;
      }
      VANTREL_TRY_ASSIGN(const bool its,
                         wrote.named(source[k].actor, source[k].session, f.src_ino, f.path));
      if (its) p.sessions.push_back(named);
    }
    if (!p.own && p.sessions.empty()) continue;
    p.path = f.path;
    p.content = f.manifest;
    p.size = body.size;
    placed->push_back(std::move(p));
  }
  return written;
}

Fs::FilePlaced blame_placer(const Fs& dst, std::vector<PlacedBlame> placed) {
  auto by_path = std::make_shared<std::unordered_map<std::string, PlacedBlame>>();
  for (PlacedBlame& p : placed) {
    std::string path = p.path;
    by_path->insert_or_assign(std::move(path), std::move(p));
  }
  const std::int64_t now = dst.clock->now_secs();
  return [by_path, now](MetaTxn& txn, std::string_view path, std::int64_t ino,
                        const Hash& content) -> Result<void> {
    const auto it = by_path->find(std::string(path));
    // A merge may put other content there: that file's blame is the merge's own.
    if (it == by_path->end() || it->second.content != content) return ok();
    const PlacedBlame& p = it->second;
    if (p.own) VANTREL_TRY(txn.set_file_blame(p.content, ino, p.runs));
    for (const auto& [actor, session] : p.sessions) {
      EditOpInit row;
      row.session_id = session;
      row.actor_id = actor;
      row.ino = ino;
      row.path = p.path;
      row.op = "resync";
      row.byte_start = 0;
      row.byte_len = static_cast<std::int64_t>(p.size);
      row.post_hash = p.content.to_hex();
      row.ts = now;
      VANTREL_TRY(txn.append_edit_op(row));
    }
    return ok();
  };
}

std::string_view to_string(ResyncOutcome outcome) {
  switch (outcome) {
    case ResyncOutcome::UpToDate:
      return "up-to-date";
    case ResyncOutcome::Pushed:
      return "pushed";
    case ResyncOutcome::FastForward:
      return "fast-forward";
    case ResyncOutcome::Merged:
      return "merged";
    case ResyncOutcome::Conflicted:
      return "conflicted";
  }
  return "up-to-date";
}

ResyncReport ResyncReport::new_(std::string_view branch) {
  ResyncReport r;
  r.branch = std::string(branch);
  return r;
}

Result<bool> push(const Fs& local, const Fs& remote, ResyncReport& report, IdentityMap& ids,
                  std::string_view branch, const Hash& next, const std::optional<Hash>& expected,
                  bool update_remote_tree) {
  // What the transfer takes back into use on the remote is confirmed right before its branch
  // moves, not walked again.
  versioning::TakeBack taken(remote, "push");
  VANTREL_TRY_ASSIGN(TransferStats stats, transfer(local, remote, next, &taken));
  report.pushed += stats;
  std::vector<PlacedBlame> placed;
  VANTREL_TRY_ASSIGN(
      std::uint64_t carried,
      carry_blame(local, remote, ids, next, update_remote_tree ? &placed : nullptr,
                  expected ? std::optional(CarryBase{*expected, true}) : std::nullopt));
  report.blame_pushed += carried;
  if (update_remote_tree) {
    const bool placing = !placed.empty();
    const Fs::FilePlaced placer = blame_placer(remote, std::move(placed));
    VANTREL_TRY_ASSIGN(bool swapped, remote.cas_branch_checkout(branch, expected, next, &taken,
                                                                placing ? &placer : nullptr));
    if (!swapped) return false;
    report.remote_tree_updated = true;
  } else {
    VANTREL_TRY_ASSIGN(bool swapped, remote.cas_branch(branch, expected, next, &taken));
    if (!swapped) return false;
  }
  report.outcome = ResyncOutcome::Pushed;
  report.head = next;
  return true;
}

namespace {

struct Maps {
  explicit Maps(const Fs& local) : fetched(local, "resync") {}
  IdentityMap fetch;
  IdentityMap push;
  // What fetches took back into use locally, confirmed when the local branch moves.
  versioning::TakeBack fetched;
  // What the fetched head's files need of the local working tree as an update creates them.
  std::optional<Fs::FilePlaced> placing;
  const Fs::FilePlaced* placer() const { return placing ? &*placing : nullptr; }
};

// With l, the local head: its working tree holds l's files, so only the files r holds otherwise
// are carried and placed.
Result<void> fetch(const Fs& local, const Fs& remote, ResyncReport& report, Maps& maps,
                   const Hash& r, const std::optional<Hash>& l) {
  VANTREL_TRY_ASSIGN(TransferStats stats, transfer(remote, local, r, &maps.fetched));
  report.fetched += stats;
  maps.placing.reset();
  std::vector<PlacedBlame> placed;
  VANTREL_TRY_ASSIGN(std::uint64_t carried,
                     carry_blame(remote, local, maps.fetch, r, &placed,
                                 l ? std::optional(CarryBase{*l, false}) : std::nullopt));
  report.blame_fetched += carried;
  if (!placed.empty()) maps.placing = blame_placer(local, std::move(placed));
  return ok();
}

// One attempt; true when the call is finished.
Result<bool> attempt_resync(const Fs& local, const Fs& remote, std::string_view branch,
                            std::string_view author, std::string_view message, ResyncReport& report,
                            Maps& maps) {
  VANTREL_TRY_ASSIGN(auto local_changes, local.status());
  if (!local_changes.empty()) {
    return VantrelError::InvalidArgument(
        "resync rewrites the local working tree; commit or discard your changes first");
  }
  VANTREL_TRY_ASSIGN(std::optional<std::string> remote_branch, remote.current_branch());
  bool remote_on_branch = remote_branch && *remote_branch == branch;
  if (remote_on_branch) {
    VANTREL_TRY_ASSIGN(auto remote_changes, remote.status());
    if (!remote_changes.empty()) {
      return VantrelError::InvalidArgument(fmt(
          "the remote workspace has uncommitted changes on {}; commit them there before resyncing",
          branch));
    }
  }
  VANTREL_TRY_ASSIGN(std::optional<Hash> l, local.branch_head(branch));
  VANTREL_TRY_ASSIGN(std::optional<Hash> r, remote.branch_head(branch));

  if (!l && !r) {
    report.outcome = ResyncOutcome::UpToDate;
    return true;
  }
  if (!l) {
    VANTREL_TRY(fetch(local, remote, report, maps, *r, std::nullopt));
    VANTREL_TRY_ASSIGN(bool swapped, local.cas_branch_checkout(branch, std::nullopt, *r,
                                                               &maps.fetched, maps.placer()));
    if (!swapped) return false;
    report.outcome = ResyncOutcome::FastForward;
    report.head = *r;
    return true;
  }
  if (!r) {
    return push(local, remote, report, maps.push, branch, *l, std::nullopt, remote_on_branch);
  }
  if (*l == *r) {
    report.outcome = ResyncOutcome::UpToDate;
    return true;
  }
  VANTREL_TRY(fetch(local, remote, report, maps, *r, l));
  VANTREL_TRY_ASSIGN(bool contained, local.is_ancestor(*r, *l));
  if (contained) {
    return push(local, remote, report, maps.push, branch, *l, *r, remote_on_branch);
  }
  VANTREL_TRY_ASSIGN(auto merged,
                     local.merge_live(*r, author, message, &maps.fetched, maps.placer()));
  for (const LiveDoc& doc : merged.second) {
    bool listed = false;
    for (const std::string& p : report.stale_live_paths)
      listed = listed || p == doc.path;
    if (!listed) report.stale_live_paths.push_back(doc.path);
  }
  MergeOutcome& m = merged.first;
  switch (m.kind) {
    case MergeOutcome::Kind::AlreadyUpToDate:
      report.outcome = ResyncOutcome::UpToDate;
      return true;
    case MergeOutcome::Kind::FastForward:
      report.outcome = ResyncOutcome::FastForward;
      report.head = m.commit;
      return true;
    case MergeOutcome::Kind::Merged: {
      VANTREL_TRY_ASSIGN(bool moved, push(local, remote, report, maps.push, branch, *m.commit, *r,
                                          remote_on_branch));
      if (!moved) return false;
      report.outcome = ResyncOutcome::Merged;
      report.head = m.commit;
      return true;
    }
    case MergeOutcome::Kind::Conflicts:
      report.outcome = ResyncOutcome::Conflicted;
      report.conflicts = std::move(m.conflicts);
      return true;
  }
  return true;
}

}  // namespace

Result<ResyncReport> resync(const Fs& local, const Fs& remote, std::string_view branch,
                            std::string_view author, std::string_view message) {
  constexpr const char* kOff =
      "resync needs a commit DAG on both sides; this workspace has versioning = off (there is "
      "nothing to reconcile \xE2\x80\x94 set `native` or `git` first)";
  VANTREL_TRY_ASSIGN(VersioningMode lm, local.versioning_mode());
  if (lm == VersioningMode::Off) return VantrelError::InvalidArgument(kOff);
  VANTREL_TRY_ASSIGN(VersioningMode rm, remote.versioning_mode());
  if (rm == VersioningMode::Off) return VantrelError::InvalidArgument(kOff);
  VANTREL_TRY_ASSIGN(std::optional<std::string> current, local.current_branch());
  if (!current || *current != branch) {
    return VantrelError::InvalidArgument(
        fmt("resync merges into the current branch; check out {} locally first", branch));
  }
  ResyncReport report = ResyncReport::new_(branch);
  Maps maps(local);
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) ++report.cas_retries;
    VANTREL_TRY_ASSIGN(bool finished,
                       attempt_resync(local, remote, branch, author, message, report, maps));
    if (finished) return report;
  }
  return VantrelError::Conflict(
      fmt("remote branch {} kept moving; gave up after {} resync attempts", branch, kAttempts));
}

}  // namespace vantrel::maintenance
