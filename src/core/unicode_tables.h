// Code-point range tables generated from the Unicode Character Database
// (scripts/gen_unicode_tables.py writes unicode_tables.cc). Internal to core/text.cc; immutable,
// so any thread may read them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::unicode {

struct CodePointRange {
  std::uint32_t lo;
  std::uint32_t hi;  // inclusive
};

// Sorted, non-overlapping ranges.
extern const CodePointRange kPrintable[];
extern const std::size_t kPrintableCount;
extern const CodePointRange kGraphemeExtend[];
extern const std::size_t kGraphemeExtendCount;
extern const CodePointRange kWhiteSpace[];
extern const std::size_t kWhiteSpaceCount;

}  // namespace vantrel::unicode
