// The flat sidecar of a merge of branches that both changed it. Documents opened on either branch
// before the merge hold that branch's state; a sidecar of one side only would make the other
// side's text again for the documents holding it, and a client moving between them would get it
// twice. The merged state holds both, so every document of either side carries on from it.
#include <utility>

#include "coedit/coedit.h"
#include "coedit/peer_state.h"
#include "coedit/sidecar.h"
#include "core/engine.h"

namespace vantrel {

Result<std::optional<Hash>> Fs::merged_coedit_sidecar(const Hash& ours, const Hash& theirs) const {
  using Out = std::optional<Hash>;
  VANTREL_TRY_ASSIGN(const Bytes ours_body, read_body(ours));
  VANTREL_TRY_ASSIGN(const Bytes theirs_body, read_body(theirs));
  const std::optional<coedit::FlatSidecar> a = coedit::parse_sidecar(ours_body.span());
  const std::optional<coedit::FlatSidecar> b = coedit::parse_sidecar(theirs_body.span());
  if (!a || !b) return Out();
  bool apart = false;
  VANTREL_TRY_ASSIGN(std::optional<crdt::Bytes> both,
                     coedit::detail::joined(a->update, b->update, apart));
  if (apart) return Out();
  if (!both) return Out(ours);
  VANTREL_TRY_ASSIGN(const std::optional<crdt::Bytes> back,
                     coedit::detail::joined(b->update, a->update, apart));
  if (!back && !apart) return Out(theirs);
  // Held structs keep no sender here: what they hold is nobody's until it lands.
  Result<coedit::CoeditDoc> doc = coedit::CoeditDoc::load(*both);
  if (!doc.ok()) return Out();
  VANTREL_TRY_ASSIGN(const Hash body, write_body(coedit::frame_sidecar(doc->text(), *both)));
  return Out(body);
}

}  // namespace vantrel
