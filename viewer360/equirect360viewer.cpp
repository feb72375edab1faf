#include "viewer360/equirect360viewer.h"

#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <QMouseEvent>
#include <QSurfaceFormat>
#include <QWheelEvent>

#ifdef Q_OS_WIN
#include <windows.h>
#endif
#include <GL/gl.h>

#include <opencv2/imgproc.hpp>

#include "core/channelswap.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr float kSphereRadius = 5.0f;
constexpr int kStacks = 32;
constexpr int kSlices = 64;
constexpr float kNearPlane = 0.1f;
constexpr float kFarPlane = 100.0f;
constexpr float kMouseDegreesPerPixel = 0.5f;
constexpr float kKeyStepDegrees = 2.0f;
constexpr double kPi = 3.14159265358979323846;
} // namespace

Equirect360Viewer::Equirect360Viewer(QWidget *parent)
    : QOpenGLWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    // Immediate mode and the matrix stack need a compatibility context, whatever the
    // application's default format asks for.
    QSurfaceFormat surface = format();
    surface.setProfile(QSurfaceFormat::CompatibilityProfile);
    surface.setDepthBufferSize(std::max(surface.depthBufferSize(), 24));
    setFormat(surface);

    // How to look around, over the bottom of the view. A widget of its own, so the
    // snapshots (the framebuffer) never contain it; clicks and drags go through it.
    auto *hint = new QLabel(QString::fromUtf8(kControlsHint), this);
    hint->setObjectName(QStringLiteral("hintLabel"));
    hint->setAttribute(Qt::WA_TransparentForMouseEvents);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true); // two lines in a narrow window rather than a cut-off one
    hint->setStyleSheet(QStringLiteral("color: white; background: rgba(0, 0, 0, 150); padding: 3px 8px;"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    layout->addWidget(hint);
}

Equirect360Viewer::~Equirect360Viewer()
{
    if (textureId != 0 && context()) {
        makeCurrent();
        glDeleteTextures(1, &textureId);
        doneCurrent();
    }
}

void Equirect360Viewer::setFrame(const cv::Mat &frame)
{
    if (frame.empty() || frame.depth() != CV_8U)
        return;
    // On this thread alone: with the analysis beside the picture, an OpenCV loop here
    // would make a network layer run on one core.
    switch (frame.channels()) {
    case 3:
        velmora::swapRedBlueInto(frame, rgbFrame);
        break;
    case 4:
    case 1: {
        cv::Mat bgr;
        velmora::toBgr(frame, bgr);
        velmora::swapRedBlueInto(bgr, rgbFrame);
        break;
    }
    default:
        return;
    }
    // The upload needs this widget's context current; paintGL has it, and also runs
    // for a viewer whose context is created only after this frame arrived.
    textureStale = true;
    update();
}

void Equirect360Viewer::uploadTexture()
{
    if (!textureStale || textureId == 0 || rgbFrame.empty())
        return;
    textureStale = false;

    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    cv::Mat pixels = rgbFrame;
    if (maxSize > 0 && (pixels.cols > maxSize || pixels.rows > maxSize)) {
        const double scale = double(maxSize) / std::max(pixels.cols, pixels.rows);
        cv::resize(rgbFrame, pixels, cv::Size(), scale, scale, cv::INTER_AREA);
    }
    if (!pixels.isContinuous())
        pixels = pixels.clone();

    glBindTexture(GL_TEXTURE_2D, textureId);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Rows are exactly 3 × width bytes; the default alignment of 4 would skew every
    // frame whose width is not a multiple of four.
    GLint previousAlignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &previousAlignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, pixels.cols, pixels.rows, 0, GL_RGB, GL_UNSIGNED_BYTE, pixels.data);
    glPixelStorei(GL_UNPACK_ALIGNMENT, previousAlignment);
}

void Equirect360Viewer::initializeGL()
{
    initializeOpenGLFunctions();
    glEnable(GL_DEPTH_TEST);
    glGenTextures(1, &textureId);
    // A frame that came before the context still has to reach the new texture.
    textureStale = !rgbFrame.empty();
}

