#pragma once

#include <QString>
#include <stdexcept>

namespace db {

/// A failure of the database layer. The text is the one the user sees, word for word:
/// the client library's and the server's own words where they gave any. It is kept as
/// UTF-8 so that what() can travel through code that only knows std::exception.
class DbError : public std::runtime_error
{
public:
    explicit DbError(const QString &message) : std::runtime_error(message.toStdString()) {}

    QString message() const { return QString::fromUtf8(what()); }
};

} // namespace db
