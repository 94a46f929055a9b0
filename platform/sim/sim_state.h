// The installed script and the record writer, shared by the scripted backend's files.
// The script is installed before the program starts and only read afterwards.
#pragma once

#include <string_view>

#include "platform/sim/sim_script.h"

namespace sim {

const Script& script();
// Writes one record line (a line feed is added) in one write.
void record(std::string_view line);

}  // namespace sim
