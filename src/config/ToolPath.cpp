/*
 * Picks the configuration key for a tool from its name and the simulation state, then reads that
 * key's active value.
 */
#include "config/ToolPath.h"

#include "config/Config.h"
#include "config/Settings.h"

std::string toolPathKey(const Config& config, std::string_view tool) {
    std::string name(tool);
    // The server builds images and reads media with its own copies only.
    if (name == "mkisofs" || name == "readcd") return name + "InternalPath";
    if (config.getActiveBoolean(ConfigKey::simulation)) {
        std::string substitute = name + "SimulationPath";
        // With simulation on, cdrecord without a registered cdrecordSimulationPath gives
        // cdrecordPath, not its internal copy.
        return config.indexOf(substitute) >= 0 ? substitute : name + "Path";
    }
    if (name == "cdrdao" || name == "cdrecord") return name + "InternalPath";
    return name + "Path";
}

std::string getToolPath(const Config& config, std::string_view tool) {
    return config.getActiveValue(toolPathKey(config, tool));
}

// The temporary snapshot lives until the lookup has returned its string.
std::string getToolPath(std::string_view tool) { return getToolPath(*Config::current(), tool); }
