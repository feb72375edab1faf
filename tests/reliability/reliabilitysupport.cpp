#include "reliabilitysupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QLineEdit>
#include <QStandardPaths>
#include <QMutex>
#include <QTest>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "settings/configstore.h"
#include "testenv.h"
#include "testvideo.h"

namespace reliability {

namespace {
// Guards logLines, because Qt calls the message handler on whichever thread logs.
QMutex logMutex;
QList<QPair<QtMsgType, QString>> logLines;
QtMessageHandler previousHandler = nullptr;

// Stores the message, then passes it on so that normal output still appears. The lock is released
// before forwarding, so a slow previous handler does not hold up threads that read the log.
void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker locker(&logMutex);
        logLines.append({type, message});
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

// True only if the program ends normally with exit code 0 within ten seconds. A program that
// cannot be started gives false as well, and one that overruns is killed when the QProcess is
// destroyed.
bool runQuietly(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
} // namespace

void LogCapture::install()
{
    // To be called once per process: a second call would store handler as its own predecessor, and
    // forwarding would then never end.
    previousHandler = qInstallMessageHandler(handler);
}

void LogCapture::clear()
{
    QMutexLocker locker(&logMutex);
    logLines.clear();
}

QStringList LogCapture::texts()
{
    QMutexLocker locker(&logMutex);
    QStringList result;
    for (const auto &line : std::as_const(logLines))
        result << line.second;
    return result;
}

// Filters the copy that texts() makes. It must not take logMutex itself, since texts() locks it
// and the mutex is not recursive.
QStringList LogCapture::matching(const QString &part)
{
    QStringList result;
    for (const QString &line : texts()) {
        if (line.contains(part))
            result << line;
    }
    return result;
}

// Counts messages of exactly this type; an empty part matches all of them.
int LogCapture::count(QtMsgType type, const QString &part)
{
    QMutexLocker locker(&logMutex);
    int n = 0;
    for (const auto &line : std::as_const(logLines)) {
        if (line.first == type && line.second.contains(part))
            ++n;
    }
    return n;
}

// Polls every 20 ms. The timer also fires in the nested loop of a modal dialog, which is how a
// call blocked on a message box gets its answer.
BoxResponder::BoxResponder()
{
    connect(&m_timer, &QTimer::timeout, this, &BoxResponder::poll);
    m_timer.start(20);
}

QStringList BoxResponder::titles() const
{
    QStringList result;
    for (const Box &box : boxes)
        result << box.title;
    return result;
}

void BoxResponder::poll()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible()) {
            // Each file dialog uses up one queued answer. An empty answer, or none left, cancels
            // the dialog.
            const QString answer = m_fileAnswers.isEmpty() ? QString() : m_fileAnswers.takeFirst();
            if (answer.isEmpty()) {
                dialog->reject();
            } else {
                if (auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                    edit->setText(answer);
                else
                    dialog->selectFile(answer);
                // accept() is protected in QFileDialog, so it is invoked by name.
                QMetaObject::invokeMethod(dialog, "accept");
            }
            continue;
        }
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box || !box->isVisible())
            continue;
        // Noted before the box is answered, while it is still known to be open.
        boxes.append({box->windowTitle(), box->text()});
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }
}

// A blocked event loop delays the timer, so the longest gap between two ticks shows the longest
// stall. If ticks come at 100 and 400 ms, the gap is 300; an idle loop still shows about 20.
StallMeter::StallMeter()
{
    m_clock.start();
    connect(&m_timer, &QTimer::timeout, this, [this] {
        const qint64 now = m_clock.elapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    });
    m_timer.start(20);
}

// Starts the gap from now, so time before the reset does not count towards the next tick.
void StallMeter::reset()
{
    m_last = m_clock.elapsed();
    m_longest = 0;
}

std::unique_ptr<MainWindow> playIpCamera(const QString &backend, const QString &url)
{
    auto w = std::make_unique<MainWindow>();
    MainWindowProbe::videoSrc(*w) = backend;
    MainWindowProbe::currentIPCameraUrl(*w) = url;
    // Started as a user does; the camera answers on its reader's thread.
    w->onStartPauseClicked();
    QTest::qWaitFor([&] { return MainWindowProbe::isRunning(*w); }, 15000);
    return w;
}

