#pragma once

#include <QString>
#include <sybdb.h>

namespace db {

/// FreeTDS DB-Library, loaded at run time from the file the "DLL" field names, so that the
/// program starts without it and a user can point at another build. Only the functions
/// the driver calls are resolved; their declarations come from FreeTDS's own header.
///
/// A library stays loaded, initialised and with its handlers installed from the first
/// time it is asked for under a given name until the program ends.
class DbLibLibrary
{
public:
    /// The file tried when the "DLL" text is empty.
    static QString defaultName();

    /// The library for a "DLL" text: a text with a folder part is made absolute and
    /// loaded from there, a bare file name goes through the system's library search.
    /// Throws DbError with the text the user sees when it cannot be loaded or lacks a
    /// function.
    static DbLibLibrary &load(const QString &location);

    /// Where the library was loaded from, as dlopen was given it.
    const QString &fileName() const { return fileName_; }

    decltype(&::dbinit) dbinit = nullptr;
    decltype(&::dberrhandle) dberrhandle = nullptr;
    decltype(&::dbmsghandle) dbmsghandle = nullptr;
    decltype(&::dblogin) dblogin = nullptr;
    decltype(&::dbloginfree) dbloginfree = nullptr;
    decltype(&::dbsetlname) dbsetlname = nullptr;
    decltype(&::dbsetlogintime) dbsetlogintime = nullptr;
    decltype(&::tdsdbopen) tdsdbopen = nullptr;
    decltype(&::dbclose) dbclose = nullptr;
    decltype(&::dbuse) dbuse = nullptr;
    decltype(&::dbsetopt) dbsetopt = nullptr;
    decltype(&::dbcmd) dbcmd = nullptr;
    decltype(&::dbsqlexec) dbsqlexec = nullptr;
    decltype(&::dbresults) dbresults = nullptr;
    decltype(&::dbnextrow) dbnextrow = nullptr;
    decltype(&::dbnumcols) dbnumcols = nullptr;
    decltype(&::dbcolname) dbcolname = nullptr;
    decltype(&::dbcoltype) dbcoltype = nullptr;
    decltype(&::dbcollen) dbcollen = nullptr;
    decltype(&::dbcoltypeinfo) dbcoltypeinfo = nullptr;
    decltype(&::dbdata) dbdata = nullptr;
    decltype(&::dbdatlen) dbdatlen = nullptr;
    decltype(&::dbconvert) dbconvert = nullptr;
    decltype(&::dbcount) dbcount = nullptr;
    decltype(&::dbdead) dbdead = nullptr;
    decltype(&::dbcancel) dbcancel = nullptr;
    decltype(&::dbcanquery) dbcanquery = nullptr;
    decltype(&::dbfreebuf) dbfreebuf = nullptr;
    decltype(&::dbname) dbname = nullptr;
    decltype(&::dbsetinterrupt) dbsetinterrupt = nullptr;

private:
    DbLibLibrary() = default;
    void resolve(void *handle);

    QString fileName_;
};

} // namespace db
