#pragma once
// Which step of a project a launch runs: its install step or its dev command.

#include <optional>
#include <string_view>

namespace orvek::project {

enum class DevServerPhase { install, serve };

inline std::string_view rawValue(DevServerPhase phase) {
    return phase == DevServerPhase::install ? "install" : "serve";
}

// Raw values are matched exactly ("Serve" is none).
inline std::optional<DevServerPhase> devServerPhaseFromRaw(std::string_view raw) {
    if (raw == "install") return DevServerPhase::install;
    if (raw == "serve") return DevServerPhase::serve;
    return std::nullopt;
}

}  // namespace orvek::project
