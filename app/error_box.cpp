#include "app/error_box.h"

#include <QFileInfo>
#include <QMessageBox>
#include <cstdlib>
#include <exception>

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

bool showErrorBox(const QString &message)
{
    QMessageBox box(QMessageBox::Critical, applicationTitle(), errorBoxText(message),
                    QMessageBox::Ok | QMessageBox::Abort, QApplication::activeWindow());
    // Server messages may contain '<'; they must never be taken for markup.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    return box.exec() == QMessageBox::Abort;
}

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {}

bool Application::notify(QObject *receiver, QEvent *event)
{
    QString message;
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        // DbError is a std::exception whose what() is the user-facing text in UTF-8.
        message = QString::fromUtf8(e.what());
    } catch (...) {
        message = QStringLiteral("Unknown exception");
    }
    // The box runs its own event loop, so it is shown outside the catch block. The cursor is
    // left as the failed handler left it: the next action that sets it puts it right.
    if (showErrorBox(message)) {
        // At once: no close handler may run and save anything from a state gone wrong.
        std::_Exit(EXIT_FAILURE);
    }
    return false;
}
