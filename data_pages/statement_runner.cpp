#include "data_pages/statement_runner.h"

#include "db/query.h"
#include "db/sql_text.h"
#include "grid/db_grid.h"
#include "ui/error_report.h"
#include "ui/sql_cursor.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTextCursor>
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

/// The editor's selection when there is one, else all its lines, as the user typed them.
/// toPlainText() would also turn every no-break space into a plain one, inside string
/// literals too.
QString statementText(const QPlainTextEdit *memo)
{
    const QTextCursor cursor = memo->textCursor();
    QString text = cursor.hasSelection() ? cursor.selectedText() : memo->document()->toRawText();
    for (QChar &c : text) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator) {
            c = u'\n';
        }
    }
    return text;
}

/// The text's batches, cut at its GO lines, each as often as its GO asks: every one but
/// the last run through to its end, in order, a failure ending the run there; the last
/// one handed to `last`. A text without GO lines is sent as it is.
template <typename Last> void runBatches(db::Query *query, const QString &text, Last last)
{
    const QList<db::tsql::Batch> batches = db::tsql::splitBatches(text);
    QStringList sends;
    for (const db::tsql::Batch &batch : batches) {
        for (int i = 0; i < batch.repeat; ++i) {
            sends << batch.text;
        }
    }
    if (sends.isEmpty()) {
        // Blank, or GO lines alone: the query reports an empty text as it does.
        sends << QString();
    }
    for (qsizetype i = 0; i + 1 < sends.size(); ++i) {
        query->setSql(sends[i]);
        query->execSql();
    }
    query->setSql(sends.last());
    last();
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
        runBatches(page.query2, statementText(page.Memo1), [&page] { page.query2->open(); });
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
        runBatches(page.query2, statementText(page.Memo1), [&page] {
            const qint64 count = page.query2->execSql();
            page.Label8->setText(QString::number(count));
        });
    });
    report(QStringLiteral("UPDATE/INSERT/DELETE Error: "), failure);
    sqlcursor::setDefault();
}

} // namespace datapages
