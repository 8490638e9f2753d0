// The names of co-editing sidecar files. A co-edited document keeps its CRDT state in an ordinary
// workspace file under /.vantrel/ydoc, named after the document's path: the lower-case hex of the
// path's UTF-8 bytes (flat documents) or the letter t and the same hex (element trees). What a
// document's state keeps beyond its sidecar (who sent what it holds back) lies beside it, named
// as the sidecar with the letter h in front. Access to any of these is access to its document's
// text, so the permission checks read these names back.
// Pure functions: any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::sidecar {

// The directory that holds every sidecar of a workspace.
inline constexpr std::string_view kDir = "/.vantrel/ydoc";

// The file names of the flat and the tree sidecar of the document at path. Here and below, a path
// is taken as the engine reads it (no empty components, no trailing slash), however spelled.
std::string flat_name(std::string_view path);
std::string tree_name(std::string_view path);
// The name of the file kept beside the sidecar named sidecar_name.
std::string held_name(std::string_view sidecar_name);

// The configuration key of the row an open keeps beside the flat sidecar at sidecar_path (its
// BLAKE3: a sidecar path is twice its document's, past what a key may hold).
std::string opened_key(std::string_view sidecar_path);
// For a path that is a flat sidecar (kDir, a slash and a flat name), the key of the row kept
// beside it; none for any other path.
std::optional<std::string> opened_key_of_sidecar(std::string_view path);
// Whether a row kept beside a flat sidecar holds an open's state (more than its version and the
// sidecar it names). Such a row is the only record of the plain write that open took in: a
// sidecar taken away and brought back as it was carries on from it, so it outlives its sidecar;
// a row with no state goes with it.
bool opened_row_holds_state(std::string_view row);
// Whether such a row holds an open's state made over no sidecar: it records plain writes of the
// document's own file alone, and goes when that file's last name does.
bool opened_row_over_nothing(std::string_view row);
// The start of the keys of the rows noting who started each client of the document at path's
// history (the client's decimal id follows).
std::string started_prefix(std::string_view path);
// The key of the index of the rows parked beside the row of the flat sidecar at sidecar_path. It
// names the head it tags, then the rows parked:
//   "2" SP head-entry (SP token)*     head-entry: "-" (it tags no head) | tag "/" over "/" digest
std::string opened_index_key(std::string_view sidecar_path);

// The document path a name of any of these forms stands for, as it was spelled when the name was
// made; none for a name that neither form gives (odd length, a character other than 0-9 and a-f).
std::optional<std::string> document_of(std::string_view name);

// For a path in its syntactic normal form: the document path named by the first component below
// kDir (for the sidecar itself and for anything below it), none for any other path.
std::optional<std::string> document_guarding(std::string_view normal_path);

}  // namespace vantrel::sidecar
