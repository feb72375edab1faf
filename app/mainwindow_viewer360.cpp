// Opening and closing the 360 viewer and saving what it shows.

#include "app/mainwindow.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/logging.h"
#include "core/outputnames.h"
#include "viewer360/equirect360viewer.h"
#include "viewer360/viewerplacement.h"

MainWindow::Viewer360Closer::~Viewer360Closer()
{
    delete viewer.data();
}

void MainWindow::toggle360Viewer()
{
    if (viewer360) {
        viewer360->close();
        viewer360 = nullptr;
        return;
    }

    auto *viewer = new Equirect360Viewer();
    viewer360 = viewer;
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    // A side window: it neither keeps the program alive nor ends it when it closes,
    // so closing it while the main window sits in the tray does not quit.
    viewer->setAttribute(Qt::WA_QuitOnClose, false);
    viewer->setWindowTitle(QStringLiteral("360 Viewer"));
    viewer->setGeometry(viewer360Placement());
    connect(viewer, &Equirect360Viewer::captureRequested, this, &MainWindow::handleCaptureRequested);
    connect(viewer, &QObject::destroyed, this, [this, viewer] {
        if (viewer360 == viewer || viewer360.isNull())
            viewer360 = nullptr;
    });
    // Paused or at the end of a file no new frame comes: start from the one on screen
    // rather than white. After a completed tick it is in display (RGB) order.
    const bool hasSource = sourceKind == SourceKind::Screen ? currentScreen != nullptr : sourceIsOpen();
    if (hasSource && !currentFrame.empty()) {
        if (currentFrameIsRgb) {
            cv::Mat bgr;
            cv::cvtColor(currentFrame, bgr, cv::COLOR_RGB2BGR);
            viewer->setFrame(bgr);
        } else {
            viewer->setFrame(currentFrame);
        }
    }
    viewer->show();
}

QRect MainWindow::viewer360Placement() const
{
    // 800 x 600 where the screen has room, smaller and whole on a smaller screen. The
    // title bar is the one this window has, or a usual one while it is hidden.
    QScreen *onScreen = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect available = onScreen ? onScreen->availableGeometry() : QRect(0, 0, 800, 600);
    const QRect outer = frameGeometry();
    const QRect inner = geometry();
    const QMargins frame = isVisible() ? QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                                                  outer.right() - inner.right(), outer.bottom() - inner.bottom())
                                       : QMargins(8, 32, 8, 8);
    return velmora::fitWindowOnScreen(QSize(800, 600), available, frame);
}

void MainWindow::handleCaptureRequested()
{
    if (!viewer360)
        return;
    // grabFramebuffer makes the viewer's context current and renders the present view.
    const QImage grabbed = viewer360->grabFramebuffer();
    if (grabbed.isNull())
        return;

    // Byte order R, G, B, X on every platform, unlike ARGB32 whose bytes follow the
    // machine's endianness; the frame is opaque, so the alpha byte is dropped.
    const QImage image = grabbed.convertToFormat(QImage::Format_RGBX8888);
    const cv::Mat rgbx(image.height(), image.width(), CV_8UC4, const_cast<uchar *>(image.constBits()),
                       size_t(image.bytesPerLine()));
    cv::Mat bgr;
    cv::cvtColor(rgbx, bgr, cv::COLOR_RGBA2BGR);

    // Snapshots and 360 snapshots share names by the second: never write over one.
    const QString path = OutputNames::uniquePath(
        QDir(outputFolder).filePath(OutputNames::timeStampedName(QDateTime::currentDateTime(), imageFormat)));
    try {
        if (!cv::imwrite(OutputNames::toOpenCvPath(path), bgr))
            qCWarning(lcApp) << "Failed to save 360 snapshot:" << path;
    } catch (const cv::Exception &e) {
        qCWarning(lcApp) << "Failed to save 360 snapshot:" << path << e.what();
    }
}
