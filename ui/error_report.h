#pragma once

#include <QString>
#include <exception>

/// The one way errors reach the user. Every box the program shows for a failure is made
/// here: the application's default error box (the last word on whatever a handler let
/// through, and what code that Qt calls reports its failures with), the statement
/// runner's plain message box, and the information box for a harmless refusal.
namespace ui {

/// The application title: the executable's file name without folder and extension.
QString applicationTitle();

/// The error box text for an exception message; a full stop is added when it lacks one.
QString errorBoxText(const QString &message);

/// The text with every line break made CR LF: lone LF, lone CR and LF CR alike.
QString withCrLf(const QString &text);

/// The text of the exception in flight; call it inside a catch block.
QString currentExceptionMessage();

/// Shows the modal default error box and returns true when the user chose Abort. OK,
/// Escape and closing the box all mean "carry on".
bool showErrorBox(const QString &message);

/// The default error box, as an exception that reached the event loop would show it:
/// Abort ends the program at once, so no close handler saves anything from a state gone
/// wrong.
void reportError(const QString &message);

/// The modal box a failed statement run is reported in: the application title, the text
/// with CR LF line breaks, no icon, one OK button.
void showMessage(const QString &text);

/// A plain information box for a refusal that harms nothing (rows that cannot be edited).
void showInformation(const QString &text);

/// Runs step where Qt called us (a slot, a model, delegate or view override), where no
/// exception may leave. A failure is reported with reportError() after the catch block
/// is left, since the box runs an event loop of its own. Returns false when step threw.
template <typename Step> bool guarded(Step &&step)
{
    QString failure;
    try {
        step();
        return true;
    } catch (...) {
        failure = currentExceptionMessage();
    }
    reportError(failure);
    return false;
}

} // namespace ui
