#include "data_pages/statement_runner.h"

#include "db/query.h"
#include "grid/db_grid.h"
#include "ui/error_report.h"
#include "ui/sql_cursor.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <optional>

namespace datapages {

namespace {

void closeIfOpen(db::Query *query)
{
    if (query->isOpen()) {
        query->close();
    }
}

/// All lines of the editor as the user typed them. toPlainText() would also turn every
/// no-break space into a plain one, inside string literals too.
QString statementText(const QPlainTextEdit *memo)
{
    QString text = memo->document()->toRawText();
    for (QChar &c : text) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator) {
            c = u'\n';
        }
    }
    return text;
}

void report(const QString &prefix, const std::optional<QString> &failure)
{
    if (!failure) {
        return;
    }
    // The default cursor before the user sees anything.
    sqlcursor::setDefault();
    ui::showMessage(prefix + *failure);
}

QString selectPrefix()
{
    return QStringLiteral("SELECT Error: ");
}

} // namespace

void watchStatementBatch(db::Query *query2)
{
    QObject::connect(
        query2, &db::Query::batchFailed, query2,
        [query2](const QString &message) {
            if (!query2->connectionClosed()) {
                ui::showMessage(selectPrefix() + message);
            }
        },
        Qt::QueuedConnection);
}

void runSelect(const QueryPage &page)
{
    if (!page.DBGrid2->leaveRow(grid::LeaveReason::Run)) {
        return;
    }
    page.Label8->clear();
    closeIfOpen(page.query2);
    const std::optional<QString> failure = ui::failureOf([&page] {
        const sqlcursor::SqlWait wait;
        page.query2->setSql(statementText(page.Memo1));
        page.query2->open();
    });
    report(selectPrefix(), failure);
    sqlcursor::setDefault();
}

void runUpdate(const QueryPage &page)
{
    if (!page.DBGrid2->leaveRow(grid::LeaveReason::Run)) {
        return;
    }
    page.Label8->clear();
    closeIfOpen(page.query2);
    const std::optional<QString> failure = ui::failureOf([&page] {
        const sqlcursor::SqlWait wait;
        page.query2->setSql(statementText(page.Memo1));
        const qint64 count = page.query2->execSql();
        page.Label8->setText(QString::number(count));
    });
    report(QStringLiteral("UPDATE/INSERT/DELETE Error: "), failure);
    sqlcursor::setDefault();
}

} // namespace datapages
