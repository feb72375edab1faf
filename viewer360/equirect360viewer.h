#pragma once
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <opencv2/core.hpp>
// 360 viewer (stub until the viewer lands).
class Equirect360Viewer : public QOpenGLWidget, protected QOpenGLFunctions
{
    Q_OBJECT
public:
    explicit Equirect360Viewer(QWidget *parent = nullptr) : QOpenGLWidget(parent) {}
    void setFrame(const cv::Mat &) {}
signals:
    void captureRequested();
};
