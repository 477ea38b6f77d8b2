// tst_waits' child on a virtual X server: the SQL-wait cursor over a window, then the
// cursor as the X server holds it (XFixes), printed as "width xhot yhot alpha-at-hot".
// Apart from tst_waits.cpp because Xlib's macros clash with Qt's names.

#include "ui/sql_cursor.h"

#include <QCursor>
#include <QTest>
#include <QTextStream>
#include <QWidget>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

int runX11CursorChild()
{
    QWidget window;
    window.resize(200, 200);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        return 2;
    }
    QCursor::setPos(window.mapToGlobal(QPoint(100, 100)));
    sqlcursor::setSqlWait();
    QTest::qWait(300);
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return 3;
    }
    XFixesCursorImage *image = XFixesGetCursorImage(display);
    if (image == nullptr) {
        XCloseDisplay(display);
        return 4;
    }
    const unsigned long pixel = image->pixels[image->yhot * image->width + image->xhot];
    QTextStream(stdout) << image->width << ' ' << image->xhot << ' ' << image->yhot << ' '
                        << ((pixel >> 24) & 0xff) << '\n';
    XFree(image);
    XCloseDisplay(display);
    return 0;
}
