/*
 * Sends fake key presses through the X server's XTEST extension for GUI tests. open connects once
 * and keeps the connection in a file-wide pointer. press and type map keys and characters to
 * keysyms, and send fakes each press and release. open must have succeeded before press or type,
 * because send passes the pointer to Xlib as it is. close drops the connection, and a later open
 * connects again.
 */
#include "x_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace xkeys {

namespace {

// The one connection shared by all functions here; null means not open, which open and close both
// test.
Display *display = nullptr;

// Shift goes down before the key and up after it, so the server sees a shifted press, such as '_'
// as Shift with minus. XFlush pushes out the buffered requests at once, so the events arrive
// before the test looks at the window.
void send(KeySym sym, bool shift)
{
    const KeyCode code = XKeysymToKeycode(display, sym);
    const KeyCode shiftCode = XKeysymToKeycode(display, XK_Shift_L);
    if (shift) {
        XTestFakeKeyEvent(display, shiftCode, True, CurrentTime);
    }
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shift) {
        XTestFakeKeyEvent(display, shiftCode, False, CurrentTime);
    }
    XFlush(display);
}

} // namespace

bool open()
{
    // A second open reuses the live connection rather than opening another.
    if (display != nullptr) {
        return true;
    }
    display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    // Without XTEST no event can be faked, so the connection is closed again; close resets the
    // pointer, leaving open free to be tried later.
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        close();
        return false;
    }
    return true;
}

void close()
{
    if (display != nullptr) {
        XCloseDisplay(display);
        display = nullptr;
    }
}

void press(Key key)
{
    struct Press
    {
        Key key;
        KeySym sym;
        bool shift;
    };
    // BackTab is Tab with Shift held, which desktops read as moving the focus backwards; a key
    // missing here would send nothing.
    static constexpr Press presses[] = {
        {Key::Tab, XK_Tab, false},       {Key::BackTab, XK_Tab, true},
        {Key::Up, XK_Up, false},         {Key::Down, XK_Down, false},
        {Key::Left, XK_Left, false},     {Key::Right, XK_Right, false},
        {Key::Return, XK_Return, false}, {Key::Escape, XK_Escape, false}};
    for (const Press &p : presses) {
        if (p.key == key) {
            send(p.sym, p.shift);
            return;
        }
    }
}

void type(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= u'a' && u <= u'z') {
            // Keysyms a to z are consecutive, so 'd' is XK_a + 3; a capital uses the same
            // lowercase keysym with Shift, so 'D' is XK_a + 3 shifted.
            send(XK_a + (u - u'a'), false);
        } else if (u >= u'A' && u <= u'Z') {
            send(XK_a + (u - u'A'), true);
        } else if (u >= u'0' && u <= u'9') {
            // Digit keysyms are consecutive too: '7' is XK_0 + 7.
            send(XK_0 + (u - u'0'), false);
        } else {
            // Punctuation on a US keyboard, as the virtual server's map has it.
            static constexpr struct
            {
                char16_t c;
                KeySym sym;
                bool shift;
            } marks[] = {{u'.', XK_period, false},    {u'-', XK_minus, false},
                         {u'_', XK_minus, true},      {u':', XK_semicolon, true},
                         {u';', XK_semicolon, false}, {u'=', XK_equal, false},
                         {u'/', XK_slash, false}};
            // The first matching mark is sent; any other character, a space for one, sends
            // nothing.
            for (const auto &mark : marks) {
                if (mark.c == u) {
                    send(mark.sym, mark.shift);
                    break;
                }
            }
        }
    }
}

} // namespace xkeys
