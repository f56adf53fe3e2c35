/*
 * Paints the dialogs' three images at run time with QPainter and returns them as pixmaps. The
 * maker's icon is a shield with a key on a 48-pixel grid; the check mark and the cross are
 * 16-pixel strokes. Each image starts transparent and premultiplied, so only the strokes show.
 */
#include "dialogs/DialogImages.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace VEXLOR {

namespace {

QImage blank(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

}  // namespace

QPixmap makerIcon()
{
    QImage image = blank(48);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // A shield in the maker's blue with a key's outline on it.
    QPainterPath shield;
    // Shield outline: top point at (24, 2), shoulders at y 9, curving down to the tip at (24, 46).
    shield.moveTo(24, 2);
    shield.lineTo(43, 9);
    shield.cubicTo(43, 28, 36, 39, 24, 46);
    shield.cubicTo(12, 39, 5, 28, 5, 9);
    shield.closeSubpath();
    p.fillPath(shield, QColor(0x1f, 0x4e, 0x9a));
    p.setPen(QPen(QColor(0x9f, 0xc3, 0xf0), 2));
    p.drawPath(shield);

    QPen keyPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(keyPen);
    p.setBrush(Qt::NoBrush);
    // The key: a ring of radius 6 at (24, 17), a shaft from the ring's bottom at y 23 down to y
    // 37, and teeth to the right at y 31 and y 36.
    p.drawEllipse(QPointF(24, 17), 6, 6);
    p.drawLine(QPointF(24, 23), QPointF(24, 37));
    p.drawLine(QPointF(24, 31), QPointF(29, 31));
    p.drawLine(QPointF(24, 36), QPointF(28, 36));
    // Painting is ended before the image becomes a pixmap.
    p.end();
    return QPixmap::fromImage(image);
}

QPixmap checkMarkImage()
{
    QImage image = blank(16);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x1e, 0x9e, 0x3c), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
    p.end();
    return QPixmap::fromImage(image);
}

QPixmap crossImage()
{
    QImage image = blank(16);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xd0, 0x21, 0x21), 2.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(4, 4), QPointF(12, 12));
    p.drawLine(QPointF(12, 4), QPointF(4, 12));
    p.end();
    return QPixmap::fromImage(image);
}

}  // namespace VEXLOR
