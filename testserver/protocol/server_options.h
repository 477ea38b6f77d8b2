#pragma once

#include <memory>
#include <string>

namespace tds {

class TlsContext;

/// What the server answers in the PRELOGIN ENCRYPTION option.
enum class EncryptionMode {
    Off,          // SQL Server's default: the login packet encrypted, the rest only if asked
    Required,     // everything encrypted; a client that cannot encrypt is refused
    NotSupported, // no TLS at all: every client logs in in clear
};

/// The command line of tds-test-server.
struct ServerOptions
{
    int port = -1;
    std::string dataDir;
    std::string loginsFile;
    bool sample = false;
    // Fault switches for reliability tests.
    bool stallLogin = false;
    /// Connections served at once; more are closed at once.
    int maxConnections = 256;
    /// A logged-in connection that sends nothing for this long is closed; 0: never.
    int idleTimeoutSeconds = 3600;
    long long closeAfterRows = -1;
    int delayMs = 0;
    bool doneErrorAfterRows = false;
    bool datesOutOfRange = false;
    /// The SQL Server Browser's UDP port; negative: no Browser. With instance.
    int browserPort = -1;
    std::string instance; // the named instance the Browser announces

    EncryptionMode encryption = EncryptionMode::Off;
    std::string certFile; // PEM; with keyFile. Empty: a self-signed one is made at start.
    std::string keyFile;
    std::string certOutFile; // where the self-signed certificate goes; empty: nowhere
    /// Made at start from the three above; null when encryption is NotSupported.
    std::shared_ptr<const TlsContext> tls;
};

} // namespace tds
