#include "x_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace xkeys {

namespace {

Display *display = nullptr;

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
    switch (key) {
    case Key::Tab:
        send(XK_Tab, false);
        break;
    case Key::BackTab:
        send(XK_Tab, true);
        break;
    case Key::Up:
        send(XK_Up, false);
        break;
    case Key::Down:
        send(XK_Down, false);
        break;
    case Key::Left:
        send(XK_Left, false);
        break;
    case Key::Right:
        send(XK_Right, false);
        break;
    case Key::Return:
        send(XK_Return, false);
        break;
    case Key::Escape:
        send(XK_Escape, false);
        break;
    }
}

void type(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= u'a' && u <= u'z') {
            send(XK_a + (u - u'a'), false);
        } else if (u >= u'A' && u <= u'Z') {
            send(XK_a + (u - u'A'), true);
        } else if (u >= u'0' && u <= u'9') {
            send(XK_0 + (u - u'0'), false);
        } else {
            switch (u) {
            case u'.':
                send(XK_period, false);
                break;
            case u'-':
                send(XK_minus, false);
                break;
            case u'_':
                send(XK_minus, true);
                break;
            case u':':
                send(XK_semicolon, true);
                break;
            case u';':
                send(XK_semicolon, false);
                break;
            case u'=':
                send(XK_equal, false);
                break;
            case u'/':
                send(XK_slash, false);
                break;
            default:
                break;
            }
        }
    }
}

} // namespace xkeys
