#pragma once

#include <QMatrix4x4>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPoint>

#include <opencv2/core.hpp>

class QKeyEvent;
class QMouseEvent;
class QWheelEvent;

// Shows equirectangular frames from inside a textured sphere; the user looks around
// with the mouse, the keys and the wheel. Drawn with the fixed-function pipeline.
class Equirect360Viewer : public QOpenGLWidget, protected QOpenGLFunctions
{
    Q_OBJECT

public:
    explicit Equirect360Viewer(QWidget *parent = nullptr);
    ~Equirect360Viewer() override;

    // Takes a BGR frame; it reaches the texture at the next paint.
    void setFrame(const cv::Mat &frame);

    float viewYaw() const { return yaw; }
    float viewPitch() const { return pitch; }
    float viewFov() const { return fov; }

    static constexpr float kMinPitch = -89.0f;
    static constexpr float kMaxPitch = 89.0f;
    static constexpr float kMinFov = 30.0f;
    static constexpr float kMaxFov = 120.0f;
    // The line over the bottom of the view, UTF-8.
    static constexpr const char *kControlsHint =
        "Drag or W A S D / arrows: look around \u00b7 Wheel or + \u2212: zoom \u00b7 C or double-click: snapshot "
        "\u00b7 Esc: close";

signals:
    void captureRequested();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

private:
    void updateProjection(int w, int h);
    void uploadTexture();
    void drawSphere();

    cv::Mat rgbFrame;
    unsigned int textureId = 0;
    float yaw = 0.0f;
    float pitch = 0.0f;
    float fov = 90.0f;
    QPoint lastMousePos{0, 0};
    QMatrix4x4 projection;
    // rgbFrame holds pixels the texture has not received yet.
    bool textureStale = false;
};
