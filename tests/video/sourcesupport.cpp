/*
 * Supports the window tests with a recorder for Qt's log, an automatic answerer for modal dialogs,
 * and helpers for settings and widget lookup. Log messages pass through handler(), which stores
 * them, calls the hook and then forwards to the handler installed before; readers work on copies
 * of the list. Dialogs are answered from a timer, which keeps firing inside a modal dialog's own
 * event loop while the test is blocked there.
 */
#include "sourcesupport.h"

#include <QLineEdit>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "settings/configstore.h"
#include "testvideo.h"

namespace sources {

namespace {
QMutex logMutex;
QList<LogCapture::Line> logLines;
QtMessageHandler previousHandler = nullptr;
std::function<void(QtMsgType, const QString &)> logHook;

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker locker(&logMutex);
        logLines.append({type, message});
    }
    // The lock is released by now, so a hook may call lines() or count() without deadlocking on
    // logMutex.
    if (logHook)
        logHook(type, message);
    if (previousHandler)
        previousHandler(type, context, message);
}
} // namespace

void LogCapture::install()
{
    // To be called once: a second call would return handler itself as the previous one, and it
    // would then call itself without end.
    previousHandler = qInstallMessageHandler(handler);
}

void LogCapture::setHook(std::function<void(QtMsgType, const QString &)> hook)
{
    logHook = std::move(hook);
}

void LogCapture::clear()
{
    QMutexLocker locker(&logMutex);
    logLines.clear();
}

QList<LogCapture::Line> LogCapture::lines()
{
    QMutexLocker locker(&logMutex);
    return logLines;
}

QStringList LogCapture::texts()
{
    QStringList result;
    for (const Line &line : lines())
        result << line.text;
    return result;
}

QStringList LogCapture::matching(const QString &part)
{
    QStringList result;
    for (const Line &line : lines()) {
        if (line.text.contains(part))
            result << line.text;
    }
    return result;
}

int LogCapture::count(QtMsgType type, const QString &part)
{
    int n = 0;
    for (const Line &line : lines()) {
        if (line.type == type && line.text.contains(part))
            ++n;
    }
    return n;
}

DialogResponder::DialogResponder()
{
    connect(&m_timer, &QTimer::timeout, this, &DialogResponder::poll);
    m_timer.start(20);
}

void DialogResponder::poll()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        // An answered dialog can live on as a hidden widget; passing it over keeps it from being
        // recorded and answered twice.
        if (!widget->isVisible())
            continue;
        if (auto *box = qobject_cast<QMessageBox *>(widget)) {
            // Recorded before the answer, because the answer closes the box.
            boxes.append({box->windowTitle(), box->text(), box->parentWidget(), box->icon(), box->standardButtons()});
            if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        } else if (auto *dialog = qobject_cast<QFileDialog *>(widget)) {
            fileDialogs.append({dialog->windowTitle(), dialog->directory().absolutePath(), dialog->nameFilters(),
                                dialog->parentWidget()});
            // An empty queue and a queued empty string both cancel the dialog.
            const QString answer = m_fileAnswers.isEmpty() ? QString() : m_fileAnswers.takeFirst();
            if (answer.isEmpty()) {
                dialog->reject();
            } else {
                // Typed into the name field, as a user would: selectFile() waits for
                // the folder model to load.
                if (auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                    edit->setText(answer);
                else
                    dialog->selectFile(answer);
                // accept() is protected in QFileDialog, so it is called by name through the
                // meta-object.
                QMetaObject::invokeMethod(dialog, "accept");
            }
        }
    }
}

bool writeMjpegAvi(const QString &path, int frames, int width, int height)
{
    const cv::Size size(width, height);
    return velmora::test::writeTestVideo(path, frames, 10.0, size, velmora::test::movingBarFrames(size));
}

void writeSettings(const QVariantMap &values)
{
    const auto settings = velmora::openSettings();
    for (auto it = values.begin(); it != values.end(); ++it)
        settings->setValue(it.key(), it.value());
}

QComboBox *sourceBox(MainWindow &w)
{
    return w.findChild<QComboBox *>(QStringLiteral("sourceComboBox"));
}

QStringList entries(MainWindow &w)
{
    QStringList result;
    QComboBox *box = sourceBox(w);
    for (int i = 0; i < box->count(); ++i)
        result << box->itemText(i);
    return result;
}

QPushButton *button(MainWindow &w, const char *name)
{
    return w.findChild<QPushButton *>(QLatin1String(name));
}

} // namespace sources
