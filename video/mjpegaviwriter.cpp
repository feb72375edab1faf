#include "video/mjpegaviwriter.h"

#include <algorithm>
#include <cmath>
#if defined(_WIN32)
#include <filesystem>
#endif

namespace {
// Room kept for the OpenDML super index: parts of up to 1 GiB each.
constexpr int kMaxParts = 512;
constexpr std::uint32_t kAvifHasIndex = 0x10;
constexpr std::uint32_t kAvifIsInterleaved = 0x100;
constexpr std::uint32_t kAviifKeyframe = 0x10;
constexpr int kDmlhBytes = 248;
} // namespace

MjpegAviWriter::~MjpegAviWriter()
{
    close();
}

void MjpegAviWriter::frameRate(double fps, std::uint32_t *rateOut, std::uint32_t *scaleOut)
{
    if (!(fps > 0.0) || !std::isfinite(fps))
        fps = 30.0;
    std::uint32_t s = 1;
    double r = std::floor(fps + 0.5);
    while (std::fabs(r / s - fps) > 0.001 && s < 1000000u) {
        s *= 10;
        r = std::floor(fps * s + 0.5);
    }
    *rateOut = std::uint32_t(std::max(1.0, std::min(r, 4294967295.0)));
    *scaleOut = s;
}

bool MjpegAviWriter::open(const std::string &path, double fps, cv::Size frameSize, std::int64_t partBytes)
{
    close();
    if (frameSize.width <= 0 || frameSize.height <= 0)
        return false;
    const auto mode = std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc;
#if defined(_WIN32)
    // Paths come as UTF-8, as OpenCV's writers take them; a narrow name here would be
    // read in the ANSI code page.
    file.open(std::filesystem::u8path(path), mode);
#else
    file.open(path, mode);
#endif
    if (!file.is_open())
        return false;
    failed = false;
    pos = 0;
    partLimit = std::max<std::int64_t>(4096, std::min(partBytes, kDefaultPartBytes));
    size = frameSize;
    frameRate(fps, &rate, &scale);
    totalFrames = 0;
    largestFrame = 0;
    firstPart = true;
    firstPartFrames = 0;
    partEntries.clear();
    firstEntries.clear();
    parts.clear();

    riffStart = 0;
    riffSizeAt = beginList("RIFF", "AVI ");
    const std::int64_t hdrl = beginList("LIST", "hdrl");

    const std::int64_t avih = beginChunk("avih");
    put32(std::uint32_t(std::llround(1e6 * scale / rate))); // microseconds per frame
    put32(0);                                               // max bytes per second, filled in at close
    put32(0);                                               // padding granularity
    put32(kAvifHasIndex | kAvifIsInterleaved);
    avihFramesAt = position();
    put32(0); // frames of the first part
    put32(0); // initial frames
    put32(1); // streams
    avihBufferAt = position();
    put32(0); // suggested buffer size
    put32(std::uint32_t(size.width));
    put32(std::uint32_t(size.height));
    for (int i = 0; i < 4; ++i)
        put32(0);
    endChunk(avih);

    const std::int64_t strl = beginList("LIST", "strl");
    const std::int64_t strh = beginChunk("strh");
    putFourcc("vids");
    putFourcc("MJPG");
    put32(0); // flags
    put16(0); // priority
    put16(0); // language
    put32(0); // initial frames
    put32(scale);
    put32(rate);
    put32(0); // start
    strhLengthAt = position();
    put32(0); // length in frames
    strhBufferAt = position();
    put32(0);           // suggested buffer size
    put32(0xFFFFFFFFu); // quality: default
    put32(0);           // sample size: varies
    put16(0);
    put16(0);
    put16(std::uint16_t(size.width));
    put16(std::uint16_t(size.height));
    endChunk(strh);

    const std::int64_t strf = beginChunk("strf");
    put32(40);
    put32(std::uint32_t(size.width));
    put32(std::uint32_t(size.height));
    put16(1);  // planes
    put16(24); // bits per pixel once decoded
    putFourcc("MJPG");
    put32(std::uint32_t(size.width) * std::uint32_t(size.height) * 3u);
    for (int i = 0; i < 4; ++i)
        put32(0);
    endChunk(strf);

    const std::int64_t indx = beginChunk("indx");
    put16(4);            // longs per entry
    putBytes("\0\0", 2); // sub-type; an index of indexes
    superIndexAt = position();
    put32(0); // entries in use
    putFourcc("00dc");
    for (int i = 0; i < 3; ++i)
        put32(0);
    for (int i = 0; i < kMaxParts * 4; ++i)
        put32(0);
    endChunk(indx);
    endChunk(strl);

    const std::int64_t odml = beginList("LIST", "odml");
    const std::int64_t dmlh = beginChunk("dmlh");
    dmlhFramesAt = position();
    for (int i = 0; i < kDmlhBytes / 4; ++i)
        put32(0);
    endChunk(dmlh);
    endChunk(odml);
    endChunk(hdrl);

    moviSizeAt = beginList("LIST", "movi");
    moviStart = moviSizeAt + 4;
    if (!file) {
        file.close();
        return false;
    }
    return true;
}

