#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

class QEvent;
class QWidget;

/// What the window does while the program waits for the database, wherever it waits:
/// inside a blocking call of the client library (WaitingWindow), or between the slices of
/// a read that runs inside the event loop (the grid). One rule for both: the window paints
/// and hears Escape; no timer, socket notifier or user input is acted on, so no handler of
/// the program can start database work in the middle of another.
namespace ui {

namespace waitPolicy {

/// Paints what needs it and reads the window system's events, whose keys and clicks an
/// InputHold drops: no timers (handlers of the program and of Qt's widgets run from them)
/// and no socket notifiers. Does nothing when called from inside itself.
void pump();

/// Paints what needs it now; the user's input stays queued for whoever waits next.
void paint();

/// The user's input: held (dropped) while the window waits.
bool isUserInput(const QEvent *event);

/// Escape without a modifier: the user asks to stop what the window waits for.
bool isCancelKey(const QEvent *event);

} // namespace waitPolicy

/// Holds the user's input for the application while it is on: keys, clicks, wheel turns
/// and the like are dropped, and Escape calls onEscape instead (at every press). A modal
/// box that opened after the hold began gets its input: it must be answerable.
class InputHold : public QObject
{
public:
    /// What becomes of a request to close the window while the hold is on.
    enum class Close { Passes, Held };

    /// On from the start.
    explicit InputHold(std::function<void()> onEscape, Close close = Close::Held);
    ~InputHold() override;
    InputHold(const InputHold &) = delete;
    InputHold &operator=(const InputHold &) = delete;

    /// Turns the hold on or off; off, every event passes.
    void setOn(bool on);
    bool isOn() const { return on_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void()> onEscape_;
    Close close_;
    bool on_ = false;
    // The modal box that was open when the hold began: its input is held like the rest.
    QPointer<QWidget> modalBefore_;
};

} // namespace ui
