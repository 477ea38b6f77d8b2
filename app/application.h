#pragma once

#include <QApplication>

/// The application object. Its notify() is the last line of defence: whatever exception
/// an event handler or slot lets through ends that handler and is shown in the default
/// error box, with the choice to carry on or to end the program.
class Application : public QApplication
{
public:
    Application(int &argc, char **argv);

    /// Delivers the event like QApplication does; an exception that escapes the receiver is
    /// caught here and shown. Abort ends the process at once, so no close handler runs.
    bool notify(QObject *receiver, QEvent *event) override;
};
