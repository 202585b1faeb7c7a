#pragma once

// Process-wide set-up that must come before anything opens a file.

namespace tk {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// later open (a log file, the display connection) lands on a standard stream
// and receives what is written there. Call first thing in main.
void ensure_standard_streams();

}  // namespace tk