void initTestApp()
{
    velmora::test::resetTestHome();
    QCoreApplication::setApplicationName(QStringLiteral("Velmora Video Analyzer"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    LogCapture::install();
}

void writeSettings(const QVariantMap &values)
{
    const auto settings = velmora::openSettings();
    for (auto it = values.begin(); it != values.end(); ++it)
        settings->setValue(it.key(), it.value());
    // Written out at once, so that whatever opens the settings next finds the values.
    settings->sync();
}

bool writeVideo(const QString &path, int frames, int width, int height, const char *fourcc, double fps)
{
    const cv::Size size(width, height);
    // Too small for the bar and the number: one colour.
    const velmora::test::FramePainter paint = width >= 16 && height >= 16
                                                  ? velmora::test::movingBarFrames(size, width - 12, true)
                                                  : velmora::test::solidFrames(size, cv::Scalar(40, 90, 160));
    return velmora::test::writeTestVideo(path, frames, fps, size, paint, velmora::test::fourcc(fourcc));
}

// Counts by decoding every frame instead of asking for the stored count, so a file cut short
// reports what can be read. If nothing can be read, the result is 0 and size is left alone.
int countReadableFrames(const QString &path, cv::Size *size)
{
    cv::VideoCapture capture;
    try {
        if (!capture.open(path.toStdString(), cv::CAP_FFMPEG))
            return 0;
    } catch (const cv::Exception &) {
        return 0;
    }
    int frames = 0;
    cv::Mat frame;
    while (capture.read(frame)) {
        if (size && frames == 0)
            *size = frame.size();
        ++frames;
    }
    return frames;
}

bool installModels(const QMap<QString, QByteArray> &broken)
{
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/models");
    // QFile::copy() does not overwrite, so files from an earlier call have to go first.
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QStringList sources;
    const QDir standins(velmora::test::standinDir());
    for (const QString &name : standins.entryList(QDir::Files))
        sources << standins.filePath(name);
    sources << velmora::test::sharedModel(QStringLiteral("face_detection_yunet_2023mar.onnx"));
    bool ok = true;
    for (const QString &source : std::as_const(sources)) {
        const QString name = QFileInfo(source).fileName();
        // The copy stands before "&& ok", so the remaining files are still copied after one has
        // failed.
        if (!broken.contains(name))
            ok = QFile::copy(source, folder + QLatin1Char('/') + name) && ok;
    }
    // Writes the given bytes under each name in broken, even a name that is not among the sources.
    for (auto it = broken.begin(); it != broken.end(); ++it) {
        QFile file(folder + QLatin1Char('/') + it.key());
        ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && ok;
        file.write(it.value());
    }
    return ok;
}

int openFileDescriptors()
{
    return int(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // From a line such as "VmRSS:   5120 kB" this drops the six-character label and returns
        // 5120.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

QString childProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/velmora-reliability-child");
}

// Keeps all output so far in a property of the process, so a later call also finds lines that an
// earlier one read. The last match wins: after "FRAMES 10 500" and "FRAMES 12 550", the prefix
// "FRAMES " gives "12 550". Null means no match, while a bare line such as "LOCKED" gives an empty
// string that is not null.
QString waitForChildLine(QProcess &child, const QString &prefix, int timeoutMs, QString *allOutput)
{
    QElapsedTimer clock;
    clock.start();
    QString found;
    while (clock.elapsed() < timeoutMs) {
        const QString buffer =
            child.property("velmoraOutput").toString() + QString::fromUtf8(child.readAllStandardOutput());
        child.setProperty("velmoraOutput", buffer);
        const QStringList lines = buffer.split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            if (line.startsWith(prefix))
                found = line.mid(prefix.size()).trimmed();
        }
        if (allOutput)
            *allOutput = buffer;
        if (!found.isNull())
            return found;
        // Checked after reading, so the last output of a child that has ended is still searched.
        if (child.state() == QProcess::NotRunning)
            break;
        QTest::qWait(20);
    }
    return found;
}

// Needs the rights to run chattr and a file system that supports the flag. The flag has to be
// cleared again before the file can be changed or deleted.
bool setImmutable(const QString &path, bool on)
{
    return runQuietly(QStringLiteral("chattr"), {on ? QStringLiteral("+i") : QStringLiteral("-i"), path});
}

// Gives a folder that is soon full: 512 becomes "size=512k", and writes beyond that fail for lack
// of space. Mounting needs privileges, so callers have to check the result.
bool mountSmallTmpfs(const QString &folder, int kilobytes)
{
    QDir().mkpath(folder);
    return runQuietly(QStringLiteral("mount"),
                      {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                       QStringLiteral("size=%1k").arg(kilobytes), QStringLiteral("tmpfs"), folder});
}

// Fails while a file in the folder is still open.
bool unmount(const QString &folder)
{
    return runQuietly(QStringLiteral("umount"), {folder});
}

} // namespace reliability
