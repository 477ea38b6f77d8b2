#pragma once

#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <optional>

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

/// What a box shows of a text that may be as long as a server's reply: all of it when it
/// fits (details empty), else its first lines and a line that says how many more there
/// were, and in details the whole text up to a bound.
struct BoxText
{
    QString shown;
    QString details;
};
inline constexpr qsizetype boxShownLines = 20;
inline constexpr qsizetype boxLineChars = 120;
inline constexpr qsizetype boxShownChars = 2400;
inline constexpr qsizetype boxDetailsChars = 256 * 1024;
BoxText boundedBoxText(const QString &text);

/// What ending the program now would lose, in words ("the changes not saved in row 3 of
/// the "Tables" grid"); empty when nothing is pending. The window registers it.
using UnsavedWork = std::function<QStringList()>;
void setUnsavedWork(UnsavedWork describe);

/// The question Abort asks before it ends the program, naming what would be lost.
QString abortQuestion();

/// Shows the modal default error box and returns true when the user chose Abort and then
/// confirmed it (No is the confirmation's default). OK, Escape, closing the box and No all
/// mean "carry on". Arrow keys move the focus on none of the boxes.
bool showErrorBox(const QString &message);

/// The default error box, as an exception that reached the event loop would show it:
/// Abort ends the program at once, so no close handler saves anything from a state gone
/// wrong.
void reportError(const QString &message);

/// The modal box a failed statement run is reported in: the application title, the text
/// with CR LF line breaks, no icon, one OK button. details, when given, go into the box's
/// detail area ("Show Details..."), before the whole text where that is too long to show.
void showMessage(const QString &text, const QString &details = QString());

/// A plain information box for a refusal that harms nothing (rows that cannot be edited).
void showInformation(const QString &text);

/// Runs step and returns the message of whatever it threw, nothing when it did not. For
/// code that Qt calls, where no exception may leave, and that shows the failure itself
/// once the catch block is left (a box runs an event loop of its own).
template <typename Step> std::optional<QString> failureOf(Step &&step)
{
    try {
        step();
    } catch (...) {
        return currentExceptionMessage();
    }
    return std::nullopt;
}

} // namespace ui
