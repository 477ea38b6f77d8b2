// tds-test-server: a TDS 7.1-7.4 server over SQLite, the peer of the tests, the demo and the
// benchmarks.

#include "engine.h"
#include "protocol/browser.h"
#include "protocol/login_store.h"
#include "protocol/server.h"
#include "protocol/server_options.h"
#include "protocol/tls.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Printed to stdout for --help and to stderr after any usage error.
constexpr const char *kUsage =
    "usage: tds-test-server --port N --data DIR --logins FILE [--sample]\n"
    "                       [--encryption off|required|not-supported]\n"
    "                       [--cert PEM --key PEM | --cert-out PEM]\n"
    "                       [--max-connections N] [--idle-timeout SECONDS]\n"
    "                       [--stall-login] [--close-after-rows N] [--delay-ms N]\n"
    "                       [--browser-port N --instance NAME]\n"
    "  --port N             TCP port on 127.0.0.1; 0 picks a free one\n"
    "  --data DIR           one SQLite file per database: DIR/<name>.sqlite\n"
    "  --logins FILE        lines of user:password\n"
    "  --sample             create the database 'sample' when it is missing\n"
    "  --encryption MODE    the PRELOGIN answer: off (default, as SQL Server: the login\n"
    "                       packet in TLS, the rest only when the client asks), required\n"
    "                       (everything in TLS; clients that cannot are refused),\n"
    "                       not-supported (no TLS)\n"
    "  --cert PEM --key PEM the TLS certificate (chain) and its key; without them a\n"
    "                       self-signed one for localhost and 127.0.0.1 is made at start\n"
    "  --cert-out PEM       where to write that self-signed certificate (not its key),\n"
    "                       for clients to trust\n"
    "  --max-connections N  connections served at once, more are closed (default 256)\n"
    "  --idle-timeout S     close a logged-in connection silent for S seconds (default\n"
    "                       3600; 0 never); before its login a connection gets 60 s\n"
    "  --browser-port N --instance NAME\n"
    "                       answer as the SQL Server Browser on UDP 127.0.0.1:N (0 picks a\n"
    "                       free one; SQL Server's is 1434) for the named instance NAME,\n"
    "                       whose TCP port is --port's\n"
    "  --stall-login        never answer LOGIN7 (the client must time out)\n"
    "  --close-after-rows N close the connection after N rows of a result\n"
    "  --delay-ms N         sleep N ms before sending each packet\n"
    "  --done-error-after-rows  end each result of a batch that sent rows with a DONE\n"
    "                       flagged as an error, and no error message before it\n"
    "  --dates-out-of-range send every date, datetime, datetime2 and datetimeoffset with a\n"
    "                       day count past 9999-12-31\n";

// Thrown only during argument parsing and caught only by the catch around parseArguments in main,
// which prints the text and then kUsage and exits with status 2. It does not derive from
// std::exception, so the later catch in main never sees it.
struct UsageError
{
    std::string text;
};

// Accepts the whole text as one decimal integer within lo..hi, both ends included. std::from_chars
// rejects an empty text, a leading '+' and leading spaces, and the end-pointer check rejects
// trailing characters. For example, "12x" stops at 'x' and "70000" for --port is above 65535, so
// both throw a UsageError naming the option.
long long parseNumber(std::string_view option, std::string_view text, long long lo, long long hi)
{
    long long v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < lo || v > hi) {
        throw UsageError{std::string(option) + " needs a number from " + std::to_string(lo) +
                         " to " + std::to_string(hi) + ", not '" + std::string(text) + "'"};
    }
    return v;
}

