#include "data_pages/statement_runner.h"

#include "db/db_error.h"
#include "db/query.h"
#include "db/sql_text.h"
#include "grid/db_grid.h"
#include "ui/error_report.h"
#include "ui/sql_cursor.h"

#include <QColor>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTextBlock>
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

/// What a run sends: the editor's selection when there is one, else all its lines, as
/// the user typed them, and the editor's line (from 1) the text starts on. toPlainText()
/// would also turn every no-break space into a plain one, inside string literals too.
struct SentText
{
    QString text;
    int firstLine = 1;
};

SentText statementText(const QPlainTextEdit *memo)
{
    const QTextCursor cursor = memo->textCursor();
    SentText sent;
    if (cursor.hasSelection()) {
        sent.text = cursor.selectedText();
        sent.firstLine = memo->document()->findBlock(cursor.selectionStart()).blockNumber() + 1;
    } else {
        sent.text = memo->document()->toRawText();
    }
    for (QChar &c : sent.text) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator) {
            c = u'\n';
        }
    }
    return sent;
}

/// A failed run: the text the box shows, the server's messages behind it, and the
/// editor's line the first batch sent in that run started on.
struct Failure
{
    QString message;
    QList<db::ServerMessage> messages;
    int firstLine = 1;
};

/// The text's batches, cut at its GO lines, each as often as its GO asks: every one but
/// the last run through to its end, in order, a failure ending the run there; the last
/// one handed to `last`. A text without GO lines is sent as it is. `line` follows the
/// editor's line that the batch being sent starts on.
template <typename Last>
void runBatches(db::Query *query, const SentText &sent, int &line, Last last)
{
    struct Send
    {
        QString text;
        int line;
    };
    QList<Send> sends;
    for (const db::tsql::Batch &batch : db::tsql::splitBatches(sent.text)) {
        for (int i = 0; i < batch.repeat; ++i) {
            sends.append({batch.text, sent.firstLine + batch.firstLine - 1});
        }
    }
    if (sends.isEmpty()) {
        // Blank, or GO lines alone: the query reports an empty text as it does.
        sends.append({QString(), sent.firstLine});
    }
    for (qsizetype i = 0; i + 1 < sends.size(); ++i) {
        line = sends[i].line;
        query->setSql(sends[i].text);
        query->execSql();
    }
    line = sends.last().line;
    query->setSql(sends.last().text);
    last();
}

template <typename Step> std::optional<Failure> failureOf(int &line, Step &&step)
{
    try {
        step();
    } catch (const db::DbError &e) {
        return Failure{e.message(), e.serverMessages(), line};
    } catch (...) {
        return Failure{ui::currentExceptionMessage(), {}, line};
    }
    return std::nullopt;
}

/// The server's messages as SQL Server's tools print them, each line counted from the
/// start of the batch sent.
QString messageDetails(const QList<db::ServerMessage> &messages)
{
    QStringList lines;
    for (const db::ServerMessage &m : messages) {
        QString head =
            QStringLiteral("Msg %1, Level %2, State %3").arg(m.number).arg(m.severity).arg(m.state);
        if (!m.procedure.isEmpty()) {
            head += QStringLiteral(", Procedure %1").arg(m.procedure);
        }
        if (m.line > 0) {
            head += QStringLiteral(", Line %1").arg(m.line);
        }
        if (!m.sqlState.isEmpty()) {
            head += QStringLiteral(", SQLSTATE %1").arg(m.sqlState);
        }
        lines << head << m.text;
    }
    return lines.join(QLatin1Char('\n'));
}

/// The first error's line in the editor, marked until the text changes or the next run;
/// 0 when the server named none (or it lies in a procedure).
int markErrorLine(QPlainTextEdit *memo, const Failure &failure)
{
    int line = 0;
    for (const db::ServerMessage &m : failure.messages) {
        if (m.severity > 10 && m.line > 0 && m.procedure.isEmpty()) {
            line = failure.firstLine + m.line - 1;
            break;
        }
    }
    const QTextBlock block = memo->document()->findBlockByNumber(line - 1);
    if (line == 0 || !block.isValid()) {
        return 0;
    }
    QTextEdit::ExtraSelection mark;
    mark.cursor = QTextCursor(block);
    mark.format.setBackground(QColor(255, 214, 214));
    mark.format.setProperty(QTextFormat::FullWidthSelection, true);
    memo->setExtraSelections({mark});
    QObject::connect(
        memo->document(), &QTextDocument::contentsChanged, memo,
        [memo] { memo->setExtraSelections({}); }, Qt::SingleShotConnection);
    return line;
}

void report(QPlainTextEdit *memo, const QString &prefix, const std::optional<Failure> &failure)
{
    if (!failure) {
        return;
    }
    // The default cursor before the user sees anything.
    sqlcursor::setDefault();
    markErrorLine(memo, *failure);
    ui::showMessage(prefix + failure->message, messageDetails(failure->messages));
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
    page.Memo1->setExtraSelections({});
    closeIfOpen(page.query2);
    int line = 1;
    const std::optional<Failure> failure = failureOf(line, [&page, &line] {
        const sqlcursor::SqlWait wait;
        runBatches(page.query2, statementText(page.Memo1), line, [&page] { page.query2->open(); });
    });
    report(page.Memo1, selectPrefix(), failure);
    sqlcursor::setDefault();
}

void runUpdate(const QueryPage &page)
{
    if (!page.DBGrid2->leaveRow(grid::LeaveReason::Run)) {
        return;
    }
    page.Label8->clear();
    page.Memo1->setExtraSelections({});
    closeIfOpen(page.query2);
    int line = 1;
    const std::optional<Failure> failure = failureOf(line, [&page, &line] {
        const sqlcursor::SqlWait wait;
        runBatches(page.query2, statementText(page.Memo1), line, [&page] {
            const qint64 count = page.query2->execSql();
            page.Label8->setText(QString::number(count));
        });
    });
    report(page.Memo1, QStringLiteral("UPDATE/INSERT/DELETE Error: "), failure);
    sqlcursor::setDefault();
}

} // namespace datapages
