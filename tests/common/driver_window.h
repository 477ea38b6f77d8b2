#pragma once

// The window logged in through either of its two pages, for the suites that run one table
// of cases over both drivers.

#include "db/connection.h"
#include "db/odbc/connection_string.h"
#include "tests/common/drivers.h"
#include "tests/common/gui_helpers.h"
#include "tests/common/test_server.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

namespace probetest {

class DriverWindow : public Window
{
public:
    /// Fills the page of the driver for the server; logs in when login is true.
    DriverWindow(const TestServer &server, const QString &driver, bool login = true)
        : Window(Window::NotLoggedIn{}), driver_(driver)
    {
        fill(server);
        if (login) {
            this->login();
        }
    }

    const QString &driver() const { return driver_; }
    bool isDbLibrary() const { return driver_ == dbLibraryDriver(); }

    /// The page's fields for the server (its port may have changed).
    void fill(const TestServer &server) { fill(server, server.host(), server.port()); }

    /// The page's fields for the server reached at host:port (a proxy in front of it).
    void fill(const TestServer &server, const QString &host, int port)
    {
        if (isDbLibrary()) {
            part<QTabWidget>(form, "pgConn")->setCurrentWidget(part(form, "tabTds"));
            part<QLineEdit>(form, "edTdsHost")->setText(host);
            part<QLineEdit>(form, "edTdsPort")->setText(QString::number(port));
            part<QLineEdit>(form, "edTdsDb")->setText(QStringLiteral("sample"));
            part<QLineEdit>(form, "edTdsUsr")->setText(server.user());
            part<QLineEdit>(form, "edTdsPwd")->setText(server.password());
        } else {
            part<QTabWidget>(form, "pgConn")->setCurrentWidget(part(form, "tabAdo"));
            part<QRadioButton>(form, "rbAdoConn3")->setChecked(true);
            part<QLineEdit>(form, "edAdoConn3")
                ->setText(QStringLiteral("Driver=%1;Server=$SRV$;Port=%2;Database=$DB$;"
                                         "UID=$USR$;PWD=$PWD$;")
                              .arg(db::odbc::freeTdsDriver())
                              .arg(port));
            part<QLineEdit>(form, "edAdoHost")->setText(host);
            part<QLineEdit>(form, "edAdoDb")->setText(QStringLiteral("sample"));
            part<QLineEdit>(form, "edAdoUsr")->setText(server.user());
            part<QLineEdit>(form, "edAdoPwd")->setText(server.password());
        }
    }

    /// Clicks the page's "Connect".
    void login()
    {
        QTest::mouseClick(part(form, isDbLibrary() ? "btnTdsConn" : "btnAdoConn"), Qt::LeftButton);
    }

    /// The page's status label.
    QLabel *status() const
    {
        return part<QLabel>(form, isDbLibrary() ? "lbTdsError" : "lbAdoError");
    }

    /// What the status says of the session: on the connection-string page the line under
    /// the string that logged in (empty after a login that worked).
    QString statusMessage() const
    {
        const QString text = status()->text();
        if (isDbLibrary()) {
            return text;
        }
        const qsizetype at = text.indexOf(QStringLiteral("\r\n"));
        return at < 0 ? QString() : text.mid(at + 2);
    }

    bool connected() const { return conn()->connected(); }

    /// Puts text into Memo1 and clicks one of the "Query" page's buttons.
    void run(const QString &sql, const char *button)
    {
        part<QTabWidget>(form, "pgQuery")->setCurrentWidget(part(form, "TabSheet2"));
        part<QPlainTextEdit>(form, "Memo1")->setPlainText(sql);
        QTest::mouseClick(part(form, button), Qt::LeftButton);
    }

    QString label8() const { return part<QLabel>(form, "Label8")->text(); }

private:
    QString driver_;
};

} // namespace probetest
