#pragma once

#include <QApplication>
#include <QString>

// The last line of defence: whatever exception an event handler or slot lets through ends
// that handler and is shown here, with the choice to carry on or to end the program.

/// The application title: the executable's file name without folder and extension.
QString applicationTitle();

/// The error box text for an exception message; a full stop is added when it lacks one.
QString errorBoxText(const QString &message);

/// Shows the modal error box and returns true when the user chose Abort. OK, Escape and
/// closing the box all mean "carry on".
bool showErrorBox(const QString &message);

class Application : public QApplication
{
public:
    Application(int &argc, char **argv);

    /// Delivers the event like QApplication does; an exception that escapes the receiver is
    /// caught here and shown. Abort ends the process at once, so no close handler runs.
    bool notify(QObject *receiver, QEvent *event) override;
};
