// Start and end of the running service (the program without a registration switch).
#pragma once

namespace zovserv {

// Runs the service until it is stopped (SIGTERM) or, as a plain local server, until its last client
// has gone. The program's exit code.
int RunService();

}  // namespace zovserv
