#include "connection/login.h"

#include "db/connection.h"
#include "db/db_error.h"
#include "ui/sql_cursor.h"
#include "ui/table_list.h"
#include "ui/wait_policy.h"

#include <QCollator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <algorithm>
#include <vector>

namespace connection {

bool loginPrologue(const FormParts &parts)
{
    if (parts.conn->connected()) {
        if (parts.settleEdits && !parts.settleEdits()) {
            return false;
        }
        parts.conn->disconnect();
        // Let the disabled pages and emptied grids paint before the login blocks; what the
        // user does meanwhile waits for the login's own wait, which drops it.
        ui::waitPolicy::paint();
    }
    sqlcursor::setSqlWait();
    return true;
}

void loginEpilogue(const FormParts &parts)
{
    if (parts.conn->connected()) {
        buildTableList(parts);
    }
    sqlcursor::setDefault();
}

void buildTableList(const FormParts &parts)
{
    QStringList names;
    parts.conn->getTableNames(QString(), names);
    parts.lstTable->setNames(sortedTableNames(names));
}

QStringList sortedTableNames(const QStringList &names)
{
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    QStringList sorted;
    sorted.reserve(names.size());
    // Sort keys spare a locale comparison per pair, which a database with a hundred
    // thousand tables would feel. Qt's C locale builds them from the bytes alone, case
    // included, so there the collator compares instead. Stable either way: names equal
    // but for case keep the catalog's order next to each other.
    if (collator.sortKey(QStringLiteral("a")).compare(collator.sortKey(QStringLiteral("A"))) == 0) {
        struct Keyed
        {
            QCollatorSortKey key;
            qsizetype index;
        };
        std::vector<Keyed> keyed;
        keyed.reserve(size_t(names.size()));
        for (qsizetype i = 0; i < names.size(); ++i) {
            keyed.push_back({collator.sortKey(names[i]), i});
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const Keyed &a, const Keyed &b) { return a.key.compare(b.key) < 0; });
        for (const Keyed &k : keyed) {
            sorted.append(names[k.index]);
        }
    } else {
        // There the collator compares the case-folded texts: folding each name once and
        // sorting the folded copies spares a fold per comparison. The result is checked
        // against the collator in one pass, and sorted by it after all should they differ.
        struct Folded
        {
            QString key;
            qsizetype index;
        };
        std::vector<Folded> folded;
        folded.reserve(size_t(names.size()));
        for (qsizetype i = 0; i < names.size(); ++i) {
            folded.push_back({names[i].toCaseFolded(), i});
        }
        std::stable_sort(folded.begin(), folded.end(),
                         [](const Folded &a, const Folded &b) { return a.key < b.key; });
        for (const Folded &f : folded) {
            sorted.append(names[f.index]);
        }
        const auto byCollator = [&](const QString &a, const QString &b) {
            return collator.compare(a, b) < 0;
        };
        if (!std::is_sorted(sorted.begin(), sorted.end(), byCollator)) {
            sorted = names;
            std::stable_sort(sorted.begin(), sorted.end(), byCollator);
        }
    }
    return sorted;
}

void afterConnect(const FormParts &parts)
{
    parts.pgQuery->setEnabled(true);
}

void afterDisconnect(const FormParts &parts)
{
    parts.pgQuery->setEnabled(false);
    parts.btnTblShow->setEnabled(false);
}

void pageChange(const FormParts &parts)
{
    sqlcursor::setDefault();
    parts.conn->disconnect();
}

int portFromText(const QString &text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    return ok ? port : 0;
}

void tdsLogin(const FormParts &parts, const TdsPage &page)
{
    if (!loginPrologue(parts)) {
        return;
    }
    page.lbTdsError->setText(QString());
    // Painted now: the login may block for seconds, and the last error must not stay on
    // screen meanwhile.
    page.lbTdsError->repaint();

    db::Connection *conn = parts.conn;
    conn->setProtocol(db::Connection::freeTdsProtocol());
    conn->setLibraryLocation(page.edTdsLib->text());
    conn->setHostName(page.edTdsHost->text());
    conn->setPort(portFromText(page.edTdsPort->text()));
    conn->setDatabase(page.edTdsDb->text());
    conn->setUser(page.edTdsUsr->text());
    conn->setPassword(page.edTdsPwd->text());

    try {
        conn->connect();
        page.lbTdsError->setText(QStringLiteral("IO"));
    } catch (const db::DbError &e) {
        sqlcursor::setDefault();
        page.lbTdsError->setText(e.message());
    } catch (const std::exception &e) {
        sqlcursor::setDefault();
        page.lbTdsError->setText(QString::fromUtf8(e.what()));
    } catch (...) {
        sqlcursor::setDefault();
        page.lbTdsError->setText(QStringLiteral("The login failed for an unknown reason."));
    }

    loginEpilogue(parts);
}

} // namespace connection
