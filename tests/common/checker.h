#pragma once

#include "db/connection.h"
#include "tests/common/test_server.h"

#include <QList>
#include <QVariant>
#include <memory>

namespace probetest {

/// A connection of the test's own to the test server's sample database, beside the
/// window's: to make a test's tables and to look at what the server holds afterwards.
class Checker
{
public:
    explicit Checker(const TestServer &server)
    {
        conn_.setHostName(server.host());
        conn_.setPort(server.port());
        conn_.setDatabase(QStringLiteral("sample"));
        conn_.setUser(server.user());
        conn_.setPassword(server.password());
        conn_.connect();
    }

    db::Connection *connection() { return &conn_; }

    /// Runs a text and reads every result to its end. Throws DbError.
    void exec(const QString &sql)
    {
        std::unique_ptr<db::ResultStream> results = conn_.execute(sql);
        while (results->nextResult()) {
            while (results->nextRow()) {
            }
        }
    }

    /// Every row of every result, each as its values; the last result's columns into
    /// `columns` when given.
    QList<QVariantList> rows(const QString &sql, QList<db::Column> *columns = nullptr)
    {
        QList<QVariantList> all;
        std::unique_ptr<db::ResultStream> results = conn_.execute(sql);
        while (results->nextResult()) {
            if (columns != nullptr && !results->columns().isEmpty()) {
                *columns = results->columns();
            }
            while (results->nextRow()) {
                QVariantList row;
                for (int i = 0; i < results->columns().size(); ++i) {
                    row << results->value(i);
                }
                all << row;
            }
        }
        return all;
    }

    /// The first value of the first row; invalid when there is none.
    QVariant scalar(const QString &sql)
    {
        const QList<QVariantList> all = rows(sql);
        return all.isEmpty() || all.first().isEmpty() ? QVariant() : all.first().first();
    }

private:
    db::Connection conn_;
};

} // namespace probetest
