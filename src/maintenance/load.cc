// Fs::ensure_loadable and Fs::load: a dump file restored into a store that has not been set up.
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dump_tables.h"
#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/retry.h"
#include "core/text.h"
#include "maintenance/dump.h"
#include "maintenance/workspaces.h"
#include "versioning/refs.h"
#include "versioning/take_back.h"

namespace vantrel {

namespace {

using json = nlohmann::json;

// The parser's own text without its "[json.exception.parse_error.101] " prefix.
std::string parser_text(const json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (const auto close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
  }
  return std::string(what);
}

// The JSON value of a line, or the parser's text.
Result<json> parse_line(std::string_view line, std::string_view what) {
  try {
    return json::parse(line);
  } catch (const json::exception& e) {
    return VantrelError::Metadata(fmt("{}: {}", what, parser_text(e)));
  }
}

bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// The header's "schema_version" when it is a JSON integer within signed 64 bits, else 0.
std::int64_t schema_version_of(const json& header) {
  const auto it = header.find("schema_version");
  if (it == header.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : 0;
  }
  return it->get<std::int64_t>();
}

std::optional<std::size_t> dump_table_index(std::string_view name) {
  for (std::size_t i = 0; i < DUMP_TABLES.size(); ++i) {
    if (DUMP_TABLES[i] == name) return i;
  }
  return std::nullopt;
}

// Every record of the input after the header, grouped by table in file order; the names of
// records of other tables go to skipped.
struct Collected {
  std::array<std::vector<Row>, DUMP_TABLES.size()> rows;
  std::set<std::string> skipped;
  std::uint64_t records = 0;  // every record line, skipped ones included
};

// The end record's table the header names; none for a dump from before end records.
Result<std::optional<std::string>> end_table_of(const json& header) {
  const auto it = header.find(dump::kEndRecordMember);
  if (it == header.end()) return std::optional<std::string>();
  if (!it->is_string() || dump_table_index(it->get_ref<const std::string&>())) {
    return VantrelError::Metadata(fmt("dump header names an unusable end record {}",
                                      it->dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  return std::optional<std::string>(it->get<std::string>());
}

// The count an end record carries, checked against the records before it.
Result<void> check_end_record(const json& record, std::uint64_t records) {
  const auto r = record.find("r");
  std::optional<std::int64_t> counted;
  if (r != record.end() && r->is_object()) {
    if (const auto rows = r->find("rows"); rows != r->end()) {
      Result<Cell> c = cell::from_json(*rows);
      if (c.ok() && std::holds_alternative<std::int64_t>(*c)) counted = std::get<std::int64_t>(*c);
    }
  }
  if (!counted || *counted < 0) return VantrelError::Metadata("dump end record has no row count");
  if (static_cast<std::uint64_t>(*counted) != records) {
    return VantrelError::Metadata(
        fmt("dump end record counts {} records, but the dump holds {}", *counted, records));
  }
  return ok();
}

Result<void> collect_records(DumpLines& in, const std::optional<std::string>& end_table,
                             Collected& out) {
  bool ended = false;
  for (;;) {
    VANTREL_TRY_ASSIGN(std::optional<std::string> line, in.next_line());
    if (!line) break;
    if (blank(*line)) continue;
    VANTREL_TRY_ASSIGN(const json record, parse_line(*line, "bad dump record"));
    if (!record.is_object()) return VantrelError::Metadata("dump record has no table");
    const auto t = record.find("t");
    if (t == record.end() || !t->is_string()) {
      return VantrelError::Metadata("dump record has no table");
    }
    if (ended) return VantrelError::Metadata("dump continues past its end record");
    const std::string& table = t->get_ref<const std::string&>();
    if (end_table && table == *end_table) {
      VANTREL_TRY(check_end_record(record, out.records));
      ended = true;
      continue;
    }
    ++out.records;
    const std::optional<std::size_t> index = dump_table_index(table);
    if (!index) {
      out.skipped.insert(table);
      continue;
    }
    const auto r = record.find("r");
    if (r == record.end() || !r->is_object())
      return VantrelError::Metadata("dump record has no row");
    Row row;
    row.reserve(r->size());
    // Object members iterate in ascending byte order of their names.
    for (const auto& [name, value] : r->items()) {
      VANTREL_TRY_ASSIGN(Cell c, cell::from_json(value));
      row.emplace_back(name, std::move(c));
    }
    out.rows[*index].push_back(std::move(row));
  }
  // Cut at a line boundary (an interrupted copy, a full disk, a dump killed while writing), a
  // dump reads as a smaller whole one: only its end record tells.
  if (end_table && !ended) {
    return VantrelError::Metadata(
        fmt("dump is cut short: it ends after {} records without the end record {} its header "
            "declares",
            out.records, text::quote(*end_table)));
  }
  return ok();
}

const Cell* cell_of(const Row& row, std::string_view column) {
  for (const auto& [name, cell] : row) {
    if (name == column) return &cell;
  }
  return nullptr;
}

std::optional<std::int64_t> int_cell(const Row& row, std::string_view column) {
  const Cell* c = cell_of(row, column);
  if (c == nullptr || !std::holds_alternative<std::int64_t>(*c)) return std::nullopt;
  return std::get<std::int64_t>(*c);
}

// The directories of the rows about to be loaded form a tree: each is named by one entry at most
// and none is its own ancestor. Every later walk of the namespace (status, commit, gc) would
// otherwise never end. Entries whose inode or parent the dump lacks end a chain and are let
// through: older stores may hold them.
Result<void> check_directory_tree(const Collected& collected) {
  std::unordered_set<std::int64_t> dirs;
  for (const Row& row : collected.rows[*dump_table_index("inode")]) {
    const std::optional<std::int64_t> ino = int_cell(row, "ino");
    const Cell* kind = cell_of(row, "kind");
    if (ino && kind != nullptr && std::holds_alternative<std::string>(*kind) &&
        std::get<std::string>(*kind) == to_string(InodeKind::Dir)) {
      dirs.insert(*ino);
    }
  }
  std::map<std::int64_t, std::int64_t> parent_of;  // ordered, so the reported inode is stable
  for (const Row& row : collected.rows[*dump_table_index("dentry")]) {
    const std::optional<std::int64_t> ino = int_cell(row, "ino");
    const std::optional<std::int64_t> parent = int_cell(row, "parent_ino");
    if (!ino || !parent || !dirs.contains(*ino)) continue;
    if (!parent_of.emplace(*ino, *parent).second) {
      return VantrelError::InvalidArgument(
          fmt("directory inode {} has more than one name in the dump", *ino));
    }
  }
  // With one parent each, the chains upwards either end or run into a loop; each directory is
  // walked once.
  enum class Seen : std::uint8_t { OnPath, Done };
  std::unordered_map<std::int64_t, Seen> seen;
  std::vector<std::int64_t> path;
  for (const auto& [start, unused] : parent_of) {
    path.clear();
    std::int64_t at = start;
    for (;;) {
      const auto it = seen.find(at);
      if (it != seen.end()) {
        if (it->second == Seen::OnPath) {
          return VantrelError::InvalidArgument(
              fmt("the dump's directory entries form a cycle at inode {}", at));
        }
        break;
      }
      seen.emplace(at, Seen::OnPath);
      path.push_back(at);
      const auto up = parent_of.find(at);
      if (up == parent_of.end()) break;
      at = up->second;
    }
    for (std::int64_t ino : path)
      seen[ino] = Seen::Done;
  }
  return ok();
}

// A file's own blame map outlives the file in the store that wrote it, where its inode number is
// never handed out again; a loaded store hands out every number past its last inode again, so a
// map of a file the dump no longer holds would become the blame of whichever new file gets it.
// Maps kept under a path (negative keys) describe no inode and stay.
void drop_maps_of_removed_files(Collected& collected) {
  std::unordered_set<std::int64_t> inodes;
  for (const Row& row : collected.rows[*dump_table_index("inode")])
    if (const std::optional<std::int64_t> ino = int_cell(row, "ino")) inodes.insert(*ino);
  std::erase_if(collected.rows[*dump_table_index("blob_blame")], [&](const Row& row) {
    const std::optional<std::int64_t> ino = int_cell(row, "ino");
    return ino && *ino > 0 && !inodes.contains(*ino);
  });
}

std::optional<Hash> hash_cell(const Row& row, std::string_view column) {
  const Cell* c = cell_of(row, column);
  if (c == nullptr || !std::holds_alternative<std::string>(*c)) return std::nullopt;
  return Hash::from_hex(std::get<std::string>(*c));
}

bool text_cell_is(const Row& row, std::string_view column, std::string_view value) {
  const Cell* c = cell_of(row, column);
  return c != nullptr && std::holds_alternative<std::string>(*c) &&
         std::get<std::string>(*c) == value;
}

// What the rows about to be loaded keep from a collection, as its mark reads them: the branches'
// and other refs' commits, the bodies of files some entry names, of pending suggestions and of the
// trash, and the ref snapshots.
struct Named {
  std::vector<Hash> commits;
  std::vector<Hash> bodies;
  std::vector<Hash> objects;
};

Named named_by(const Collected& collected) {
  const auto& rows = [&](std::string_view table) -> const std::vector<Row>& {
    return collected.rows[*dump_table_index(table)];
  };
  Named out;
  for (const Row& row : rows("ref"))
    if (const std::optional<Hash> h = hash_cell(row, "value")) out.commits.push_back(*h);
  std::unordered_set<std::int64_t> linked;
  for (const Row& row : rows("dentry"))
    if (const std::optional<std::int64_t> ino = int_cell(row, "ino")) linked.insert(*ino);
  for (const Row& row : rows("inode")) {
    const std::optional<std::int64_t> ino = int_cell(row, "ino");
    if (!ino || !linked.contains(*ino)) continue;
    if (const std::optional<Hash> h = hash_cell(row, "content_hash")) out.bodies.push_back(*h);
  }
  for (const Row& row : rows("suggestion")) {
    if (!text_cell_is(row, "status", to_string(SuggestionStatus::Pending))) continue;
    for (const std::string_view column : {"base_hash", "proposed_hash"})
      if (const std::optional<Hash> h = hash_cell(row, column)) out.bodies.push_back(*h);
  }
  for (const Row& row : rows("trash"))
    if (const std::optional<Hash> h = hash_cell(row, "content_hash")) out.bodies.push_back(*h);
  for (const Row& row : rows("config")) {
    if (text_cell_is(row, "key", versioning::kRefsMirrorKey)) {
      if (const std::optional<Hash> h = hash_cell(row, "value")) out.objects.push_back(*h);
    }
  }
  return out;
}

}  // namespace

Result<void> Fs::ensure_loadable() const {
  // A load replaces every workspace of the store, so each must be as fresh as this one. The
  // resetting transaction checks the same again: this only refuses early, before the dump is read.
  VANTREL_TRY_ASSIGN(const std::vector<Fs> handles, maintenance::every_workspace(*this));
  LoadTargetHoldings held;
  for (const Fs& ws : handles) {
    VANTREL_TRY_ASSIGN(const Usage used, ws.usage());
    if (used.inodes > 1) {
      held.inodes = static_cast<std::int64_t>(used.inodes);
      break;
    }
  }
  for (const Fs& ws : handles) {
    VANTREL_TRY_ASSIGN(const auto branches, ws.list_branches());
    held.branches += static_cast<std::int64_t>(branches.size());
  }
  VANTREL_TRY_ASSIGN(const std::vector<Actor> actors, list_actors());
  held.actors = static_cast<std::int64_t>(actors.size());
  for (const Fs& ws : handles) {
    VANTREL_TRY_ASSIGN(const std::vector<AclGrant> grants, ws.list_grants(std::nullopt));
    held.grants += static_cast<std::int64_t>(grants.size());
  }
  return refuse_to_load_over(held);
}

Result<LoadReport> Fs::load(DumpLines& in) const {
  return engine::detail::guard_alloc("hold the dump in memory", [&]() -> Result<LoadReport> {
    VANTREL_TRY_ASSIGN(std::optional<std::string> first, in.next_line());
    if (!first) return VantrelError::Metadata("dump is empty");
    VANTREL_TRY_ASSIGN(const json header, parse_line(*first, "dump header is not JSON"));
    const bool tagged = [&] {
      if (!header.is_object()) return false;
      const auto it = header.find("format");
      return it != header.end() && it->is_string() &&
             it->get_ref<const std::string&>() == dump::kFormatTag;
    }();
    if (!tagged) return VantrelError::Metadata("not an vantrel metadata dump (bad format tag)");
    LoadReport report;
    report.source_schema_version = schema_version_of(header);
    if (report.source_schema_version > engine::kMaxSchemaVersion) {
      return VantrelError::Metadata(
          fmt("dump was taken at schema version {}, but this build understands at most {}; "
              "upgrade vantrel before restoring",
              report.source_schema_version, engine::kMaxSchemaVersion));
    }

    VANTREL_TRY_ASSIGN(const std::optional<std::string> end_table, end_table_of(header));

    VANTREL_TRY(ensure_loadable());

    // The whole input is read and checked before the store is touched.
    Collected collected;
    VANTREL_TRY(collect_records(in, end_table, collected));
    VANTREL_TRY(check_directory_tree(collected));
    drop_maps_of_removed_files(collected);
    const Named named = named_by(collected);

    std::vector<TableRows> tables;
    for (std::size_t i = 0; i < DUMP_TABLES.size(); ++i) {
      if (collected.rows[i].empty()) continue;
      report.tables.emplace_back(std::string(DUMP_TABLES[i]), collected.rows[i].size());
      tables.emplace_back(std::string(DUMP_TABLES[i]), std::move(collected.rows[i]));
    }
    report.skipped_tables.assign(collected.skipped.begin(), collected.skipped.end());

    // The content store may hold what the rows name unreferenced, old enough for a collection to
    // sweep, and one whose mark begins before the import does not see the rows: everything they
    // name is taken back into use first, and a dump naming what the store lacks is refused with
    // the store untouched.
    // Bodies first: a working tree mostly names what its branch's commit does, and the walk of a
    // commit passes what was taken back without reading it again.
    versioning::TakeBack taken(*this, "load");
    VANTREL_TRY(taken.add_bodies(named.bodies));
    for (const Hash& commit : named.commits)
      VANTREL_TRY(taken.add(commit));
    VANTREL_TRY(taken.add_objects(named.objects));
    VANTREL_TRY(taken.confirm());
    // The import is the transaction: what a long confirmation left too old by now is dated again
    // right before it.
    VANTREL_TRY(taken.confirm_at_commit());

    VANTREL_TRY(engine::detail::checkpoint());
    const std::int64_t importing = clock->now_secs();
    VANTREL_TRY(retry::retrying("load", [&] { return meta->reset_and_import(tables); }));
    // Grants, policies and switches are now the dump's, possibly under a generation number this
    // handle has cached answers for.
    acl->invalidate();
    // An import long enough for the margin to pass may have let a collection beside it take
    // something: the load then fails naming it rather than report files it cannot serve.
    if (clock->now_secs() - importing >= engine::detail::kConfirmAfterSecs)
      VANTREL_TRY(taken.confirm_at_commit());
    return report;
  });
}

}  // namespace vantrel
