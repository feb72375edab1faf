// velmora-groundtruth-sheets: the face detector's boxes on every frame of a video, linked
// into tracks across frames, as a CSV and as contact sheets (PNG) of crops captioned with
// frame, box and track, for labelling by eye which box shows whom.
//
//   velmora-groundtruth-sheets YUNET.onnx VIDEO OUTDIR [FRAME...]
//
// Frames named after OUTDIR are also written whole, small, with their boxes, to
// OUTDIR/frames.png: for looking at shot changes and at what surrounds a box.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "faces/yunetdetector.h"

namespace {

struct Box
{
    int frame = 0;
    int index = 0; // row of the detector's output
    // Stays -1 until main has either matched the box to an earlier track or opened a new one for
    // it.
    int track = -1;
    cv::Rect2f rect;
    float score = 0.0f;
    cv::Mat crop;
};

// Overlap of two boxes as shared area over joint area: 0 when they are apart, 1 when they
// coincide. Two boxes that are both empty have no joint area, and the test on uni turns that
// division by zero into 0.
double iou(const cv::Rect2f &a, const cv::Rect2f &b)
{
    const float inter = (a & b).area();
    const float uni = a.area() + b.area() - inter;
    return uni > 0 ? inter / uni : 0.0;
}

// Returns a square of the given side with the box and its surroundings scaled into the top left
// corner; the part not covered stays dark grey. Every result has the same size, whatever the box,
// which lets main paste it into a fixed cell of a sheet row.
cv::Mat cropOf(const cv::Mat &frame, const cv::Rect2f &r, int side)
{
    // A margin around the box so that hair and outline help tell people apart.
    const float m = 0.25f * std::max(r.width, r.height);
    // A 40 x 60 box at (100, 80) has a margin of 15 and gives a region of 70 x 90 at (85, 65). The
    // next line clips it to the picture, and a box wholly outside leaves no area, so the plain
    // grey square is returned.
    cv::Rect box(int(r.x - m), int(r.y - m), int(r.width + 2 * m), int(r.height + 2 * m));
    box &= cv::Rect(0, 0, frame.cols, frame.rows);
    cv::Mat out(side, side, CV_8UC3, cv::Scalar(40, 40, 40));
    if (box.area() <= 0)
        return out;
    // The smaller factor keeps the shape and makes the longer side fill the square.
    const double s = std::min(double(side) / box.width, double(side) / box.height);
    cv::Mat scaled;
    // The lower bound of 1 matters for a very thin region, whose short side would round down to 0,
    // a size resize does not accept.
    cv::resize(frame(box), scaled, cv::Size(std::max(1, int(box.width * s)), std::max(1, int(box.height * s))));
    scaled.copyTo(out(cv::Rect(0, 0, scaled.cols, scaled.rows)));
    // The detected box itself, inside the margin.
    cv::rectangle(out, cv::Rect(int((r.x - box.x) * s), int((r.y - box.y) * s), int(r.width * s), int(r.height * s)),
                  cv::Scalar(0, 255, 0), 1);
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 4) {
        std::cerr << "usage: velmora-groundtruth-sheets YUNET.onnx VIDEO OUTDIR [FRAME...]\n";
        return 2;
    }
    std::vector<int> wholeFrames;
    // Frames are counted from 0 here as in the CSV, and atoi turns an argument that is not a
    // number into 0.
    for (int i = 4; i < argc; ++i)
        wholeFrames.push_back(std::atoi(argv[i]));
    std::vector<cv::Mat> wholes;
    const std::string outDir = argv[3];
    cv::VideoCapture video(argv[2], cv::CAP_FFMPEG);
    if (!video.isOpened()) {
        std::cerr << "cannot open " << argv[2] << "\n";
        return 1;
    }
    YuNetDetector detector(argv[1], cv::Size(320, 320), 0.8f, 0.3f, 100, 0, 0);
    constexpr int kSide = 110;
    // Compared with the difference of frame numbers: a track last seen on frame 10 can be
    // continued on frame 13, but not on 14.
    constexpr int kGap = 3; // frames a track may miss and still continue
    std::vector<Box> boxes;
    // Holds indexes into boxes, not pointers, because boxes grows while tracks are being linked
    // and may move its elements.
    std::vector<int> trackLast; // the last box of each track
    cv::Mat frame, faces;
    for (int f = 0; video.read(frame); ++f) {
        // The detector is built for 320 x 320, so it has to be told the real picture size before
        // detect runs.
        detector.setInputSize(frame.size());
        detector.detect(frame, faces);
        for (int i = 0; i < faces.rows; ++i) {
            const float *row = faces.ptr<float>(i);
            Box b;
            b.frame = f;
            b.index = i;
            // Columns 0 to 3 are x, y, width and height in pixels of the frame, and column 14 is
            // the score.
            b.rect = cv::Rect2f(row[0], row[1], row[2], row[3]);
            b.score = row[14];
            b.crop = cropOf(frame, b.rect, kSide);
            // An overlap must exceed 0.3 to count as the same face. Since best rises with each
            // match, the track with the largest overlap wins, and the earlier track wins a tie.
            double best = 0.3;
            for (size_t t = 0; t < trackLast.size(); ++t) {
                const Box &last = boxes[size_t(trackLast[t])];
                // The first half skips tracks already extended on this frame, so two boxes of one
                // frame cannot share a track. Boxes choose in the detector's row order, which
                // means an earlier row can take a track that a later one would overlap more.
                if (last.frame >= f || f - last.frame > kGap)
                    continue;
                const double o = iou(last.rect, b.rect);
                if (o > best) {
                    best = o;
                    b.track = int(t);
                }
            }
            if (b.track < 0) {
                b.track = int(trackLast.size());
                // Only reserves the slot; the real index is filled in below, once the box has been
                // stored.
                trackLast.push_back(-1);
            }
            boxes.push_back(b);
            trackLast[size_t(b.track)] = int(boxes.size()) - 1;
        }
        if (std::find(wholeFrames.begin(), wholeFrames.end(), f) != wholeFrames.end()) {
            // Drawn on a copy, so the marks stay off the buffer that the next read fills.
            cv::Mat shown = frame.clone();
            for (int i = 0; i < faces.rows; ++i) {
                const float *row = faces.ptr<float>(i);
                cv::rectangle(shown, cv::Rect(int(row[0]), int(row[1]), int(row[2]), int(row[3])),
                              cv::Scalar(0, 255, 0), 2);
                cv::putText(shown, "b" + std::to_string(i), cv::Point(int(row[0]), int(row[1]) - 4),
                            cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(0, 255, 0), 2);
            }
            cv::putText(shown, "f" + std::to_string(f), cv::Point(8, 40), cv::FONT_HERSHEY_SIMPLEX, 1.4,
                        cv::Scalar(0, 0, 255), 3);
            cv::resize(shown, shown, cv::Size(), 0.4, 0.4, cv::INTER_AREA);
            wholes.push_back(shown);
        }
    }
    if (!wholes.empty()) {
        // Five to a row; the last row is padded with black.
        std::vector<cv::Mat> rowsOfFrames;
        for (size_t k = 0; k < wholes.size(); k += 5) {
            std::vector<cv::Mat> cells;
            // The padding is required, since joining needs cells of equal height and rows of equal
            // width: seven frames give a second row of two pictures and three black cells.
            for (size_t j = k; j < k + 5; ++j)
                cells.push_back(j < wholes.size() ? wholes[j] : cv::Mat::zeros(wholes[0].size(), wholes[0].type()));
            cv::Mat row;
            cv::hconcat(cells, row);
            rowsOfFrames.push_back(row);
        }
        cv::Mat sheetOfFrames;
        cv::vconcat(rowsOfFrames, sheetOfFrames);
        cv::imwrite(outDir + "/frames.png", sheetOfFrames);
    }

