#include "ui/wait_policy.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>

namespace ui {

namespace {

// Paint, expose and layout, posted or from the window system; never timers nor socket
// notifiers.
constexpr QEventLoop::ProcessEventsFlags waitFlags =
    QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers;

bool pumping = false;

void process(QEventLoop::ProcessEventsFlags flags)
{
    if (pumping || QCoreApplication::instance() == nullptr) {
        return;
    }
    pumping = true;
    QCoreApplication::processEvents(flags);
    pumping = false;
}

} // namespace

namespace waitPolicy {

void pump()
{
    process(waitFlags);
}

void paint()
{
    process(waitFlags | QEventLoop::ExcludeUserInputEvents);
}

bool isUserInput(const QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

bool isCancelKey(const QEvent *event)
{
    if (event->type() != QEvent::KeyPress) {
        return false;
    }
    const auto *key = static_cast<const QKeyEvent *>(event);
    return key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier;
}

} // namespace waitPolicy

InputHold::InputHold(std::function<void()> onEscape, Close close)
    : onEscape_(std::move(onEscape)), close_(close)
{
    if (QCoreApplication *app = QCoreApplication::instance()) {
        app->installEventFilter(this);
    }
    setOn(true);
}

InputHold::~InputHold()
{
    if (QCoreApplication *app = QCoreApplication::instance()) {
        app->removeEventFilter(this);
    }
}

void InputHold::setOn(bool on)
{
    if (on && !on_) {
        modalBefore_ = QApplication::activeModalWidget();
    }
    on_ = on;
}

bool InputHold::eventFilter(QObject *watched, QEvent *event)
{
    if (!on_) {
        return QObject::eventFilter(watched, event);
    }
    const bool closing = event->type() == QEvent::Close && close_ == Close::Held;
    if (!closing && !waitPolicy::isUserInput(event)) {
        return QObject::eventFilter(watched, event);
    }
    // A box that opened meanwhile (an error shown between slices of a read) blocks the
    // window by itself, and must be answerable.
    QWidget *modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal != modalBefore_) {
        return QObject::eventFilter(watched, event);
    }
    if (waitPolicy::isCancelKey(event) && onEscape_) {
        onEscape_();
    }
    if (closing) {
        // Closing the window would save and tear down in the middle of the wait.
        event->ignore();
    }
    return true;
}

} // namespace ui
