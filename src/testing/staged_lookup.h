// A race staged beside a path call at one of its look-ups, for the tests of what a call does when
// the entry it read changes before it acts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testing/engine_fixture.h"

namespace vantrel::engine_testing {

// race runs once, right after the first look-up of name (outside a transaction) has read its
// entry: the call goes on with what that look-up found, stale by then. A failure of race is the
// look-up's. The flag returned tells whether race ran.
inline std::shared_ptr<bool> race_after_lookup_of(HookedStore& hooked, std::string name,
                                                  std::function<Result<void>()> race) {
  auto fired = std::make_shared<bool>(false);
  hooked.on_lookup = [&hooked, name = std::move(name), race = std::move(race), fired](
                         std::int64_t parent,
                         std::string_view looked) -> Result<std::optional<std::int64_t>> {
    Result<std::optional<std::int64_t>> seen = hooked.inner->lookup(parent, looked);
    if (looked == name && !*fired) {
      *fired = true;
      VANTREL_TRY(race());
    }
    return seen;
  };
  return fired;
}

}  // namespace vantrel::engine_testing
