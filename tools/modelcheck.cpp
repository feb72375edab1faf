// Checks a downloaded model file by what it must be before scripts/get-models.sh moves it
// into place: the ONNX networks load in OpenCV and have the shapes the program feeds and
// reads, the Darknet weights have the size the cfg implies, coco.names has 80 classes.
//
//   velmora-model-check NAME PATH [--cfg CFG]
//
// NAME is the model's file name (the download sits under a temporary name), CFG the
// yolov4.cfg the weights belong to. Prints "ok" and exits 0, or one line with the reason
// on stderr and exits 1; 2 for a usage error.
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Thrown by the checks and caught only in main, which prints the model's name in front. The
// reasons are therefore worded to continue a sentence, such as "coco.names has 79 class names,
// expected 80".
struct Failure
{
    std::string reason;
};

std::string shapeText(const cv::Mat &m)
{
    std::ostringstream out;
    for (int i = 0; i < m.dims; ++i)
        out << (i ? " x " : "") << m.size[i];
    return out.str();
}

// A picture in the order batch, channels, height, width. Zeros are enough, since only the shapes
// of the outputs are checked and not their values.
cv::Mat zeroBlob(int height, int width)
{
    const int shape[] = {1, 3, height, width};
    return cv::Mat(4, shape, CV_32F, cv::Scalar(0));
}

cv::dnn::Net loadOnnx(const std::string &path)
{
    try {
        cv::dnn::Net net = cv::dnn::readNetFromONNX(path);
        // This Failure passes the handler below, which catches only OpenCV's own exceptions, so
        // both ways of failing end with the same message.
        if (net.empty())
            throw Failure{"not an ONNX network OpenCV can load"};
        return net;
    } catch (const cv::Exception &) {
        throw Failure{"not an ONNX network OpenCV can load"};
    }
}

void expectShape(const cv::Mat &out, const std::string &name, const std::vector<int> &want)
{
    // When the number of dimensions differs, same is already false and the loop never starts, so
    // no size beyond the matrix's own dimensions is read.
    bool same = out.dims == int(want.size());
    for (size_t i = 0; same && i < want.size(); ++i)
        same = out.size[int(i)] == want[i];
    if (!same) {
        std::ostringstream wanted;
        for (size_t i = 0; i < want.size(); ++i)
            wanted << (i ? " x " : "") << want[i];
        throw Failure{"output " + name + " is " + shapeText(out) + ", expected " + wanted.str()};
    }
}

// The face detector as YuNetDetector runs it: a 320 x 320 picture, twelve heads at
// strides 8, 16 and 32 (the names in faces/yunetdecoder.cpp).
void checkYuNet(const std::string &path)
{
    cv::dnn::Net net = loadOnnx(path);
    // The order is relied on below: three strides for each kind, so kind * 3 + head finds the
    // name. Kind 2 with head 1 is index 7, bbox_16.
    const std::vector<cv::String> names = {"cls_8",  "cls_16",  "cls_32",  "obj_8", "obj_16", "obj_32",
                                           "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"};
    std::vector<cv::Mat> outs;
    try {
        net.setInput(zeroBlob(320, 320));
        net.forward(outs, names);
    } catch (const cv::Exception &) {
        throw Failure{"does not run as a YuNet face detector (input 1 x 3 x 320 x 320, outputs cls/obj/bbox/kps)"};
    }
    const int strides[] = {8, 16, 32};
    // Values for each anchor, in the order of the kinds above: one for cls, one for obj, four for
    // bbox and ten for kps.
    const int widths[] = {1, 1, 4, 10};
    for (int kind = 0; kind < 4; ++kind) {
        for (int head = 0; head < 3; ++head) {
            // One anchor for each cell of the stride's grid: 40 * 40 = 1600 at stride 8, 400 at 16
            // and 100 at 32.
            const int anchors = (320 / strides[head]) * (320 / strides[head]);
            expectShape(outs[size_t(kind * 3 + head)], names[size_t(kind * 3 + head)], {1, anchors, widths[kind]});
        }
    }
}

// SFaceRecognizer: an aligned 112 x 112 crop in, a 128-value feature vector out.
void checkSFace(const std::string &path)
{
    cv::dnn::Net net = loadOnnx(path);
    cv::Mat out;
    try {
        net.setInput(zeroBlob(112, 112));
        // Without a name, forward returns the output of the network's last layer, so here the
        // output's name is not part of the check.
        out = net.forward();
    } catch (const cv::Exception &) {
        throw Failure{"does not take a 1 x 3 x 112 x 112 input"};
    }
    expectShape(out, "of the recogniser", {1, 128});
}

