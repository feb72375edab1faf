#include "core/planarinput.h"

#include "core/parallelbands.h"

#include <algorithm>
#include <vector>

namespace velmora {

void fillPlanarInput(const cv::Mat &image, cv::Mat &blob, double scale, bool swapRedBlue)
{
    const int channels = image.channels();
    CV_Assert(image.depth() == CV_8U && channels >= 1 && channels <= 4);
    CV_Assert(blob.type() == CV_32F && blob.dims == 4 && blob.size[0] == 1 && blob.size[1] == channels
              && blob.size[2] >= image.rows && blob.size[3] >= image.cols);
    int order[4] = {0, 1, 2, 3};
    if (swapRedBlue && channels >= 3)
        std::swap(order[0], order[2]);
    const size_t planeStep = blob.step[2];
    // Bands of rows through OpenCV's own vector code; about 64k values per band pays
    // for waking a thread. A product v × scale rounds the same in one step as in
    // blobFromImage's two (convert, then multiply in float).
    const double bands = std::max(1.0, double(image.total()) * channels / 65536.0);
    forEachBand(
        cv::Range(0, image.rows),
        [&](const cv::Range &rows) {
            std::vector<cv::Mat> planes;
            cv::split(image.rowRange(rows), planes);
            for (int c = 0; c < channels; ++c) {
                cv::Mat target(rows.size(), image.cols, CV_32F, blob.ptr<float>(0, order[c], rows.start), planeStep);
                planes[size_t(c)].convertTo(target, CV_32F, scale);
            }
        },
        bands);
}

} // namespace velmora
