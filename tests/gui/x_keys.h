#pragma once

#include <QString>

/// Key presses that go through a real X server (its XTEST extension), as a user's keyboard
/// does: the focus moves, default buttons take Enter and arrow keys travel as on a desktop,
/// which Qt's offscreen platform does not show. Kept apart from the suites, since Xlib's
/// macros clash with Qt's names.
namespace xkeys {

enum class Key { Tab, BackTab, Up, Down, Left, Right, Return, Escape };

/// Connects to $DISPLAY; false when there is none or it has no XTEST.
bool open();
void close();

/// Presses and releases the key.
void press(Key key);

/// Types the text key by key: ASCII letters, digits and . _ - : / ; = are known.
void type(const QString &text);

} // namespace xkeys