// FerAnalyzer: input "data" 1 x 3 x 112 x 112, output "label" with the seven expressions.
void checkFer(const std::string &path)
{
    cv::dnn::Net net = loadOnnx(path);
    cv::Mat out;
    try {
        net.setInput(zeroBlob(112, 112), "data");
        out = net.forward("label");
    } catch (const cv::Exception &) {
        throw Failure{"has no input \"data\" of 1 x 3 x 112 x 112 and output \"label\""};
    }
    expectShape(out, "label", {1, 7});
}

using Section = std::pair<std::string, std::map<std::string, std::string>>;

// Also strips the carriage return that getline leaves on files with Windows line ends. A string of
// nothing but blanks gives an empty one.
std::string trimmed(const std::string &s)
{
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Splits the file into sections in file order, which weightFloats needs because routes refer to
// layers by position. Repeated section names stay separate entries, while a key repeated within a
// section keeps its last value.
std::vector<Section> parseCfg(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw Failure{"cannot read " + path};
    std::vector<Section> sections;
    std::string raw;
    while (std::getline(in, raw)) {
        // Without a '#', find returns npos and substr keeps the whole line.
        const std::string line = trimmed(raw.substr(0, raw.find('#')));
        if (line.empty())
            continue;
        if (line.front() == '[') {
            sections.push_back({trimmed(line.substr(1, line.find(']') - 1)), {}});
        } else if (line.find('=') != std::string::npos && !sections.empty()) {
            const size_t eq = line.find('=');
            sections.back().second[trimmed(line.substr(0, eq))] = trimmed(line.substr(eq + 1));
        }
    }
    if (sections.empty() || (sections.front().first != "net" && sections.front().first != "network"))
        throw Failure{"not a Darknet network description (no [net] section first)"};
    return sections;
}

// A missing key gives the fallback, but a value that does not start with a number, or does not fit
// an int, is an error.
int intValue(const std::map<std::string, std::string> &p, const std::string &key, int fallback)
{
    const auto it = p.find(key);
    if (it == p.end())
        return fallback;
    try {
        return std::stoi(it->second);
    } catch (const std::exception &) {
        throw Failure{"bad value " + key + "=" + it->second};
    }
}

// How many floats the weights file holds after its header: per convolutional layer the
// biases, with batch_normalize also scales, means and variances, then the kernels, the
// input channels followed through route, shortcut and the other shape-keeping layers.
std::int64_t weightFloats(const std::vector<Section> &sections, int *yoloClasses)
{
    // Entry 0 is the input picture, so layer n has its output channels at index n + 1.
    std::vector<int> channels{intValue(sections.front().second, "channels", 3)};
    std::int64_t floats = 0;
    *yoloClasses = -1;
    for (size_t s = 1; s < sections.size(); ++s) {
        const std::string &name = sections[s].first;
        const auto &p = sections[s].second;
        const int prev = channels.back();
        int out = prev;
        if (name == "convolutional" || name == "conv") {
            const int filters = intValue(p, "filters", 1);
            const int size = intValue(p, "size", 1);
            // Held at 1 or more because it divides the input channels below.
            const int groups = std::max(1, intValue(p, "groups", 1));
            const bool bn = intValue(p, "batch_normalize", 0) != 0;
            // With 32 filters of size 3 on 3 channels and batch_normalize this adds 32 * 4 + 32 *
            // 3 * 9 = 992. The casts come first so that the products are computed in 64 bits.
            floats += std::int64_t(filters) * (bn ? 4 : 1) + std::int64_t(filters) * (prev / groups) * size * size;
            out = filters;
        } else if (name == "route") {
            const auto it = p.find("layers");
            if (it == p.end())
                throw Failure{"[route] without layers"};
            std::istringstream list(it->second);
            std::string item;
            // The number of the layer being read, as its own entry has not been pushed yet.
            const int here = int(channels.size()) - 1;
            int total = 0;
            while (std::getline(list, item, ',')) {
                int index = 0;
                try {
                    index = std::stoi(item);
                } catch (const std::exception &) {
                    throw Failure{"bad [route] layers=" + it->second};
                }
                // Negative numbers count back from this layer: in layer 10, -1 and -4 mean 9 and
                // 6. Others are absolute, and only layers before this one are accepted.
                const int layer = index < 0 ? here + index : index;
                if (layer < 0 || layer >= here)
                    throw Failure{"[route] refers to a layer that does not exist"};
                total += channels[size_t(layer) + 1];
            }
            // A route joins its sources, so their channels add up; with groups=2 it passes on half
            // of the sum.
            out = total / std::max(1, intValue(p, "groups", 1));
        } else if (name == "reorg") {
            const int stride = intValue(p, "stride", 2);
            // Reorg trades area for depth: with stride 2, 64 channels become 256.
            out = prev * stride * stride;
        } else if (name == "yolo" || name == "region") {
            *yoloClasses = intValue(p, "classes", -1);
        } else if (name != "shortcut" && name != "maxpool" && name != "upsample" && name != "dropout"
                   && name != "avgpool" && name != "scale_channels" && name != "sam") {
            // Skipping an unknown section could miss its weights or its change of channels, and
            // the computed size would then be wrong without notice.
            throw Failure{"unsupported section [" + name + "]"};
        }
        // Pushed for every section, even those that keep the shape, or the layer numbers used by
        // later routes would shift.
        channels.push_back(out);
    }
    return floats;
}

void checkCfg(const std::string &path)
{
    int classes = -1;
    // The count is dropped, but the walk still rejects bad values, broken routes and unsupported
    // sections. If several [yolo] sections exist, classes holds the value of the last one.
    weightFloats(parseCfg(path), &classes);
    if (classes != 80)
        throw Failure{"no [yolo] layer for the 80 COCO classes"};
}

void checkWeights(const std::string &path, const std::string &cfgPath)
{
    if (cfgPath.empty())
        throw Failure{"needs the network description (--cfg yolov4.cfg) to check the size"};
    int classes = -1;
    const std::int64_t floats = weightFloats(parseCfg(cfgPath), &classes);
    // Opened at the end so that tellg gives the file size; the seek then returns to the header.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw Failure{"cannot read " + path};
    const std::int64_t size = in.tellg();
    in.seekg(0);
    std::int32_t version[3] = {0, 0, 0};
    if (!in.read(reinterpret_cast<char *>(version), sizeof version))
        throw Failure{"too short for a Darknet weights file"};
    // Darknet writes "images seen" as 64 bits from version 0.2 on, as 32 bits before.
    const std::int64_t header = 12 + ((version[0] * 10 + version[1]) >= 2 ? 8 : 4);
    // Four bytes for each float. A version 0.2 file has a header of 12 + 8 = 20 bytes, so the 992
    // floats of a single such layer would need 3988 bytes.
    const std::int64_t want = header + 4 * floats;
    if (size != want)
        throw Failure{"is " + std::to_string(size) + " bytes, the network description needs " + std::to_string(want)};
}

void checkNames(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw Failure{"cannot read " + path};
    std::string line;
    int names = 0;
    while (std::getline(in, line)) {
        // Blank lines are not counted, so a trailing empty line does no harm.
        if (!trimmed(line).empty())
            ++names;
    }
    if (names != 80)
        throw Failure{"has " + std::to_string(names) + " class names, expected 80"};
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string cfg;
    // Stops one short of the end, so a --cfg without a value is not taken as the option. It stays
    // among the arguments and is counted below.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--cfg") {
            cfg = args[i + 1];
            // Removing the option with its value lets it stand anywhere on the command line and
            // leaves just NAME and PATH.
            args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
            break;
        }
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: velmora-model-check NAME PATH [--cfg CFG]\n");
        return 2;
    }
    const std::string &name = args[0];
    const std::string &path = args[1];
    // Keeps OpenCV's own log messages off stderr, which should carry only the one line with the
    // reason.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    try {
        // Tested before the checks so that an unreadable file is reported as such, not as a bad
        // network.
        if (!std::ifstream(path))
            throw Failure{"cannot read " + path};
        if (name == "face_detection_yunet_2023mar.onnx")
            checkYuNet(path);
        else if (name == "face_recognition_sface_2021dec.onnx")
            checkSFace(path);
        else if (name == "facial_expression_recognition_mobilefacenet_2022july.onnx")
            checkFer(path);
        else if (name == "yolov4.cfg")
            checkCfg(path);
        else if (name == "yolov4.weights")
            checkWeights(path, cfg);
        else if (name == "coco.names")
            checkNames(path);
        else {
            std::fprintf(stderr, "velmora-model-check: unknown model %s\n", name.c_str());
            return 2;
        }
    } catch (const Failure &failure) {
        std::fprintf(stderr, "%s %s\n", name.c_str(), failure.reason.c_str());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
