#pragma once

#include "db/db_error.h"
#include "db/dblib/dblib_diagnostics.h"
#include "db/driver.h"

#include <sybdb.h>

namespace db {

class DbLibLibrary;
class DbLibResultStream;

/// The FreeTDS DB-Library protocol ("FreeTDS_MsSQL>=2005"). The library is loaded when
/// the first login asks for it, never at program start.
class DbLibDriver : public Driver
{
public:
    static constexpr int loginTimeoutSeconds = 10;
    /// How long past its time-out a login may stay in the library before it is given up.
    static constexpr int loginGraceSeconds = 5;

    DbLibDriver();
    ~DbLibDriver() override;
    DbLibDriver(const DbLibDriver &) = delete;
    DbLibDriver &operator=(const DbLibDriver &) = delete;

    void open(const ConnectParams &params) override;
    void close() override;
    bool isOpen() const override { return dbproc_ != nullptr; }
    bool isAlive() const override;
    bool isBusy() const override;
    std::unique_ptr<ResultStream> execute(const QString &sql) override;
    SessionTraits sessionTraits() const override;
    QString currentDatabase() const override;
    void requestCancel() override;

    /// The address dbopen gets: the host, and ":port" when a port is given and the host
    /// names no instance (with an instance the client library asks the server's browser
    /// for the port).
    static QString serverAddress(const QString &host, int port);

private:
    friend class DbLibResultStream;

    void release();
    /// What the wait hook decides, asked while a call waits for the server.
    int whileWaiting();
    /// The window's turn between the calls of a fetch; sends the cancel the user asked for.
    void pollBetweenCalls();
    /// The error of a failed call: cancelled, given up, the link lost with the library's
    /// words, or the library's and server's words (fallback when they said nothing).
    DbError failure(const QString &fallback) const;
    static int checkInterrupt(void *dbproc);
    static int handleInterrupt(void *dbproc);

    DbLibLibrary *lib_ = nullptr;
    DBPROCESS *dbproc_ = nullptr;
    DbLibDiagnostics diagnostics_;
    DbLibResultStream *active_ = nullptr;
    /// Its owner is named to the interrupt hook.
    BlockingCalls calls_{this};
};

} // namespace db
