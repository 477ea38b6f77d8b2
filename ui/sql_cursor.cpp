#include "ui/sql_cursor.h"

#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <array>

namespace {

// The image is designed on a 32 x 32 grid; the 48 and 64 pixel versions are the same drawing
// rendered at a device pixel ratio of 1.5 and 2, so all three stay 32 logical pixels wide.
constexpr int designSize = 32;
constexpr std::array<int, 3> pixelSizes{32, 48, 64};

// The hot spot sits in the neck of the hourglass, in design (logical) coordinates.
constexpr int hotX = 16;
constexpr int hotY = 10;

QPainterPath hourglassGlass()
{
    QPainterPath glass;
    glass.moveTo(9.5, 3.0);
    glass.lineTo(22.5, 3.0);
    glass.lineTo(22.5, 5.5);
    glass.lineTo(17.3, 10.5);
    glass.lineTo(22.5, 15.5);
    glass.lineTo(22.5, 18.0);
    glass.lineTo(9.5, 18.0);
    glass.lineTo(9.5, 15.5);
    glass.lineTo(14.7, 10.5);
    glass.lineTo(9.5, 5.5);
    glass.closeSubpath();
    return glass;
}

QPainterPath sand()
{
    QPainterPath path;
    // What is left in the upper bulb, the thin stream and the heap below.
    path.moveTo(11.8, 6.2);
    path.lineTo(20.2, 6.2);
    path.lineTo(16.0, 9.8);
    path.closeSubpath();
    path.addRect(QRectF(15.6, 10.0, 0.8, 6.0));
    path.moveTo(11.5, 17.2);
    path.cubicTo(12.5, 14.6, 19.5, 14.6, 20.5, 17.2);
    path.closeSubpath();
    return path;
}

// The letters are stroked paths rather than text so that the cursor looks the same whatever
// fonts the machine has.
QPainterPath letters()
{
    QPainterPath path;
    // S
    path.moveTo(10.4, 23.6);
    path.cubicTo(9.6, 22.0, 4.7, 22.0, 4.8, 24.5);
    path.cubicTo(4.9, 26.4, 10.6, 25.9, 10.7, 28.4);
    path.cubicTo(10.8, 30.9, 5.3, 31.0, 4.5, 29.3);
    // Q
    path.addEllipse(QPointF(16.2, 26.5), 3.4, 4.2);
    path.moveTo(17.2, 28.7);
    path.lineTo(20.3, 31.3);
    // L
    path.moveTo(23.0, 22.3);
    path.lineTo(23.0, 30.7);
    path.lineTo(28.2, 30.7);
    return path;
}

QPixmap drawSqlWait(int pixelSize)
{
    QImage image(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(qreal(pixelSize) / designSize);

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    const QRectF topPlate(7.5, 1.0, 17.0, 2.5);
    const QRectF bottomPlate(7.5, 17.5, 17.0, 2.5);
    const QPainterPath glass = hourglassGlass();
    // Half a pixel up, so the halo of the letters' feet stays inside the image.
    const QPainterPath text = letters().translated(0.0, -0.5);

    // A white halo first, so the black drawing stays visible on dark backgrounds.
    const QPen halo(Qt::white, 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(halo);
    p.setBrush(Qt::white);
    p.drawRect(topPlate);
    p.drawRect(bottomPlate);
    p.drawPath(glass);
    p.setBrush(Qt::NoBrush);
    p.drawPath(text);

    p.setPen(QPen(Qt::black, 1.0, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.setBrush(Qt::white);
    p.drawPath(glass);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawPath(sand());
    p.drawRect(topPlate);
    p.drawRect(bottomPlate);

    p.setPen(QPen(Qt::black, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(text);
    p.end();

    return QPixmap::fromImage(image);
}

int pixelSizeFor(qreal devicePixelRatio)
{
    if (devicePixelRatio < 1.25) {
        return pixelSizes[0];
    }
    if (devicePixelRatio < 1.75) {
        return pixelSizes[1];
    }
    return pixelSizes[2];
}

// Drawn once per size at first use. The cache is never freed: a static QPixmap would be
// destroyed after the application object, which Qt does not allow.
std::array<QCursor, pixelSizes.size()> &cursorCache()
{
    static auto *cursors = new std::array<QCursor, pixelSizes.size()>;
    return *cursors;
}

const QCursor &sqlWaitCursor()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const int size = pixelSizeFor(screen != nullptr ? screen->devicePixelRatio() : 1.0);
    std::size_t i = 0;
    while (pixelSizes[i] != size) {
        ++i;
    }
    QCursor &cursor = cursorCache()[i];
    if (cursor.shape() != Qt::BitmapCursor) {
        const QPoint hot =
            sqlcursor::hotSpotFor(QGuiApplication::platformName(), qreal(size) / designSize);
        cursor = QCursor(drawSqlWait(size), hot.x(), hot.y());
    }
    return cursor;
}

bool isOurs(const QCursor &cursor)
{
    if (cursor.shape() != Qt::BitmapCursor) {
        return false;
    }
    const qint64 key = cursor.pixmap().cacheKey();
    for (const QCursor &drawn : cursorCache()) {
        if (drawn.shape() == Qt::BitmapCursor && drawn.pixmap().cacheKey() == key) {
            return true;
        }
    }
    return false;
}

} // namespace

namespace sqlcursor {

void setSqlWait()
{
    // Changing the top of the stack instead of pushing keeps at most one override, however
    // often a handler sets the cursor before it resets it.
    if (QGuiApplication::overrideCursor() != nullptr) {
        QGuiApplication::changeOverrideCursor(sqlWaitCursor());
    } else {
        QGuiApplication::setOverrideCursor(sqlWaitCursor());
    }
}

void setDefault()
{
    // Anything another part of Qt pushed goes too: the default means no override at all.
    while (QGuiApplication::overrideCursor() != nullptr) {
        QGuiApplication::restoreOverrideCursor();
    }
}

QPoint hotSpotFor(const QString &platform, qreal ratio)
{
    if (platform == QLatin1String("xcb")) {
        const qreal scale = qreal(pixelSizeFor(ratio)) / designSize;
        return {qRound(hotX * scale), qRound(hotY * scale)};
    }
    return {hotX, hotY};
}

QImage imageFor(qreal ratio)
{
    return drawSqlWait(pixelSizeFor(ratio)).toImage();
}

bool isSqlWait()
{
    const QCursor *cursor = QGuiApplication::overrideCursor();
    return cursor != nullptr && isOurs(*cursor);
}

} // namespace sqlcursor
