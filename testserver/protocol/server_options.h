#pragma once

#include <string>

namespace tds {

/// The command line of tds-test-server.
struct ServerOptions
{
    int port = -1;
    std::string dataDir;
    std::string loginsFile;
    bool sample = false;
    // Fault switches for reliability tests.
    bool stallLogin = false;
    long long closeAfterRows = -1;
    int delayMs = 0;
};

} // namespace tds
