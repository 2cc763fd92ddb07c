// The stream instances of the wave devices.
#pragma once

namespace hcxeusr {

// not built yet: resets every open stream of every card row (but control
// streams) and closes it with its close callback, then empties the lists.
void ResetAndCloseAllStreams();

} // namespace hcxeusr
