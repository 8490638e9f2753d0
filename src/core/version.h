// The library's version, as the Python module reports it.
#pragma once

namespace vantrel {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace vantrel
