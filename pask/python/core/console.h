#pragma once

namespace norvik::pask {

// Sends the runtime's console (per-operation logs, device status, layer timings) to
// Python's sys.stdout, whichever object it is when a line is written.
void installPythonConsole();

}  // namespace norvik::pask
