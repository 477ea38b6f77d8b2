#include "grid/reading_rows.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLocale>

namespace grid {

InputHold::InputHold(std::function<void()> onEscape) : onEscape_(std::move(onEscape))
{
    qApp->installEventFilter(this);
}

InputHold::~InputHold()
{
    qApp->removeEventFilter(this);
}

bool InputHold::eventFilter(QObject *watched, QEvent *event)
{
    Q_UNUSED(watched);
    // A box that opened meanwhile (an error from a slot that ran between slices) blocks
    // the window by itself, and must be answerable.
    if (QApplication::activeModalWidget() != nullptr) {
        return false;
    }
    switch (event->type()) {
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape && !escaped_) {
            escaped_ = true;
            if (onEscape_) {
                onEscape_();
            }
        }
        return true;
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
        return true;
    default:
        return false;
    }
}

RowsNote::RowsNote(QWidget *over) : QLabel(over), over_(over)
{
    setAutoFillBackground(true);
    setFrameShape(QFrame::StyledPanel);
    setMargin(4);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void RowsNote::showText(const QString &text, bool orWindow)
{
    QWidget *host = over_;
    if (orWindow && host != nullptr && !host->isVisible()) {
        host = host->window();
    }
    if (host != nullptr && parentWidget() != host) {
        setParent(host);
    }
    setText(text);
    adjustSize();
    if (host != nullptr) {
        const int margin = 6;
        move(margin, qMax(0, host->height() - height() - margin));
    }
    raise();
    show();
    if (isVisible()) {
        repaint();
    }
}

QString rowCountText(qsizetype rows)
{
    return QLocale().toString(qint64(rows));
}

} // namespace grid
