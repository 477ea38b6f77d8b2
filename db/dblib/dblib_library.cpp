#include "db/dblib/dblib_library.h"

#include "db/db_error.h"
#include "db/dblib/dblib_diagnostics.h"

#include <QFileInfo>
#include <dlfcn.h>
#include <map>
#include <mutex>

namespace db {

namespace {

// The system's own texts for a library that cannot be loaded; users search for them.
QString foundButNotLoadable(const QString &text)
{
    return QStringLiteral("Client-Library %1 found but could not be loaded. Check "
                          "compile-target and library compatibility!")
        .arg(text);
}

QString notFound(const QString &text)
{
    return QStringLiteral("None of the dynamic libraries can be found or is not loadable: %1 "
                          "!\n\rUse TZConnection.LibraryLocation if the location is invalid.")
        .arg(text);
}

} // namespace

QString DbLibLibrary::defaultName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("sybdb.dll");
#else
    return QStringLiteral("libsybdb.so.5");
#endif
}

DbLibLibrary &DbLibLibrary::load(const QString &location)
{
    // Loaded libraries are never unloaded: their handlers stay installed and DBPROCESSes
    // made by them may still be open, so the map only grows.
    static std::mutex mutex;
    // Never destroyed either, so that it still holds them when the process ends (and
    // LeakSanitizer looks).
    static auto &loaded = *new std::map<QString, DbLibLibrary *>;

    const QString text = location.isEmpty() ? defaultName() : location;
    std::lock_guard lock(mutex);
    if (auto it = loaded.find(text); it != loaded.end()) {
        return *it->second;
    }

    const bool hasFolder = text.contains(QLatin1Char('/'))
#ifdef Q_OS_WIN
                           || text.contains(QLatin1Char('\\'))
#endif
        ;
    // A bare name is looked for in the current folder only to choose the message; the
    // loader itself searches the system's library path for it.
    const QFileInfo file(text);
    const QString target = hasFolder ? file.absoluteFilePath() : text;

    void *handle = dlopen(QFile::encodeName(target).constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw DbError(ErrorKind::Library,
                      file.exists() ? foundButNotLoadable(text) : notFound(text));
    }

    auto *lib = new DbLibLibrary;
    lib->fileName_ = target;
    try {
        lib->resolve(handle);
    } catch (...) {
        delete lib;
        dlclose(handle);
        throw;
    }
    if (lib->dbinit() == FAIL) {
        delete lib;
        dlclose(handle);
        throw DbError(ErrorKind::Library,
                      QStringLiteral("The client library %1 could not be initialised.").arg(text));
    }
    DbLibDiagnostics::installHandlers(*lib);
    loaded.emplace(text, lib);
    return *lib;
}

void DbLibLibrary::resolve(void *handle)
{
    auto symbol = [&](auto &slot, const char *name) {
        void *address = dlsym(handle, name);
        if (address == nullptr) {
            throw DbError(ErrorKind::Library,
                          QStringLiteral("The client library %1 has no function %2: it is not a "
                                         "FreeTDS DB-Library of a usable version.")
                              .arg(fileName_, QLatin1String(name)));
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    };
    symbol(dbinit, "dbinit");
    symbol(dberrhandle, "dberrhandle");
    symbol(dbmsghandle, "dbmsghandle");
    symbol(dblogin, "dblogin");
    symbol(dbloginfree, "dbloginfree");
    symbol(dbsetlname, "dbsetlname");
    symbol(dbsetlogintime, "dbsetlogintime");
    symbol(tdsdbopen, "tdsdbopen");
    symbol(dbclose, "dbclose");
    symbol(dbuse, "dbuse");
    symbol(dbsetopt, "dbsetopt");
    symbol(dbcmd, "dbcmd");
    symbol(dbsqlexec, "dbsqlexec");
    symbol(dbresults, "dbresults");
    symbol(dbnextrow, "dbnextrow");
    symbol(dbnumcols, "dbnumcols");
    symbol(dbcolname, "dbcolname");
    symbol(dbcoltype, "dbcoltype");
    symbol(dbcollen, "dbcollen");
    symbol(dbcoltypeinfo, "dbcoltypeinfo");
    symbol(dbdata, "dbdata");
    symbol(dbdatlen, "dbdatlen");
    symbol(dbconvert, "dbconvert");
    symbol(dbcount, "dbcount");
    symbol(dbdead, "dbdead");
    symbol(dbcancel, "dbcancel");
    symbol(dbcanquery, "dbcanquery");
    symbol(dbfreebuf, "dbfreebuf");
    symbol(dbname, "dbname");
    symbol(dbsetinterrupt, "dbsetinterrupt");
}

} // namespace db
