// The message boxes the user programs asked for while the machine ran. No
// window opens on this machine: each box was answered by its default button
// (or a script), and the tool prints what it said.
#pragma once

#include <win32emu/shell.h>

#include <string>
#include <vector>

namespace machine::tool {

// One block per box: the process, the caption, the text (each of its lines
// indented) and the button that answered; empty when there were none.
std::string MessageBoxesReport(const std::vector<win32emu::MessageBoxCall>& boxes);

} // namespace machine::tool
