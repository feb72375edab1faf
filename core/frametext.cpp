/*
 * Draws and measures labels by one of two routes, chosen on each call: OpenCV's Hershey fonts, or
 * a Qt font matched to them in height. On the Qt route both drawing and measuring get their font
 * from cachedFont, which builds it on first use and keeps it in a table shared by all threads
 * under a mutex. Drawing then paints through a QImage that wraps the frame's own memory.
 */
#include "core/frametext.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QPainter>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace {

// Each field that changes the built font has to be here, in the comparison and in qHash, or
// different requests would share an entry.
struct FontKey
{
    int hersheyFont;
    double scale;
    int thickness;
    bool antialiased;
    bool operator==(const FontKey &other) const
    {
        return hersheyFont == other.hersheyFont && scale == other.scale && thickness == other.thickness
               && antialiased == other.antialiased;
    }
};

size_t qHash(const FontKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.hersheyFont, key.scale, key.thickness, key.antialiased);
}

struct CachedFont
{
    QFont font;
    double ascent = 0;
    double descent = 0;
};

// A plain QCoreApplication, or no application at all, makes the cast yield null.
bool canUseQtFonts()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
}

// Fonts are built once per Hershey face, scale and weight: labels are drawn every frame.
CachedFont cachedFont(int hersheyFont, double scale, int thickness, bool antialiased)
{
    static QMutex mutex;
    static QHash<FontKey, CachedFont> cache;
    const FontKey key{hersheyFont, scale, thickness, antialiased};
    // Held through the build as well, so two threads asking for the same new font build it once.
    // The entry is returned by value, so the caller's copy does not depend on the lock.
    QMutexLocker lock(&mutex);
    const auto found = cache.constFind(key);
    if (found != cache.constEnd())
        return *found;

    QFont font;
    font.setStyleHint(QFont::SansSerif);
    font.setFamily(QStringLiteral("DejaVu Sans"));
    font.setWeight(thickness >= 2 ? QFont::Bold : QFont::Normal);
    font.setStyleStrategy(antialiased ? QFont::PreferAntialias : QFont::NoAntialias);
    // Match the capital height of the Hershey face, which is what the eye compares.
    int hersheyBaseline = 0;
    const int capHeight = cv::getTextSize("H", hersheyFont, scale, thickness, &hersheyBaseline).height;
    font.setPixelSize(100);
    const double referenceCap = QFontMetricsF(font).capHeight();
    // Scales from the trial size of 100 pixels: if capitals measure 73 there and 22 are wanted,
    // 100 * 22 / 73 rounds to 30. A font that reports no capital height takes the wanted height as
    // its pixel size.
    const int pixelSize = referenceCap > 0 ? std::max(1, int(std::lround(100.0 * capHeight / referenceCap)))
                                           : capHeight;
    font.setPixelSize(pixelSize);
    const QFontMetricsF metrics(font);
    CachedFont entry{font, metrics.ascent(), metrics.descent()};
    cache.insert(key, entry);
    return entry;
}

} // namespace

// Empty text counts as ASCII and so takes the OpenCV route.
bool FrameText::isAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

void FrameText::draw(cv::Mat &frame, const QString &text, cv::Point origin, int hersheyFont, double scale,
                     const cv::Scalar &colour, int thickness, int lineType)
{
    if (isAscii(text) || frame.type() != CV_8UC3 || !canUseQtFonts()) {
        cv::putText(frame, text.toStdString(), origin, hersheyFont, scale, colour, thickness, lineType);
        return;
    }
    const bool antialiased = lineType == cv::LINE_AA;
    const CachedFont cached = cachedFont(hersheyFont, scale, thickness, antialiased);
    // Painted straight onto the frame's pixels; no copy.
    QImage image(frame.data, frame.cols, frame.rows, int(frame.step), QImage::Format_BGR888);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing, antialiased);
    painter.setFont(cached.font);
    // The scalar is in blue, green, red order, so it is read backwards for QColor.
    painter.setPen(QColor(int(colour[2]), int(colour[1]), int(colour[0])));
    painter.drawText(QPointF(origin.x, origin.y), text);
}

cv::Size FrameText::size(const QString &text, int hersheyFont, double scale, int thickness, int *baseline)
{
    if (isAscii(text) || !canUseQtFonts())
        return cv::getTextSize(text.toStdString(), hersheyFont, scale, thickness, baseline);
    const CachedFont cached = cachedFont(hersheyFont, scale, thickness, false);
    const QFontMetricsF metrics(cached.font);
    if (baseline)
        *baseline = int(std::ceil(cached.descent));
    // As with cv::getTextSize, the height stops at the baseline and the part below goes out
    // through `baseline`. Fractions are rounded up so that the size is not less than the font's
    // measurements.
    return cv::Size(int(std::ceil(metrics.horizontalAdvance(text))), int(std::ceil(cached.ascent)));
}
