// getToolPath: the executable to run for an outside tool, chosen between the
// installed program (<tool>Path), the server's own copy (<tool>InternalPath)
// and the simulation substitute (<tool>SimulationPath):
//   - mkisofs and readcd always run their internal copy;
//   - with `simulation` on, the substitute when the tool has one, else the
//     installed program;
//   - otherwise cdrdao and cdrecord run their internal copy and every other
//     tool its installed program.
// The result is the active value of the chosen key; a key that is not
// registered throws key + " does not exist".
#pragma once

#include <string>
#include <string_view>

class Config;

std::string getToolPath(const Config& config, std::string_view tool);
// The same on Config::current().
std::string getToolPath(std::string_view tool);

// The key whose value getToolPath returns.
std::string toolPathKey(const Config& config, std::string_view tool);