    std::ofstream csv(outDir + "/detections.csv");
    csv << "frame,box,track,x,y,w,h,score\n";
    for (const Box &b : boxes) {
        char line[160];
        std::snprintf(line, sizeof line, "%d,%d,%d,%.1f,%.1f,%.1f,%.1f,%.3f\n", b.frame, b.index, b.track, b.rect.x,
                      b.rect.y, b.rect.width, b.rect.height, b.score);
        csv << line;
    }

    // One row of a sheet per track: up to ten crops spread over its frames.
    std::map<int, std::vector<const Box *>> tracks;
    // The pointers stay valid only because boxes no longer changes from here on.
    for (const Box &b : boxes)
        tracks[b.track].push_back(&b);
    constexpr int kPerRow = 10;
    constexpr int kRowsPerSheet = 8;
    constexpr int kCaption = 16;
    constexpr int kHead = 150;
    int sheet = 0;
    std::vector<cv::Mat> rows;
    // Writes the collected rows as one sheet and starts the next, numbering from sheet-00. It does
    // nothing without rows, so the last call after the loop is harmless when the final sheet was
    // exactly full.
    auto flush = [&]() {
        if (rows.empty())
            return;
        cv::Mat out;
        cv::vconcat(rows, out);
        char name[64];
        std::snprintf(name, sizeof name, "/sheet-%02d.png", sheet++);
        cv::imwrite(outDir + name, out);
        rows.clear();
    };
    for (const auto &[track, list] : tracks) {
        // The row is 150 + 10 * 112 = 1270 wide and 126 high even for a track with few crops,
        // because vconcat joins only rows of equal width.
        cv::Mat row(kSide + kCaption, kHead + kPerRow * (kSide + 2), CV_8UC3, cv::Scalar(255, 255, 255));
        char head[96];
        std::snprintf(head, sizeof head, "T%d", track);
        cv::putText(row, head, cv::Point(4, 40), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(0, 0, 200), 2);
        // Boxes were stored frame by frame, so the front and back of the list are the track's
        // first and last appearance.
        std::snprintf(head, sizeof head, "f%d-%d", list.front()->frame, list.back()->frame);
        cv::putText(row, head, cv::Point(4, 70), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 0, 0), 1);
        std::snprintf(head, sizeof head, "n=%zu", list.size());
        cv::putText(row, head, cv::Point(4, 90), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 0, 0), 1);
        std::snprintf(head, sizeof head, "%.0fx%.0f", list.front()->rect.width, list.front()->rect.height);
        cv::putText(row, head, cv::Point(4, 110), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 0, 0), 1);
        const size_t n = std::min<size_t>(kPerRow, list.size());
        for (size_t k = 0; k < n; ++k) {
            // Spreads the picks evenly and includes both ends: with 25 boxes, k = 0, 1, 2 and 9
            // pick 0, 2, 5 and 24. A single box is handled apart, as n - 1 would be a zero
            // divisor.
            const Box *b = list[n == 1 ? 0 : k * (list.size() - 1) / (n - 1)];
            const int x = kHead + int(k) * (kSide + 2);
            b->crop.copyTo(row(cv::Rect(x, 0, kSide, kSide)));
            char caption[48];
            std::snprintf(caption, sizeof caption, "f%d b%d %.2f", b->frame, b->index, b->score);
            cv::putText(row, caption, cv::Point(x + 2, kSide + 12), cv::FONT_HERSHEY_SIMPLEX, 0.38, cv::Scalar(0, 0, 0),
                        1);
        }
        rows.push_back(row);
        if (int(rows.size()) == kRowsPerSheet)
            flush();
    }
    flush();
    std::cout << boxes.size() << " boxes in " << tracks.size() << " tracks, " << sheet << " sheets\n";
    return 0;
}
