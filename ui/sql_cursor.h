#pragma once

#include <QImage>
#include <QPoint>
#include <QString>

// The application-wide SQL-wait cursor shown while a database call runs. It is set and
// reset, never stacked: at most one override cursor is ever on Qt's stack, so one reset
// always brings back each control's own cursor.
namespace sqlcursor {

void setSqlWait();

/// The cursor's hot spot as the platform plug-in named wants it for an image drawn at
/// ratio: X11 ("xcb") reads it in the image's own pixels, the others in logical pixels
/// that they scale with the image.
QPoint hotSpotFor(const QString &platform, qreal ratio);

/// The cursor's image for a device pixel ratio (32, 48 or 64 pixels wide).
QImage imageFor(qreal ratio);

void setDefault();
bool isSqlWait();

/// The SQL-wait cursor for as long as it lives; the default cursor when it goes, on the
/// way out of an exception too, so the cursor is back before anything is shown.
class SqlWait
{
public:
    SqlWait() { setSqlWait(); }
    ~SqlWait() { setDefault(); }
    SqlWait(const SqlWait &) = delete;
    SqlWait &operator=(const SqlWait &) = delete;
};

} // namespace sqlcursor
