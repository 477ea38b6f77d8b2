#include "data_pages/statement_runner.h"

#include "app/sql_cursor.h"
#include "db/query.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <exception>
#include <optional>

namespace datapages {

namespace {

/// Runs one step on query2 and returns the message of whatever it threw. The message box
/// is shown by the caller, outside the catch block, because it runs an event loop.
template <typename Step> std::optional<QString> guarded(Step step)
{
    try {
        step();
    } catch (const std::exception &e) {
        // DbError is a std::exception whose what() is the user-facing text in UTF-8.
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
    return std::nullopt;
}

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
    showMessage(prefix + *failure);
}

} // namespace

void runSelect(const QueryPage &page)
{
    page.Label8->clear();
    closeIfOpen(page.query2);
    const std::optional<QString> failure = guarded([&page] {
        sqlcursor::setSqlWait();
        page.query2->setSql(statementText(page.Memo1));
        page.query2->open();
    });
    report(QStringLiteral("SELECT Error: "), failure);
    sqlcursor::setDefault();
}

void runUpdate(const QueryPage &page)
{
    page.Label8->clear();
    closeIfOpen(page.query2);
    const std::optional<QString> failure = guarded([&page] {
        sqlcursor::setSqlWait();
        page.query2->setSql(statementText(page.Memo1));
        const qint64 count = page.query2->execSql();
        page.Label8->setText(QString::number(count));
    });
    report(QStringLiteral("UPDATE/INSERT/DELETE Error: "), failure);
    sqlcursor::setDefault();
}

QString messageTitle()
{
    return QFileInfo(QCoreApplication::applicationName()).completeBaseName();
}

QString withCrLf(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != u'\r' && c != u'\n') {
            out += c;
            continue;
        }
        // CR LF and LF CR are one break each (client libraries write both); a lone CR or
        // LF is one too.
        const QChar partner = c == u'\r' ? QChar(u'\n') : QChar(u'\r');
        if (i + 1 < text.size() && text.at(i + 1) == partner) {
            ++i;
        }
        out += QStringLiteral("\r\n");
    }
    return out;
}

void showMessage(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, messageTitle(), withCrLf(text), QMessageBox::Ok,
                    QApplication::activeWindow());
    // Server messages may contain '<'; they must never be taken for markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace datapages
