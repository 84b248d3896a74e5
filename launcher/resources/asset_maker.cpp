/*
 * Draws the launcher's artwork in code and encodes it as file bytes. The loading GIF is assembled
 * byte by byte: a grey palette, a looping extension, then twelve frames, each a spinner bitmap
 * from SpinnerFrame packed by LzwLiterals. The icon and the skin images are painted with QPainter,
 * with Gradient and Face shared by the background and the buttons, and saved as PNG or JPEG.
 * WriteZipArchive then packs a name-to-bytes map, such as the one MakeSkinImages returns, into a
 * zip with minizip.
 */
#include "launcher/resources/asset_maker.h"

#include <zip.h>

#include <QBuffer>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace launcher::assets {
namespace {

constexpr int kGifSide = 32;
constexpr int kGifFrames = 12;
constexpr int kGifDelayCs = 8;  // hundredths of a second per frame

// Little-endian, as GIF requires: 300 gives 0x2C then 0x01.
void PutU16(Bytes& out, unsigned v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// LZW with 8-bit literals only: a clear code every 254 literals keeps the decoder's table below
// 512 entries, so every code stays 9 bits wide. Larger than real compression, and trivially right.
Bytes LzwLiterals(const std::vector<uint8_t>& pixels) {
  constexpr unsigned kClear = 256, kEnd = 257, kWidth = 9, kRun = 254;
  Bytes packed;
  uint32_t acc = 0;
  unsigned bits = 0;
  // Appends a 9-bit code above the bits still pending and flushes whole bytes, lowest first. Fewer
  // than 8 bits stay pending, so acc never holds more than 16 and fits in 32 bits.
  auto putCode = [&](unsigned code) {
    acc |= code << bits;
    bits += kWidth;
    while (bits >= 8) {
      packed.push_back(static_cast<uint8_t>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  };
  // A 32 x 32 frame of 1024 pixels takes 5 clear codes (before pixels 0, 254, 508, 762 and 1016),
  // 1024 literals and one end code. That is 1030 codes of 9 bits, or 9270 bits, which packs into
  // 1159 bytes.
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (i % kRun == 0) putCode(kClear);
    putCode(pixels[i]);
  }
  putCode(kEnd);
  // The last code can leave a partial byte behind. It is written padded with zero bits.
  if (bits > 0) packed.push_back(static_cast<uint8_t>(acc & 0xFF));
  Bytes blocks;
  blocks.push_back(8);  // minimum code size
  // GIF data goes in sub-blocks of at most 255 bytes, each led by its length. The 1159 bytes
  // become four blocks of 255 and one of 139, and the zero after them ends the data.
  for (size_t at = 0; at < packed.size(); at += 255) {
    const size_t n = std::min<size_t>(255, packed.size() - at);
    blocks.push_back(static_cast<uint8_t>(n));
    blocks.insert(blocks.end(), packed.begin() + static_cast<long>(at), packed.begin() + static_cast<long>(at + n));
  }
  blocks.push_back(0);
  return blocks;
}

// Palette: 0 white, 1..12 greys from dark to light for the dot trail.
std::vector<uint8_t> SpinnerFrame(int frame) {
  std::vector<uint8_t> pixels(kGifSide * kGifSide, 0);
  const double centre = (kGifSide - 1) / 2.0;
  for (int dot = 0; dot < kGifFrames; ++dot) {
    // Twelve dots evenly around a circle of radius 11 pixels about the canvas centre (15.5, 15.5).
    // Each dot covers the pixels within about 2.55 pixels of its centre (squared distance 6.5).
    const double angle = 2 * M_PI * dot / kGifFrames;
    const double dx = centre + 11 * std::cos(angle), dy = centre + 11 * std::sin(angle);
    // At frame 0, dot 0 has age 0 (index 1, the darkest grey) and dot 1 has age 11 (index 12, the
    // lightest). Each later frame moves the dark head one dot on.
    const int age = (frame - dot + kGifFrames) % kGifFrames;  // 0: the head of the trail
    for (int y = 0; y < kGifSide; ++y) {
      for (int x = 0; x < kGifSide; ++x) {
        if ((x - dx) * (x - dx) + (y - dy) * (y - dy) <= 6.5) pixels[y * kGifSide + x] = static_cast<uint8_t>(1 + age);
      }
    }
  }
  return pixels;
}

QImage Gradient(int w, int h, QColor top, QColor bottom) {
  QImage image(w, h, QImage::Format_RGB32);
  QPainter p(&image);
  // The gradient runs from y 0 to h, so each row is one colour, shading from top to bottom.
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.fillRect(image.rect(), g);
  return image;
}

Bytes Jpeg(const QImage& image) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  // Quality 95 of 100.
  image.save(&buffer, "JPG", 95);
  return Bytes(data.begin(), data.end());
}

QFont Face(int pixels, bool bold) {
  QFont font(QStringLiteral("UnDotum"));
  // A size in pixels rather than points, so the text fits the fixed image sizes whatever the
  // screen's DPI.
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

QImage Background() {
  QImage image = Gradient(640, 380, QColor(0x1B, 0x2A, 0x45), QColor(0x06, 0x0B, 0x16));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // A cold glow behind the title.
  QRadialGradient glow(320, 90, 260);
  glow.setColorAt(0, QColor(0x7F, 0xC8, 0xFF, 90));
  glow.setColorAt(1, QColor(0x7F, 0xC8, 0xFF, 0));
  p.fillRect(0, 0, 640, 190, glow);
  p.setPen(QColor(0xE6, 0xF4, 0xFF));
  p.setFont(Face(44, true));
  p.drawText(QRect(0, 60, 640, 70), Qt::AlignCenter, QStringLiteral("Frostgleam"));
  p.setFont(Face(13, false));
  p.setPen(QColor(0x9F, 0xB8, 0xD0));
  p.drawText(QRect(0, 128, 640, 24), Qt::AlignCenter, QString::fromUtf8("게임 클라이언트 다운로드"));
  // Panel behind the texts.
  p.setPen(QColor(0x3A, 0x55, 0x7A));
  p.setBrush(QColor(0x0A, 0x14, 0x26, 200));
  // Half-pixel coordinates put the 1-pixel antialiased outline on pixel centres, so it stays
  // sharp.
  p.drawRoundedRect(QRectF(30.5, 185.5, 580, 140), 8, 8);
  p.setFont(Face(12, false));
  p.setPen(QColor(0x8F, 0xA8, 0xC4));
  const char* left[] = {"파일", "경과 시간", "남은 시간"};
  const char* right[] = {"전체 크기", "받은 크기", "속도"};
  for (int i = 0; i < 3; ++i) {
    p.drawText(QRect(40, 195 + 18 * i, 64, 14), Qt::AlignRight | Qt::AlignVCenter, QString::fromUtf8(left[i]));
    p.drawText(QRect(204, 195 + 18 * i, 64, 14), Qt::AlignRight | Qt::AlignVCenter, QString::fromUtf8(right[i]));
  }
  p.drawText(QRect(56, 284, 200, 14), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8("저장 폴더"));
  // The progress track and the folder field.
  p.setBrush(QColor(0x02, 0x05, 0x0C));
  p.drawRect(QRectF(112.5, 249.5, 283, 11));
  p.drawRect(QRectF(52.5, 298.5, 284, 21));
  return image;
}

QImage Button(const QString& label, int w, int h, int state) {
  // normal, mouse over, pressed, disabled
  static const QColor kTop[] = {QColor(0x3C, 0x7D, 0xC8), QColor(0x5A, 0x9C, 0xE6), QColor(0x24, 0x55, 0x90),
                                QColor(0x4A, 0x4F, 0x58)};
  static const QColor kBottom[] = {QColor(0x1A, 0x3E, 0x6E), QColor(0x2A, 0x56, 0x8E), QColor(0x12, 0x2C, 0x50),
                                   QColor(0x2C, 0x30, 0x36)};
  // state must be 0 to 3, since it indexes the four-entry colour tables. 3, the disabled look,
  // also gets a grey border and grey text.
  QImage image = Gradient(w, h, kTop[state], kBottom[state]);
  QPainter p(&image);
  p.setPen(state == 3 ? QColor(0x5E, 0x64, 0x6E) : QColor(0x9C, 0xCC, 0xFF));
  p.drawRect(0, 0, w - 1, h - 1);
  p.setPen(state == 3 ? QColor(0x8A, 0x8F, 0x96) : QColor(0xFF, 0xFF, 0xFF));
  p.setFont(Face(13, true));
  p.drawText(image.rect(), Qt::AlignCenter, label);
  return image;
}

}  // namespace

Bytes MakeLoadingGif() {
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
  PutU16(gif, kGifSide);
  PutU16(gif, kGifSide);
  gif.push_back(0xF7);  // global colour table of 256 entries, 8 bits of colour
  gif.push_back(0);     // background colour index
  gif.push_back(0);     // no aspect ratio
  for (int i = 0; i < 256; ++i) {
    uint8_t level = 0xFF;
    // Indices 1 to 12 step from 0x30 (i = 1) to 0x30 + 11 * 0xB0 / 12 = 0xD1 (i = 12). Index 0 and
    // the unused indices up to 255 are white.
    if (i >= 1 && i <= kGifFrames) level = static_cast<uint8_t>(0x30 + (i - 1) * 0xB0 / kGifFrames);
    gif.insert(gif.end(), {level, level, level});
  }
  // Loop forever.
  const uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01, 0x00, 0x00, 0x00};
  gif.insert(gif.end(), std::begin(loop), std::end(loop));
  for (int frame = 0; frame < kGifFrames; ++frame) {
    gif.insert(gif.end(), {0x21, 0xF9, 0x04, 0x04});  // graphic control: keep the frame
    PutU16(gif, kGifDelayCs);
    gif.insert(gif.end(), {0x00, 0x00});
    gif.push_back(0x2C);  // image descriptor, whole canvas, no local table
    PutU16(gif, 0);
    PutU16(gif, 0);
    PutU16(gif, kGifSide);
    PutU16(gif, kGifSide);
    gif.push_back(0);
    Bytes data = LzwLiterals(SpinnerFrame(frame));
    gif.insert(gif.end(), data.begin(), data.end());
  }
  gif.push_back(0x3B);
  return gif;
}

Bytes MakeIconPng() {
  QImage image(32, 32, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x3C, 0x7D, 0xC8));
  p.setPen(QColor(0xE6, 0xF4, 0xFF));
  p.drawEllipse(QRectF(1.5, 1.5, 29, 29));
  QPainterPath arrow;
  arrow.moveTo(16, 7);
  arrow.lineTo(16, 22);
  arrow.moveTo(10, 16);
  arrow.lineTo(16, 23);
  arrow.lineTo(22, 16);
  p.setPen(QPen(QColor(0xFF, 0xFF, 0xFF), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(arrow);
  // Ends painting before the image is read for saving.
  p.end();
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return Bytes(data.begin(), data.end());
}

std::map<std::string, Bytes> MakeSkinImages() {
  std::map<std::string, Bytes> files;
  files["bk_main.jpg"] = Jpeg(Background());
  struct Kind {
    const char* name;
    const char* label;
    int w, h;
  };
  // With the background and the progress bar, the map holds 22 entries: 5 buttons in 4 states,
  // named like btn_stop_mo.jpg.
  const Kind kinds[] = {{"start", "시작", 76, 28}, {"stop", "중지", 76, 28}, {"run", "실행", 76, 28},
                        {"close", "닫기", 76, 28}, {"folder", "...", 40, 22}};
  const char* suffix[] = {"", "_mo", "_se", "_di"};
  for (const Kind& k : kinds) {
    for (int state = 0; state < 4; ++state) {
      files[std::string("btn_") + k.name + suffix[state] + ".jpg"] =
          Jpeg(Button(QString::fromUtf8(k.label), k.w, k.h, state));
    }
  }
  files["progressbar.jpg"] = Jpeg(Gradient(8, 10, QColor(0x9C, 0xE8, 0xFF), QColor(0x22, 0x8C, 0xD8)));
  return files;
}

bool WriteZipArchive(const std::string& path, const std::map<std::string, Bytes>& files) {
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) return false;
  bool ok = true;
  for (const auto& [name, data] : files) {
    zip_fileinfo info{};
    // After the first failure, ok short-circuits every later minizip call. The archive is still
    // closed at the end, and the result is false.
    ok = ok && zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_DEFAULT_COMPRESSION) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
  }
  // zipClose runs even when a write failed, so the handle is always released.
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

}  // namespace launcher::assets
