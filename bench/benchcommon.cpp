#include "bench/benchcommon.h"

#include "realmodels.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

namespace velmora::bench {

Summary summarise(std::vector<double> values)
{
    Summary s;
    s.count = static_cast<int>(values.size());
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const auto at = [&values](double q) {
        const double position = q * static_cast<double>(values.size() - 1);
        const size_t low = static_cast<size_t>(std::floor(position));
        const size_t high = std::min(values.size() - 1, low + 1);
        const double fraction = position - static_cast<double>(low);
        return values[low] * (1.0 - fraction) + values[high] * fraction;
    };
    s.median = at(0.5);
    s.p95 = at(0.95);
    s.max = values.back();
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    return s;
}

double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
double statusMiB(const char *key)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return 0.0;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(key)) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() >= 2)
                return parts[1].toDouble() / 1024.0;
        }
    }
    return 0.0;
}
} // namespace

double residentMiB()
{
    return statusMiB("VmRSS:");
}
double peakResidentMiB()
{
    return statusMiB("VmHWM:");
}

QString sharedModel(const QString &fileName)
{
    return QDir::cleanPath(QStringLiteral(VELMORA_SHARED_DIR "/models/") + fileName);
}
QString sharedMedia(const QString &fileName)
{
    return QDir::cleanPath(QStringLiteral(VELMORA_SHARED_DIR "/testdata/") + fileName);
}
QString standinDir()
{
    return QStringLiteral(VELMORA_STANDIN_DIR);
}
QString realisticStandinDir()
{
    return QStringLiteral(VELMORA_REALISTIC_STANDIN_DIR);
}
QString realNetworkDir(QString *why)
{
    QStringList missing;
    QString dir;
    for (const char *name :
         {"face_recognition_sface_2021dec.onnx", "facial_expression_recognition_mobilefacenet_2022july.onnx"}) {
        const velmora::test::RealModel model = velmora::test::realModel(QString::fromLatin1(name));
        if (model.state == velmora::test::RealModel::State::Present)
            dir = QFileInfo(model.path).absolutePath();
        else
            missing << QStringLiteral("%1 (%2)").arg(QString::fromLatin1(name), model.detail);
    }
    if (!missing.isEmpty()) {
        if (why)
            *why = missing.join(QStringLiteral("; "));
        return QString();
    }
    return dir;
}
QString realsizeDir()
{
    return QStringLiteral(VELMORA_BINARY_DIR "/realsize");
}
QString benchHome()
{
    // Two runs at once (a soak beside the rest) need homes of their own.
    const QString chosen = qEnvironmentVariable("VELMORA_BENCH_HOME");
    return chosen.isEmpty() ? QStringLiteral(VELMORA_BINARY_DIR "/benchhome") : chosen;
}

QString scratchDir(const QString &name)
{
    const QString path = benchHome() + "/scratch/" + name;
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

QString modelFolder(const QString &name, const QList<QPair<QString, QString>> &links)
{
    const QString folder = scratchDir("models-" + name);
    for (const auto &link : links)
        QFile::link(link.first, folder + "/" + link.second);
    return folder;
}

QString fmt(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

namespace {
MessageCounts counted;
} // namespace

void countMessage(const QString &message)
{
    if (message.startsWith(QStringLiteral("✅ Trigger allowed for")))
        ++counted.triggers;
    else if (message.startsWith(QStringLiteral("✅ Logged detection:")))
        ++counted.detectionRows;
}

MessageCounts messageCounts()
{
    return counted;
}

QString Table::text() const
{
    QString out;
    QTextStream stream(&out);
    stream << "| " << header.join(" | ") << " |\n|";
    for (int i = 0; i < header.size(); ++i)
        stream << (i == 0 ? "---|" : "---:|");
    stream << "\n";
    for (const QStringList &row : rows)
        stream << "| " << row.join(" | ") << " |\n";
    return out;
}

} // namespace velmora::bench
