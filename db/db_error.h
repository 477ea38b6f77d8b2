#pragma once

#include <QList>
#include <QString>
#include <stdexcept>
#include <utility>

namespace db {

/// What failed, for code that must decide by it: the words are the user's, never a key.
enum class ErrorKind {
    /// The link to the server broke or the session was given up; the next action logs in
    /// again.
    LostConnection,
    /// The user cancelled the login, the statement or the fetch.
    Cancelled,
    /// The server refused or failed the request (a login refused, an error message).
    Server,
    /// The client library or driver failed, or could not be loaded.
    Library,
    /// The tool refused the request before anything was sent (a statement it cannot
    /// send, a connection string it cannot honour, a change the grid does not take).
    Tool,
    /// A file of the tool's own (the settings file) could not be read or written.
    File,
};

/// One message as the server sent it (or, for an ODBC diagnostic record, as the driver
/// reported it), kept beside the text so that its number and place can be shown.
struct ServerMessage
{
    int number = 0;
    int severity = 0;
    int state = 0;
    /// The line of the batch (or procedure) it refers to, counted from 1; 0 for none.
    int line = 0;
    QString procedure;
    QString server;
    QString text;
    /// ODBC only: the record's SQLSTATE and native error code.
    QString sqlState;
    int nativeCode = 0;
};

/// A failure of the database layer. The text is the one the user sees, word for word:
/// the client library's and the server's own words where they gave any. It is kept as
/// UTF-8 so that what() can travel through code that only knows std::exception.
class DbError : public std::runtime_error
{
public:
    DbError(ErrorKind kind, const QString &message, QList<ServerMessage> messages = {})
        : std::runtime_error(message.toStdString()), kind_(kind), messages_(std::move(messages))
    {
    }

    QString message() const { return QString::fromUtf8(what()); }
    ErrorKind kind() const { return kind_; }
    /// The server's messages (or the driver's records) behind the text, in the order
    /// they came; empty when the failure was not the server's.
    const QList<ServerMessage> &serverMessages() const { return messages_; }

private:
    ErrorKind kind_;
    QList<ServerMessage> messages_;
};

} // namespace db
