// Writes the program's icons as .ico files from the same drawings the Qt backend shows
// (desktop/qt/icons.cpp), so both builds look alike. Run by make_icons.sh; its output is
// committed beside it. Each file holds 16, 32 and 48 pixel images, 32-bit with alpha and an AND
// mask, in the classic bitmap form every Windows version reads.

#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>

#include <cstdio>
#include <cstdint>

#include "desktop/qt/icons.h"
#include "res/templates.h"

namespace {

void put16(QByteArray& out, uint16_t v) { out.append(char(v & 0xFF)).append(char(v >> 8)); }
void put32(QByteArray& out, uint32_t v) { put16(out, uint16_t(v & 0xFFFF)); put16(out, uint16_t(v >> 16)); }

QByteArray bitmap(const QImage& source) {
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  const int w = image.width(), h = image.height();
  const int mask_stride = ((w + 31) / 32) * 4;
  QByteArray out;
  put32(out, 40);
  put32(out, uint32_t(w));
  put32(out, uint32_t(h * 2));  // the colours and the mask
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  put32(out, uint32_t(w * h * 4 + mask_stride * h));
  for (int i = 0; i < 4; ++i) put32(out, 0);
  for (int y = h - 1; y >= 0; --y)
    for (int x = 0; x < w; ++x) put32(out, image.pixel(x, y));  // 0xAARRGGBB: B, G, R, A in memory
  for (int y = h - 1; y >= 0; --y) {
    QByteArray row(mask_stride, '\0');
    for (int x = 0; x < w; ++x)
      if (qAlpha(image.pixel(x, y)) == 0) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
    out.append(row);
  }
  return out;
}

bool write_icon(int id, const QString& path) {
  const QImage drawn = platform::load_icon(id).pixmap(32, 32).toImage();
  QList<QByteArray> images;
  const int sizes[] = {16, 32, 48};
  for (int size : sizes)
    images.append(bitmap(size == 32 ? drawn : drawn.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
  QByteArray out;
  put16(out, 0);
  put16(out, 1);  // an icon
  put16(out, uint16_t(images.size()));
  uint32_t offset = 6 + 16 * uint32_t(images.size());
  for (int i = 0; i < images.size(); ++i) {
    out.append(char(sizes[i])).append(char(sizes[i])).append(char(0)).append(char(0));
    put16(out, 1);
    put16(out, 32);
    put32(out, uint32_t(images[i].size()));
    put32(out, offset);
    offset += uint32_t(images[i].size());
  }
  for (const QByteArray& image : images) out.append(image);
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(out) == out.size();
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fputs("usage: make_icons <folder>\n", stderr);
    return 2;
  }
  using namespace res;
  const int icons[] = {IDI_APP, IDI_CONNECT, IDI_STATE, IDI_ABOUT, IDI_FAIL, IDI_PASS,
                       IDI_ENABLE_FIRMWARE, IDI_START_FIRMWARE, IDI_NO_RESULT};
  for (int id : icons)
    if (!write_icon(id, QString("%1/icon_%2.ico").arg(argv[1]).arg(id))) return 1;
  return 0;
}
