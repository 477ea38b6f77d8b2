/*
 * Pins a label to the bottom-left corner of a widget, or of its window when that widget is hidden,
 * and formats row counts in the user's locale.
 */
#include "grid/reading_rows.h"

#include <QLocale>

namespace grid {

RowsNote::RowsNote(QWidget *over) : QLabel(over), over_(over)
{
    setAutoFillBackground(true);
    setFrameShape(QFrame::StyledPanel);
    setMargin(4);
    // Clicks pass through the note to the grid beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void RowsNote::showText(const QString &text, bool orWindow, Paint paint)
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
        // qMax keeps the note at the top edge when the host is shorter than the note plus its
        // margin.
        move(margin, qMax(0, host->height() - height() - margin));
    }
    raise();
    show();
    if (paint == Paint::Now && isVisible()) {
        repaint();
    }
}

QString rowCountText(qsizetype rows)
{
    return QLocale().toString(qint64(rows));
}

} // namespace grid