bool MjpegAviWriter::writeFrame(const std::vector<unsigned char> &jpeg)
{
    if (!file.is_open() || failed || jpeg.empty() || jpeg.size() > 0x7FFFFFFFu)
        return false;
    const std::int64_t chunkBytes = 8 + std::int64_t(jpeg.size() + (jpeg.size() & 1));
    // What the part still needs for this frame and its index entries when it ends.
    const std::int64_t indexBytes =
        32 + 8 * std::int64_t(partEntries.size() + 1) + (firstPart ? 8 + 16 * std::int64_t(partEntries.size() + 1) : 0);
    if (!partEntries.empty() && position() + chunkBytes + indexBytes - riffStart > partLimit) {
        if (int(parts.size()) + 1 >= kMaxParts) {
            failed = true; // the super index is full
            return false;
        }
        endPart();
        beginPart();
    }
    const std::int64_t sizeAt = beginChunk("00dc");
    putBytes(reinterpret_cast<const char *>(jpeg.data()), std::int64_t(jpeg.size()));
    endChunk(sizeAt);
    if (!file) {
        failed = true;
        return false;
    }
    const Entry entry{sizeAt + 4, std::uint32_t(jpeg.size())};
    partEntries.push_back(entry);
    if (firstPart)
        firstEntries.push_back(entry);
    largestFrame = std::max(largestFrame, entry.size);
    ++totalFrames;
    return true;
}

void MjpegAviWriter::close()
{
    if (!file.is_open())
        return;
    file.clear();
    endPart();
    const std::uint32_t buffer = largestFrame + 8;
    patch32(avihFramesAt, firstPartFrames);
    patch32(avihBufferAt, buffer);
    patch32(avihFramesAt - 12, std::uint32_t(std::min<double>(4294967295.0, double(buffer) * rate / scale)));
    patch32(strhLengthAt, std::uint32_t(totalFrames));
    patch32(strhBufferAt, buffer);
    patch32(dmlhFramesAt, std::uint32_t(totalFrames));
    patch32(superIndexAt, std::uint32_t(parts.size()));
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::int64_t at = superIndexAt + 4 + 4 + 12 + std::int64_t(i) * 16;
        patch32(at, std::uint32_t(std::uint64_t(parts[i].offset) & 0xFFFFFFFFu));
        patch32(at + 4, std::uint32_t(std::uint64_t(parts[i].offset) >> 32));
        patch32(at + 8, parts[i].size);
        patch32(at + 12, parts[i].frames);
    }
    file.close();
    partEntries.clear();
    firstEntries.clear();
    parts.clear();
}

void MjpegAviWriter::beginPart()
{
    riffStart = position();
    riffSizeAt = beginList("RIFF", "AVIX");
    moviSizeAt = beginList("LIST", "movi");
    moviStart = moviSizeAt + 4;
    firstPart = false;
}

void MjpegAviWriter::endPart()
{
    // The part's standard index sits at the end of its movi list; offsets count from
    // the list, so they fit 32 bits whatever the part's place in the file.
    if (!partEntries.empty()) {
        const std::int64_t ixAt = position();
        const std::int64_t ix = beginChunk("ix00");
        put16(2);            // longs per entry
        putBytes("\0\1", 2); // sub-type; an index of chunks
        put32(std::uint32_t(partEntries.size()));
        putFourcc("00dc");
        put32(std::uint32_t(std::uint64_t(moviStart) & 0xFFFFFFFFu));
        put32(std::uint32_t(std::uint64_t(moviStart) >> 32));
        put32(0);
        for (const Entry &e : partEntries) {
            put32(std::uint32_t(e.offset - moviStart));
            put32(e.size); // every frame is a key frame: bit 31 stays clear
        }
        endChunk(ix);
        parts.push_back({ixAt, std::uint32_t(position() - ixAt), std::uint32_t(partEntries.size())});
    }
    endChunk(moviSizeAt);
    if (firstPart) {
        firstPartFrames = std::uint32_t(firstEntries.size());
        const std::int64_t idx1 = beginChunk("idx1");
        for (const Entry &e : firstEntries) {
            putFourcc("00dc");
            put32(kAviifKeyframe);
            put32(std::uint32_t(e.offset - 8 - moviStart)); // from "movi" to the chunk
            put32(e.size);
        }
        endChunk(idx1);
        firstEntries.clear();
        firstEntries.shrink_to_fit();
    }
    endChunk(riffSizeAt);
    partEntries.clear();
}

std::int64_t MjpegAviWriter::position()
{
    return pos;
}

// Tracked by hand: asking the stream flushes its buffer every time.
void MjpegAviWriter::putBytes(const char *bytes, std::int64_t count)
{
    file.write(bytes, std::streamsize(count));
    pos += count;
}

void MjpegAviWriter::put32(std::uint32_t value)
{
    const char bytes[4] = {char(value & 0xFF), char((value >> 8) & 0xFF), char((value >> 16) & 0xFF),
                           char((value >> 24) & 0xFF)};
    putBytes(bytes, 4);
}

void MjpegAviWriter::put16(std::uint16_t value)
{
    const char bytes[2] = {char(value & 0xFF), char((value >> 8) & 0xFF)};
    putBytes(bytes, 2);
}

void MjpegAviWriter::putFourcc(const char *code)
{
    putBytes(code, 4);
}

void MjpegAviWriter::patch32(std::int64_t at, std::uint32_t value)
{
    const std::int64_t back = position();
    file.seekp(at);
    put32(value);
    file.seekp(back);
    pos = back;
}

std::int64_t MjpegAviWriter::beginChunk(const char *code)
{
    putFourcc(code);
    const std::int64_t sizeAt = position();
    put32(0);
    return sizeAt;
}

std::int64_t MjpegAviWriter::beginList(const char *listType, const char *code)
{
    const std::int64_t sizeAt = beginChunk(listType);
    putFourcc(code);
    return sizeAt;
}

void MjpegAviWriter::endChunk(std::int64_t sizeAt)
{
    const std::int64_t bytes = position() - sizeAt - 4;
    patch32(sizeAt, std::uint32_t(bytes));
    if (bytes & 1)
        putBytes("", 1); // chunks start on even offsets; the pad is not counted
}
