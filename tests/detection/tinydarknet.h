#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// A minimal Darknet network (pool to 13 x 13, one 1 x 1 convolution, one YOLO layer)
// with all weights zero: it loads and runs in milliseconds, and every row it outputs
// has an objectness of exactly 0.5, so it never detects anything.
namespace tinydarknet {

inline void writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
}

inline void writeModel(const QString &folder, int classCount)
{
    const int filters = 3 * (5 + classCount);
    const QByteArray cfg = "[net]\nwidth=416\nheight=416\nchannels=3\n\n"
                           "[maxpool]\nsize=32\nstride=32\n\n"
                           "[convolutional]\nfilters="
                           + QByteArray::number(filters)
                           + "\nsize=1\nstride=1\npad=0\nactivation=linear\n\n"
                             "[yolo]\nmask=0,1,2\nanchors=10,13,16,30,33,23\nclasses="
                           + QByteArray::number(classCount) + "\nnum=3\n";
    writeText(QDir(folder).filePath("yolov4.cfg"), cfg);

    QByteArray weights;
    const std::int32_t header[3] = {0, 2, 5};
    const std::int64_t seen = 0;
    weights.append(reinterpret_cast<const char *>(header), sizeof header);
    weights.append(reinterpret_cast<const char *>(&seen), sizeof seen);
    const std::vector<float> values(std::size_t(filters) * 4, 0.0f); // biases, then 3 input channels
    weights.append(reinterpret_cast<const char *>(values.data()), int(values.size() * sizeof(float)));
    writeText(QDir(folder).filePath("yolov4.weights"), weights);
}

} // namespace tinydarknet
