#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// An AVI file of Motion-JPEG frames that arrive already encoded, so that frames can be
// compressed on several threads and stored in order by one. The file is AVI 1.0 with an
// idx1 index for its first part and OpenDML (AVIX parts with their own indexes) beyond
// it, which lets a file grow past the RIFF size limit and stays readable by players that
// only know AVI 1.0 for its first part.
class MjpegAviWriter
{
public:
    // Each RIFF part stays below this many bytes; small values only serve tests.
    static constexpr std::int64_t kDefaultPartBytes = std::int64_t(1) << 30;

    MjpegAviWriter() = default;
    MjpegAviWriter(const MjpegAviWriter &) = delete;
    MjpegAviWriter &operator=(const MjpegAviWriter &) = delete;
    ~MjpegAviWriter();

    // Creates (or truncates) the file; false when it cannot be written.
    bool open(const std::string &path, double fps, cv::Size frameSize, std::int64_t partBytes = kDefaultPartBytes);
    bool isOpened() const { return file.is_open(); }
    // Appends one JPEG frame; false (and nothing stored) once the file cannot be written.
    bool writeFrame(const std::vector<unsigned char> &jpeg);
    // Writes the indexes, fills in the headers and closes the file.
    void close();

    long long framesWritten() const { return totalFrames; }
    cv::Size frameSize() const { return size; }

    // The rate AVI stores: fps as rate / scale with scale a power of ten, as close as
    // three decimals allow (the way OpenCV's FFmpeg writer stores it).
    static void frameRate(double fps, std::uint32_t *rate, std::uint32_t *scale);

private:
    struct Entry
    {
        std::int64_t offset; // of the chunk's data, in the file
        std::uint32_t size;
    };
    struct PartIndex
    {
        std::int64_t offset; // of the ix00 chunk
        std::uint32_t size;
        std::uint32_t frames;
    };

    void beginPart();
    void endPart();
    std::int64_t position();
    void putBytes(const char *bytes, std::int64_t count);
    void put32(std::uint32_t value);
    void put16(std::uint16_t value);
    void putFourcc(const char *code);
    void patch32(std::int64_t at, std::uint32_t value);
    std::int64_t beginChunk(const char *code); // returns where its size goes
    void endChunk(std::int64_t sizeAt);
    std::int64_t beginList(const char *listType, const char *code);

    std::fstream file;
    bool failed = false;
    std::int64_t pos = 0;
    std::int64_t partLimit = kDefaultPartBytes;
    cv::Size size;
    std::uint32_t rate = 30, scale = 1;
    long long totalFrames = 0;
    std::uint32_t largestFrame = 0;

    std::int64_t riffSizeAt = 0, riffStart = 0, moviSizeAt = 0, moviStart = 0;
    bool firstPart = true;
    std::uint32_t firstPartFrames = 0;
    std::vector<Entry> partEntries;  // frames of the part being written
    std::vector<Entry> firstEntries; // for idx1
    std::vector<PartIndex> parts;

    // Header fields filled in at close.
    std::int64_t avihFramesAt = 0, avihBufferAt = 0, strhLengthAt = 0, strhBufferAt = 0, dmlhFramesAt = 0,
                 superIndexAt = 0;
};
