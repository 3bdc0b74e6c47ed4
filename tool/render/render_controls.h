// What --set, --automate and --program mean for a loaded plug-in of either format: a parameter by
// its symbol (LV2), its index (VST 2) or port index (LV2), or its name; a value in the
// parameter's own unit (VST 2: 0 to 1; LV2: the port's range), as shown ("@N"), or a scale point
// by its label; a program by number, name or (LV2 preset) URI. Each throws UsageError with a
// message naming the plug-in, the parameter and the value.
#pragma once

#include "tool/host/hosted_plugin.h"
#include "tool/render/render_values.h"

#include <cstddef>
#include <string>

namespace quill {

// The position in plug.parameters() of the parameter `name` stands for.
std::size_t findControl(HostedPlugin& plug, const std::string& name);

// The value a setting asks for. A value as shown of a VST 2 parameter is found through the
// plug-in's texts, which moves the parameter (and may move others, which are put back); the
// caller sets the answer. With `verbose`, says on standard error which value was used.
double controlValue(HostedPlugin& plug, std::size_t index, const ParameterSetting& setting,
                    bool verbose);

// Selects the program or preset `wanted` names. With `verbose`, says which.
void selectNamedProgram(HostedPlugin& plug, const std::string& wanted, bool verbose);

} // namespace quill
