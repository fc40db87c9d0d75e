/*
 * Draws the icons with vector calls on a transparent 32 by 32 canvas, chosen by resource number.
 * paint sets up one antialiased painter; in several cases draw_chip or draw_badge lays the ground
 * before the mark goes on top. The order of calls matters, since later shapes cover earlier ones
 * and the pen and brush carry over from call to call. Nothing is cached here, so each load_icon
 * draws afresh.
 */
#include "desktop/qt/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "res/templates.h"

namespace platform {
namespace {
using namespace res;

// A chip: a dark body with pins on two sides.
void draw_chip(QPainter& p, QColor body) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xb0, 0xb0, 0xb0));
  for (int i = 0; i < 4; ++i) {
    // Four pins at x 8, 13, 18 and 23. Each is 5 long, but the body drawn afterwards covers 1
    // pixel, so 4 stick out.
    p.drawRect(8 + i * 5, 3, 2, 5);
    p.drawRect(8 + i * 5, 24, 2, 5);
  }
  p.setBrush(body);
  p.drawRoundedRect(5, 7, 22, 18, 2, 2);
}

void draw_badge(QPainter& p, QColor colour) {
  p.setPen(QPen(colour.darker(140), 1.5));
  p.setBrush(colour);
  // Inset by 2 so that the outer half of the 1.5 wide rim is not cut off at the canvas edge.
  p.drawEllipse(QRectF(2, 2, 28, 28));
}

QPixmap paint(int id) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPen white(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  switch (id) {
    case IDI_APP:
    case IDI_ABOUT:
      draw_chip(p, QColor(0x20, 0x40, 0x80));
      p.setPen(QPen(QColor(0xff, 0xd0, 0x40), 2));
      // The same rectangle as the chip's body, which centres the letter on it; text takes the
      // pen's colour, not the brush's.
      p.drawText(QRect(5, 7, 22, 18), Qt::AlignCenter, QStringLiteral("V"));
      break;
    case IDI_CONNECT: {  // a plug
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0x30, 0x30, 0x30));
      p.drawRoundedRect(8, 10, 16, 14, 3, 3);
      p.setBrush(QColor(0xc0, 0xa0, 0x40));
      p.drawRect(11, 3, 3, 8);
      p.drawRect(18, 3, 3, 8);
      p.setPen(QPen(QColor(0x30, 0x30, 0x30), 3));
      p.drawLine(16, 24, 16, 30);
      break;
    }
    case IDI_STATE: {  // the connection lamp: blue, so that green and red stay the result's
      // The bright centre lies 2 pixels above the lamp's own centre at y 16, so the light seems to
      // fall from above.
      QRadialGradient glow(16, 14, 14);
      glow.setColorAt(0, QColor(0xa0, 0xd0, 0xff));
      glow.setColorAt(1, QColor(0x10, 0x40, 0xa0));
      p.setPen(QPen(QColor(0x10, 0x20, 0x50), 1.5));
      p.setBrush(glow);
      p.drawEllipse(QRectF(3, 3, 26, 26));
      break;
    }
    case IDI_FAIL:
      draw_badge(p, QColor(0xd0, 0x20, 0x20));
      p.setPen(white);
      p.drawLine(10, 10, 22, 22);
      p.drawLine(22, 10, 10, 22);
      break;
    case IDI_PASS:
      draw_badge(p, QColor(0x20, 0xa0, 0x30));
      p.setPen(white);
      p.drawPolyline(QPolygonF({QPointF(9, 16), QPointF(14, 21), QPointF(23, 10)}));
      break;
    case IDI_NO_RESULT:  // a hollow grey ring with a dash: nothing to report yet
      p.setPen(QPen(QColor(0x90, 0x90, 0x90), 2.5));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QRectF(3, 3, 26, 26));
      p.drawLine(10, 16, 22, 16);
      break;
    case IDI_ENABLE_FIRMWARE:  // a chip with a key mark: unlock the bootloader
      draw_chip(p, QColor(0x50, 0x50, 0x50));
      p.setPen(QPen(QColor(0xff, 0xd0, 0x40), 2));
      // The brush is still the body grey left by draw_chip, so the key's bow looks like an open
      // ring.
      p.drawEllipse(QRectF(9, 12, 6, 6));
      p.drawLine(15, 15, 23, 15);
      p.drawLine(21, 15, 21, 19);
      break;
    case IDI_START_FIRMWARE: {  // a downward arrow into a chip
      draw_chip(p, QColor(0x50, 0x50, 0x50));
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0x40, 0xc0, 0xff));
      QPainterPath arrow;
      // A shaft 6 wide from y 9 to 15, then a head 14 wide with its tip at y 23, all inside the
      // body.
      arrow.moveTo(13, 9);
      arrow.lineTo(19, 9);
      arrow.lineTo(19, 15);
      arrow.lineTo(23, 15);
      arrow.lineTo(16, 23);
      arrow.lineTo(9, 15);
      arrow.lineTo(13, 15);
      arrow.closeSubpath();
      p.drawPath(arrow);
      break;
    }
    default: break;
  }
  return pixmap;
}

}  // namespace

QIcon load_icon(int id) { return QIcon(paint(id)); }

}  // namespace platform
