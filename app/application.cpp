#include "app/application.h"

#include "ui/error_report.h"

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {}

bool Application::notify(QObject *receiver, QEvent *event)
{
    QString message;
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        message = ui::currentExceptionMessage();
    }
    // The box runs its own event loop, so it is shown outside the catch block.
    ui::reportError(message);
    return false;
}