void Equirect360Viewer::updateProjection(int w, int h)
{
    projection.setToIdentity();
    projection.perspective(fov, float(w) / float(std::max(h, 1)), kNearPlane, kFarPlane);
}

void Equirect360Viewer::resizeGL(int w, int h)
{
    glViewport(0, 0, w, h);
    updateProjection(w, h);
}

void Equirect360Viewer::paintGL()
{
    uploadTexture();

    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    QMatrix4x4 modelView;
    modelView.rotate(-pitch, 1.0f, 0.0f, 0.0f);
    modelView.rotate(-yaw, 0.0f, 1.0f, 0.0f);

    glMatrixMode(GL_PROJECTION);
    glLoadMatrixf(projection.constData());
    glMatrixMode(GL_MODELVIEW);
    glLoadMatrixf(modelView.constData());

    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, textureId);
    drawSphere();
    glDisable(GL_TEXTURE_2D);
}

void Equirect360Viewer::drawSphere()
{
    // The first image row lands at the top pole (+Y); u = 0 lies along +X and grows towards +Z.
    for (int i = 0; i < kStacks; ++i) {
        const float lat0 = float((double(i) / kStacks - 0.5) * kPi);
        const float lat1 = float((double(i + 1) / kStacks - 0.5) * kPi);
        const float s0 = std::sin(lat0);
        const float c0 = std::cos(lat0);
        const float s1 = std::sin(lat1);
        const float c1 = std::cos(lat1);
        const float v0 = 1.0f - float(i) / kStacks;
        const float v1 = 1.0f - float(i + 1) / kStacks;

        glBegin(GL_QUAD_STRIP);
        for (int j = 0; j <= kSlices; ++j) {
            const float lng = float(double(j) * 2.0 * kPi / kSlices);
            const float x = std::cos(lng);
            const float z = std::sin(lng);
            const float u = float(j) / kSlices;
            glTexCoord2f(u, v0);
            glVertex3f(kSphereRadius * x * c0, kSphereRadius * s0, kSphereRadius * z * c0);
            glTexCoord2f(u, v1);
            glVertex3f(kSphereRadius * x * c1, kSphereRadius * s1, kSphereRadius * z * c1);
        }
        glEnd();
    }
}

void Equirect360Viewer::mousePressEvent(QMouseEvent *event)
{
    lastMousePos = event->position().toPoint();
}

void Equirect360Viewer::mouseDoubleClickEvent(QMouseEvent *)
{
    emit captureRequested();
}

void Equirect360Viewer::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() == Qt::NoButton)
        return;
    const QPoint position = event->position().toPoint();
    const QPoint delta = position - lastMousePos;
    lastMousePos = position;
    yaw += kMouseDegreesPerPixel * delta.x();
    pitch = std::clamp(pitch + kMouseDegreesPerPixel * delta.y(), kMinPitch, kMaxPitch);
    update();
}

void Equirect360Viewer::wheelEvent(QWheelEvent *event)
{
    // One notch is 120 eighths of a degree and turns the zoom by one degree.
    fov = std::clamp(fov - event->angleDelta().y() / 120.0f, kMinFov, kMaxFov);
    updateProjection(width(), height());
    update();
}

void Equirect360Viewer::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        fov = std::max(fov - kKeyStepDegrees, kMinFov);
        break;
    case Qt::Key_Minus:
        fov = std::min(fov + kKeyStepDegrees, kMaxFov);
        break;
    case Qt::Key_A:
    case Qt::Key_Left:
        yaw -= kKeyStepDegrees;
        break;
    case Qt::Key_D:
    case Qt::Key_Right:
        yaw += kKeyStepDegrees;
        break;
    case Qt::Key_W:
    case Qt::Key_Up:
        pitch -= kKeyStepDegrees;
        break;
    case Qt::Key_S:
    case Qt::Key_Down:
        pitch += kKeyStepDegrees;
        break;
    case Qt::Key_C:
        emit captureRequested();
        break;
    case Qt::Key_Escape:
        // As the dialogs close on Escape.
        close();
        return;
    default:
        break;
    }
    pitch = std::clamp(pitch, kMinPitch, kMaxPitch);
    updateProjection(width(), height());
    update();
}
