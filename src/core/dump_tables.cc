#include "core/dump_tables.h"

#include "core/text.h"

namespace vantrel {

Result<std::string_view> validated_dump_table(std::string_view name) {
  for (std::string_view table : DUMP_TABLES) {
    if (table == name) return table;
  }
  return VantrelError::InvalidArgument(fmt("{:?} is not a dumpable table", name));
}

}  // namespace vantrel
