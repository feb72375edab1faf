// Draws the application icon (804 x 804 PNG with alpha) and synthesises the notification
// sound (16-bit PCM stereo, 44100 Hz, 1.6 s), so neither has to be shipped as a binary.
//
// usage: velmora-make-assets ICON.png SOUND.wav [HICOLOR_DIR]
// With HICOLOR_DIR, also writes the icon at the desktop theme sizes (256, 512) there.

#include <QDataStream>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Paints in layers from back to front, so the order of the calls matters: tile, ring, iris, pupil,
// highlight, then corner marks. What lies outside the rounded tile stays transparent.
QImage drawIcon()
{
    const int size = 804;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Rounded tile with a deep blue gradient.
    QLinearGradient tile(0, 0, size, size);
    tile.setColorAt(0.0, QColor(0x1d, 0x4e, 0x89));
    tile.setColorAt(1.0, QColor(0x0b, 0x1f, 0x3a));
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(24, 24, size - 48, size - 48), 150, 150);
    p.fillPath(rounded, tile);

    // A lens: white ring, teal iris, dark pupil with a highlight.
    const QPointF c(size / 2.0, size / 2.0);
    p.setPen(QPen(QColor(255, 255, 255, 235), 46));
    p.setBrush(Qt::NoBrush);
    // The pen is centred on the outline, so the ring covers radii 227 to 273. The iris ends at
    // 190, which leaves a band of the tile visible between them.
    p.drawEllipse(c, 250, 250);
    QRadialGradient iris(c, 190);
    iris.setColorAt(0.0, QColor(0x4d, 0xd0, 0xc4));
    iris.setColorAt(1.0, QColor(0x12, 0x7a, 0x8a));
    p.setPen(Qt::NoPen);
    p.setBrush(iris);
    p.drawEllipse(c, 190, 190);
    p.setBrush(QColor(0x06, 0x12, 0x22));
    p.drawEllipse(c, 88, 88);
    p.setBrush(QColor(255, 255, 255, 220));
    p.drawEllipse(QPointF(c.x() - 40, c.y() - 42), 26, 26);

    // Corner marks of a viewfinder.
    p.setPen(QPen(QColor(255, 255, 255, 200), 30, Qt::SolidLine, Qt::RoundCap));
    // Each mark starts m from the edges and runs l towards the middle: 110 to 200 on the near
    // sides, 694 to 604 on the far ones.
    const int m = 110, l = 90;
    p.drawLine(m, m, m + l, m);
    p.drawLine(m, m, m, m + l);
    p.drawLine(size - m, m, size - m - l, m);
    p.drawLine(size - m, m, size - m, m + l);
    p.drawLine(m, size - m, m + l, size - m);
    p.drawLine(m, size - m, m, size - m - l);
    p.drawLine(size - m, size - m, size - m - l, size - m);
    p.drawLine(size - m, size - m, size - m, size - m - l);
    p.end();
    return image;
}

// Adds up four decaying notes for each sample in memory, then writes a 44 byte WAV header and the
// samples. Returns false if the file can't be opened or the stream reports a failed write.
bool writeSound(const QString &path)
{
    const int rate = 44100;
    const int channels = 2;
    const double seconds = 1.6;
    const int frames = int(rate * seconds);
    // A rising major arpeggio with a final chord: short, bright, not shrill.
    const double notes[] = {523.25, 659.25, 783.99, 1046.50};
    const double starts[] = {0.0, 0.12, 0.24, 0.36};
    // Left and right alternate: 70560 frames make 141120 samples.
    std::vector<qint16> pcm(size_t(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        double left = 0.0, right = 0.0;
        for (int n = 0; n < 4; ++n) {
            const double local = t - starts[n];
            if (local < 0)
                continue;
            // A rise over 10 ms keeps a note from starting with a click. The last factor, fade,
            // does the same for the end of the file, falling from 1 at 1.5 s through 0.5 at 1.55 s
            // towards 0.
            const double attack = std::min(1.0, local / 0.01);
            const double decay = std::exp(-local * 2.6);
            const double fade = t > seconds - 0.1 ? (seconds - t) / 0.1 : 1.0;
            const double v = attack * decay * fade
                             * (std::sin(2 * M_PI * notes[n] * local) + 0.3 * std::sin(4 * M_PI * notes[n] * local));
            // Moves the notes from left to right: the first has 0.65 on the left and 0.35 on the
            // right, the fourth the reverse.
            const double pan = 0.35 + 0.1 * n;
            left += v * (1.0 - pan);
            right += v * pan;
        }
        // The pan shares of each side add up to 2.0 and a note stays below 1.3, so the sum is at
        // most 2.0 * 1.3 * 0.32 = 0.83. The clamp only matters if notes or gains are changed.
        pcm[size_t(i) * 2] = qint16(std::lround(std::clamp(left * 0.32, -1.0, 1.0) * 32767));
        pcm[size_t(i) * 2 + 1] = qint16(std::lround(std::clamp(right * 0.32, -1.0, 1.0) * 32767));
    }

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream out(&file);
    // WAV numbers are little endian, while QDataStream writes big endian unless told otherwise.
    out.setByteOrder(QDataStream::LittleEndian);
    const quint32 dataBytes = quint32(pcm.size() * sizeof(qint16));
    out.writeRawData("RIFF", 4);
    // The size counts what follows this field: 4 for WAVE, 24 for the format chunk and 8 for the
    // data chunk's header, plus the samples.
    out << quint32(36 + dataBytes);
    out.writeRawData("WAVE", 4);
    out.writeRawData("fmt ", 4);
    // In order: chunk length, 1 for plain PCM, channels, sample rate, bytes per second (176400),
    // bytes per frame (4) and bits per sample.
    out << quint32(16) << quint16(1) << quint16(channels) << quint32(rate) << quint32(rate * channels * 2)
        << quint16(channels * 2) << quint16(16);
    out.writeRawData("data", 4);
    out << dataBytes;
    for (qint16 s : pcm)
        out << s;
    return out.status() == QDataStream::Ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s ICON.png SOUND.wav [HICOLOR_DIR]\n", argv[0]);
        return 2;
    }
    QGuiApplication app(argc, argv);
    const QImage icon = drawIcon();
    if (!icon.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    if (argc == 4) {
        for (int size : {256, 512}) {
            const QString path = QStringLiteral("%1/app_icon_%2.png").arg(QString::fromLocal8Bit(argv[3])).arg(size);
            // Each size is scaled from the full 804 pixel drawing, not from the previous result,
            // so no blur adds up.
            if (!icon.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(path, "PNG")) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return 1;
            }
        }
    }
    if (!writeSound(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
