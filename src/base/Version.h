// The program's name, edition and version as the banner, the usage text and
// the greetings show them.
#pragma once

namespace kiln {
inline constexpr const char* programName = "Kilnserver";
inline constexpr const char* editionSuffix = " Pro";
inline constexpr const char* programVersion = "2.6.91b";
}  // namespace kiln
