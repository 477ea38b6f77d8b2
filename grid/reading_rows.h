#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <functional>

namespace grid {

/// While rows are read in slices inside the event loop, the window paints and the row
/// count shows, but nothing the user clicks or types may start another statement in the
/// middle. This holds every key, click and wheel turn of the application for as long as
/// it lives; Escape calls `onEscape` instead (once). A modal box that opens meanwhile gets
/// its keys and clicks.
class InputHold : public QObject
{
public:
    explicit InputHold(std::function<void()> onEscape);
    ~InputHold() override;
    InputHold(const InputHold &) = delete;
    InputHold &operator=(const InputHold &) = delete;

    bool escaped() const { return escaped_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void()> onEscape_;
    bool escaped_ = false;
};

/// A note in the bottom left corner of a widget, above its contents: how many rows a long
/// read has brought so far, or that a result is partial.
class RowsNote : public QLabel
{
public:
    explicit RowsNote(QWidget *over);

    /// Shows text over `over` and paints it now. With `orWindow`, over its window instead
    /// when `over` is hidden (its page is not the one shown): news of a read the user
    /// waits for. Without, it stays with `over` and shows when `over` does.
    void showText(const QString &text, bool orWindow = true);

private:
    QPointer<QWidget> over_;
};

/// "1,234,567" in the user's locale.
QString rowCountText(qsizetype rows);

} // namespace grid
