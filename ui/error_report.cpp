#include "ui/error_report.h"

#include "ui/waiting_window.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <cstdlib>

namespace ui {

namespace {

void showBox(QMessageBox::Icon icon, const QString &text)
{
    QMessageBox box(icon, applicationTitle(), withCrLf(text), QMessageBox::Ok,
                    QApplication::activeWindow());
    // Server messages may contain '<'; they must never be taken for markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

QString applicationTitle()
{
    // Qt derives the name from argv[0] without the folder; the title drops the extension too.
    return QFileInfo(QCoreApplication::applicationName()).completeBaseName();
}

QString errorBoxText(const QString &message)
{
    QString sentence = message;
    if (!sentence.endsWith(u'.')) {
        sentence += u'.';
    }
    // The multi-argument arg() substitutes in one pass, so a "%1" inside the message stays.
    return QStringLiteral("%1%2Press OK to ignore and risk data corruption.%3"
                          "Press Abort to kill the program.")
        .arg(sentence, QStringLiteral("\r\n\r\n"), QStringLiteral("\r\n"));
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

QString currentExceptionMessage()
{
    try {
        throw;
    } catch (const std::exception &e) {
        // DbError is a std::exception whose what() is the user-facing text in UTF-8.
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}

bool showErrorBox(const QString &message)
{
    QMessageBox box(QMessageBox::Critical, applicationTitle(), errorBoxText(message),
                    QMessageBox::Ok | QMessageBox::Abort, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    return box.exec() == QMessageBox::Abort;
}

void reportError(const QString &message)
{
    if (WaitingWindow::instance().isWaiting()) {
        WaitingWindow::whenIdle([message] { reportError(message); });
        return;
    }
    // The cursor is left as the failed code left it: a handler whose wait guard has
    // already put it back shows the normal one, and the next action that sets it puts
    // right what a failed handler left behind.
    if (showErrorBox(message)) {
        std::_Exit(EXIT_FAILURE);
    }
}

void showMessage(const QString &text)
{
    if (WaitingWindow::instance().isWaiting()) {
        WaitingWindow::whenIdle([text] { showMessage(text); });
        return;
    }
    showBox(QMessageBox::NoIcon, text);
}

void showInformation(const QString &text)
{
    if (WaitingWindow::instance().isWaiting()) {
        WaitingWindow::whenIdle([text] { showInformation(text); });
        return;
    }
    showBox(QMessageBox::Information, text);
}

} // namespace ui
