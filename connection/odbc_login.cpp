#include "connection/odbc_login.h"

#include "db/connection.h"
#include "db/db_error.h"
#include "db/driver_factory.h"
#include "ui/sql_cursor.h"
#include "ui/table_list.h"

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

namespace connection {

QString chosenTemplate(bool checked1, const QString &template1, bool checked2,
                       const QString &template2, bool checked3, const QString &template3)
{
    QString chosen;
    if (checked1) {
        chosen = template1;
    }
    if (checked2) {
        chosen = template2;
    }
    if (checked3) {
        chosen = template3;
    }
    return chosen;
}

QString replacePlaceholder(const QString &text, const QString &placeholder, const QString &value)
{
    if (placeholder.isEmpty()) {
        // QString::replace would put the value between every two characters.
        return text;
    }
    QString result = text;
    result.replace(placeholder, value, Qt::CaseSensitive);
    return result;
}

void odbcLogin(const FormParts &parts, const OdbcPage &page)
{
    if (!loginPrologue(parts)) {
        return;
    }

    QString text = chosenTemplate(page.rbAdoConn1->isChecked(), page.edAdoConn1->text(),
                                  page.rbAdoConn2->isChecked(), page.edAdoConn2->text(),
                                  page.rbAdoConn3->isChecked(), page.edAdoConn3->text());
    text = replacePlaceholder(text, page.Label9->text(), page.edAdoHost->text());
    text = replacePlaceholder(text, page.Label13->text(), page.edAdoDb->text());
    text = replacePlaceholder(text, page.Label10->text(), page.edAdoUsr->text());
    // Shown before the password goes in, so the label never holds it.
    page.lbAdoError->setText(text);
    text = replacePlaceholder(text, page.Label11->text(), page.edAdoPwd->text());

    db::Connection *conn = parts.conn;
    conn->setProtocol(db::protocols::odbc());
    conn->setHostName(page.edAdoHost->text());
    conn->setDatabase(text);
    conn->setUser(page.edAdoUsr->text());
    conn->setPassword(page.edAdoPwd->text());

    const auto report = [&page](const QString &message) {
        sqlcursor::setDefault();
        page.lbAdoError->setText(page.lbAdoError->text() + QStringLiteral("\r\n") + message);
    };
    try {
        conn->connect();
    } catch (const db::DbError &e) {
        report(e.message());
    } catch (const std::exception &e) {
        report(QString::fromUtf8(e.what()));
    } catch (...) {
        report(QStringLiteral("The login failed for an unknown reason."));
    }

    loginEpilogue(parts);
    // A catalog read that fails leaves the list empty on this page; one the user
    // cancelled says so, or the empty list would pass for a database without tables.
    if (conn->connected() && conn->driver()->wasCancelled() && parts.lstTable->count() == 0) {
        page.lbAdoError->setText(page.lbAdoError->text() + QStringLiteral("\r\n") +
                                 QStringLiteral("Table list cancelled: the list is empty."));
    }
}

} // namespace connection
