#pragma once

#include <QLabel>
#include <QPointer>

namespace grid {

/// A note in the bottom left corner of a widget, above its contents: how many rows a long
/// read has brought so far, or that a result is partial.
class RowsNote : public QLabel
{
public:
    explicit RowsNote(QWidget *over);

    /// When the note's new text reaches the screen.
    enum class Paint {
        Now,        // at once: the caller holds the event loop up
        WithWindow, // with the window's next paint, the grid's new rows and scroll bar too
    };

    /// Shows text over `over`. With `orWindow`, over its window instead when `over` is
    /// hidden (its page is not the one shown): news of a read the user waits for. Without,
    /// it stays with `over` and shows when `over` does.
    void showText(const QString &text, bool orWindow = true, Paint paint = Paint::Now);

private:
    QPointer<QWidget> over_;
};

/// "1,234,567" in the user's locale.
QString rowCountText(qsizetype rows);

} // namespace grid