// Each option is read as "--name value" or "--name=value". A repeated option overwrites its
// earlier value, and the checks after the loop run once on the final result.
tds::ServerOptions parseArguments(int argc, char **argv)
{
    tds::ServerOptions o;
    for (int k = 1; k < argc; ++k) {
        std::string_view arg = argv[k];
        std::string_view value;
        bool hasValue = false;
        // Splits only arguments that start with "--" and contain '=': "--port=1433" gives arg
        // "--port" and value "1433". "-h=x" is not split, so it falls through to "unknown
        // argument".
        if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != arg.npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        // Uses the inline value when there is one; otherwise it consumes the next argv entry and
        // advances k so the loop skips it. "--data=" yields an empty value, which the
        // required-option check after the loop then rejects.
        const auto needValue = [&]() -> std::string_view {
            if (hasValue) {
                return value;
            }
            if (k + 1 >= argc) {
                throw UsageError{std::string(arg) + " needs a value"};
            }
            return argv[++k];
        };
        // A flag written as "--sample=1" has hasValue set, so this throws instead of silently
        // ignoring the value.
        const auto noValue = [&] {
            if (hasValue) {
                throw UsageError{std::string(arg) + " takes no value"};
            }
        };
        if (arg == "--port") {
            o.port = static_cast<int>(parseNumber(arg, needValue(), 0, 65535));
        } else if (arg == "--data") {
            o.dataDir = needValue();
        } else if (arg == "--logins") {
            o.loginsFile = needValue();
        } else if (arg == "--sample") {
            noValue();
            o.sample = true;
        } else if (arg == "--encryption") {
            const std::string_view mode = needValue();
            if (mode == "off") {
                o.encryption = tds::EncryptionMode::Off;
            } else if (mode == "required") {
                o.encryption = tds::EncryptionMode::Required;
            } else if (mode == "not-supported") {
                o.encryption = tds::EncryptionMode::NotSupported;
            } else {
                throw UsageError{"--encryption is off, required or not-supported, not '" +
                                 std::string(mode) + "'"};
            }
        } else if (arg == "--cert") {
            o.certFile = needValue();
        } else if (arg == "--key") {
            o.keyFile = needValue();
        } else if (arg == "--cert-out") {
            o.certOutFile = needValue();
        } else if (arg == "--max-connections") {
            o.maxConnections = static_cast<int>(parseNumber(arg, needValue(), 1, 100000));
        } else if (arg == "--idle-timeout") {
            o.idleTimeoutSeconds = static_cast<int>(parseNumber(arg, needValue(), 0, 86400 * 7));
        } else if (arg == "--stall-login") {
            noValue();
            o.stallLogin = true;
        } else if (arg == "--close-after-rows") {
            // The upper bound 2^62 still fits in long long, and closeAfterRows keeps the full
            // width with no int cast.
            o.closeAfterRows = parseNumber(arg, needValue(), 0, 1LL << 62);
        } else if (arg == "--delay-ms") {
            o.delayMs = static_cast<int>(parseNumber(arg, needValue(), 0, 600000));
        } else if (arg == "--done-error-after-rows") {
            noValue();
            o.doneErrorAfterRows = true;
        } else if (arg == "--dates-out-of-range") {
            noValue();
            o.datesOutOfRange = true;
        } else if (arg == "--browser-port") {
            o.browserPort = static_cast<int>(parseNumber(arg, needValue(), 0, 65535));
        } else if (arg == "--instance") {
            o.instance = needValue();
        } else if (arg == "--help" || arg == "-h") {
            // Prints the usage text and exits at once with status 0; arguments after it are never
            // parsed.
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else {
            throw UsageError{"unknown argument '" + std::string(arg) + "'"};
        }
    }
    // --port is treated as missing while o.port is still negative after the loop. An explicit 0 is
    // valid and asks for a free port.
    if (o.port < 0) {
        throw UsageError{"--port is required"};
    }
    if (o.dataDir.empty()) {
        throw UsageError{"--data is required"};
    }
    if (o.loginsFile.empty()) {
        throw UsageError{"--logins is required"};
    }
    // True when exactly one of the pair is given. For example, "--browser-port 0" without
    // --instance gives true != false and is refused.
    if ((o.browserPort >= 0) != !o.instance.empty()) {
        throw UsageError{"--browser-port and --instance go together"};
    }
    // The Browser stays silent for request names longer than 32 bytes, so an instance longer than
    // that could never be found.
    if (o.instance.size() > 32) {
        throw UsageError{"--instance takes a name of at most 32 characters"};
    }
    if (o.certFile.empty() != o.keyFile.empty()) {
        throw UsageError{"--cert and --key go together"};
    }
    // Only a certificate generated at start can be written out; a loaded one is refused here.
    if (!o.certFile.empty() && !o.certOutFile.empty()) {
        throw UsageError{"--cert-out writes the certificate made at start; with --cert there "
                         "is none"};
    }
    return o;
}

// Returns true when the path already is a directory, or when mkdir creates it. An existing
// non-directory returns false. mkdir creates only the last path component, so a missing parent
// fails, and the 0755 mode is reduced by the umask.
bool ensureDirectory(const std::string &dir)
{
    struct stat st
    {
    };
    if (::stat(dir.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    return ::mkdir(dir.c_str(), 0755) == 0;
}

} // namespace

// Exit status is 2 for usage errors, 1 for setup or runtime failures, and 0 after a normal stop.
int main(int argc, char **argv)
{
    tds::ServerOptions options;
    try {
        options = parseArguments(argc, argv);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "tds-test-server: %s\n%s", e.text.c_str(), kUsage);
        return 2;
    }

    // Blocked before any thread exists, so that every thread inherits the mask and the
    // signals arrive only through the signalfd the accept loop watches.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        std::perror("tds-test-server: pthread_sigmask");
        return 1;
    }
    // With SIGPIPE ignored, a write to a socket the client has closed fails with EPIPE instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // This descriptor becomes readable when SIGTERM or SIGINT is pending; server.serve receives it
    // to know when to stop.
    const int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (stopFd < 0) {
        std::perror("tds-test-server: signalfd");
        return 1;
    }

    try {
        // A logins file that cannot be loaded throws, and the catch below exits with status 1
        // before anything is bound.
        const tds::LoginStore logins = tds::LoginStore::load(options.loginsFile);
        struct stat loginsStat
        {
        };
        // Any group or other permission bit triggers the warning. For example, mode 0644 has
        // S_IROTH set and is printed as "mode 644".
        if (::stat(options.loginsFile.c_str(), &loginsStat) == 0 &&
            (loginsStat.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            // The passwords are in the clear there; the server still starts.
            std::fprintf(stderr,
                         "tds-test-server: warning: the logins file %s can be read or changed "
                         "by other users (mode %03o); chmod 600 it\n",
                         options.loginsFile.c_str(),
                         static_cast<unsigned>(loginsStat.st_mode & 0777));
        }
        if (!ensureDirectory(options.dataDir)) {
            std::fprintf(stderr, "tds-test-server: %s is not a usable directory: %s\n",
                         options.dataDir.c_str(), std::strerror(errno));
            return 1;
        }
        // Without a TLS context here, the connection code answers PRELOGIN as if encryption were
        // not supported. Without --cert, a context is generated and passed the --cert-out path.
        if (options.encryption != tds::EncryptionMode::NotSupported) {
            options.tls = options.certFile.empty()
                              ? tds::TlsContext::generate(options.certOutFile)
                              : tds::TlsContext::load(options.certFile, options.keyFile);
        }
        // Built only after the data directory is known to exist; --sample then creates the
        // 'sample' database when it is missing.
        tds::Engine engine(options.dataDir);
        if (options.sample) {
            engine.createSample();
        }
        tds::Server server(engine, logins, options);
        // listen returns the port actually bound, which differs from options.port when --port 0
        // asked for any free port.
        const std::uint16_t port = server.listen();
        std::unique_ptr<tds::Browser> browser;
        if (options.browserPort >= 0) {
            // The array initialiser zero-fills every byte after "localhost". Passing one byte less
            // than the buffer keeps the last byte 0, so the name stays NUL-terminated even if
            // gethostname truncates it.
            char host[256] = "localhost";
            if (::gethostname(host, sizeof host - 1) != 0) {
                std::strcpy(host, "localhost");
            }
            // Created after listen because the Browser announces the TCP port that listen
            // returned.
            browser = std::make_unique<tds::Browser>(host, options.instance, port);
            const std::uint16_t udp = browser->start(options.browserPort);
            // Before the TCP line, which tells whoever started the server that it is ready.
            std::printf("browser answering for instance %s on UDP 127.0.0.1:%u\n",
                        options.instance.c_str(), static_cast<unsigned>(udp));
        }
        // Together with the fflush after it, this line is the readiness signal for the process
        // that started the server.
        std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
        std::fflush(stdout);
        if (!server.serve(stopFd)) {
            // A connection thread is stuck inside the engine; do not tear the engine down
            // under it.
            std::fflush(stdout);
            // _Exit skips every destructor, including those of the engine, server and browser, and
            // does not flush stdio; that is why stdout is flushed just before it.
            std::_Exit(0);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tds-test-server: %s\n", e.what());
        return 1;
    }
    ::close(stopFd);
    return 0;
}
