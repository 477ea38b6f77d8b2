#include "ui/error_report.h"

#include "ui/waiting_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <algorithm>
#include <cstdlib>

namespace ui {

namespace {

// A push button hands an arrow key to the next or previous control, as Tab does: on the
// error box, Down from the default OK put the focus on Abort, and the next Enter ended the
// program. On the program's boxes arrows move nothing; Tab and Shift+Tab still do.
class ArrowsStay : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            switch (static_cast<QKeyEvent *>(event)->key()) {
            case Qt::Key_Up:
            case Qt::Key_Down:
            case Qt::Key_Left:
            case Qt::Key_Right:
                return true;
            default:
                break;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

void keepArrowsOffButtons(QMessageBox &box)
{
    auto *filter = new ArrowsStay(&box);
    // Every button of the box, "Show Details..." too, which buttons() does not list.
    for (QAbstractButton *button : box.findChildren<QAbstractButton *>()) {
        button->installEventFilter(filter);
    }
}

// Shows the text whole when it fits a screen, else its first lines and how many more there
// were, with the whole of it (itself bounded) behind "Show Details...". A reply of ten
// thousand errors made a box taller than any screen, its buttons out of reach.
void setBoundedText(QMessageBox &box, const QString &text, const QString &tail = {},
                    const QString &details = {})
{
    const BoxText bounded = boundedBoxText(text);
    box.setText(bounded.shown + tail);
    QString detailed = details;
    if (!bounded.details.isEmpty()) {
        detailed += (detailed.isEmpty() ? QString() : QStringLiteral("\r\n\r\n")) + bounded.details;
    }
    if (!detailed.isEmpty()) {
        box.setDetailedText(detailed);
    }
}

void showBox(QMessageBox::Icon icon, const QString &text, const QString &details = {})
{
    QMessageBox box(icon, applicationTitle(), QString(), QMessageBox::Ok,
                    QApplication::activeWindow());
    // Server messages may contain '<'; they must never be taken for markup.
    box.setTextFormat(Qt::PlainText);
    setBoundedText(box, withCrLf(text), {}, withCrLf(details.left(boxDetailsChars)));
    keepArrowsOffButtons(box);
    box.exec();
}

// Abort ends the program without saving anything: asked once more, No the default, so that
// a key pressed without looking costs nothing.
bool confirmAbort()
{
    QMessageBox box(QMessageBox::Warning, applicationTitle(), abortQuestion(),
                    QMessageBox::Yes | QMessageBox::No, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    keepArrowsOffButtons(box);
    return box.exec() == QMessageBox::Yes;
}

} // namespace

namespace {
UnsavedWork &unsavedWork()
{
    static UnsavedWork describe;
    return describe;
}
} // namespace

void setUnsavedWork(UnsavedWork describe)
{
    unsavedWork() = std::move(describe);
}

QString abortQuestion()
{
    QStringList lost;
    if (unsavedWork()) {
        lost = unsavedWork()();
    }
    lost << QStringLiteral("the login fields, which are not written to the settings file");
    return QStringLiteral("End the program now?\r\n\r\nIt ends at once, and this is lost:\r\n- ") +
           lost.join(QStringLiteral("\r\n- "));
}

BoxText boundedBoxText(const QString &text)
{
    BoxText out;
    // Lines as the box lays them out: a long line wraps, so its characters count as well.
    qsizetype lines = 0;
    qsizetype cut = -1;
    for (qsizetype at = 0; at < text.size();) {
        qsizetype end = text.indexOf(u'\n', at);
        end = end < 0 ? text.size() : end + 1;
        lines += 1 + (end - at) / boxLineChars;
        if (lines > boxShownLines || end > boxShownChars) {
            cut = at;
            break;
        }
        at = end;
    }
    if (cut < 0) {
        out.shown = text;
        return out;
    }
    if (cut == 0) {
        // A first line too long for the box by itself: its start.
        cut = std::min(text.size(), boxShownChars);
    }
    const qsizetype more = text.mid(cut).count(u'\n') + 1;
    out.shown = text.left(cut);
    while (!out.shown.isEmpty() && out.shown.back().isSpace()) {
        out.shown.chop(1);
    }
    out.shown +=
        QStringLiteral("\r\n\u2026 and %1 more line(s), all of them under Show Details.").arg(more);
    out.details = text.size() > boxDetailsChars
                      ? text.left(boxDetailsChars) +
                            QStringLiteral("\r\n\u2026 and %1 more characters, not shown.")
                                .arg(text.size() - boxDetailsChars)
                      : text;
    return out;
}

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
    QMessageBox box(QMessageBox::Critical, applicationTitle(), QString(),
                    QMessageBox::Ok | QMessageBox::Abort, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    // The box's own sentences follow the message, however little of it is shown.
    const QString full = errorBoxText(message);
    const QString own = errorBoxText(QString()).mid(1);
    setBoundedText(box, full.chopped(own.size()), own);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    keepArrowsOffButtons(box);
    return box.exec() == QMessageBox::Abort && confirmAbort();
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

void showMessage(const QString &text, const QString &details)
{
    if (WaitingWindow::instance().isWaiting()) {
        WaitingWindow::whenIdle([text, details] { showMessage(text, details); });
        return;
    }
    showBox(QMessageBox::NoIcon, text, details);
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
