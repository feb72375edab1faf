#include "video/ffmpegstreamreader.h"

#include <opencv2/videoio.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

// Rates above this are time bases (RTSP's 90 kHz clock and the like), not frame rates.
constexpr double kMaxPlausibleFps = 1000.0;
constexpr int kCloseTimeoutMs = 1000;

double plausibleRate(AVRational rate)
{
    // FFmpeg reports an unknown rate with a zero numerator or denominator, and av_q2d would divide
    // by the latter.
    if (rate.num <= 0 || rate.den <= 0)
        return 0;
    const double fps = av_q2d(rate);
    // 30000/1001 passes as about 29.97, while 90000/1 is above the limit and becomes 0, the value
    // for "unknown".
    return std::isfinite(fps) && fps <= kMaxPlausibleFps ? fps : 0;
}

// The full-range YUVJ formats are deprecated in swscale: the plain format with the
// range given explicitly converts the same without the warning.
AVPixelFormat withoutFullRange(AVPixelFormat format, bool *fullRange)
{
    *fullRange = true;
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        return AV_PIX_FMT_YUV411P;
    default:
        *fullRange = false;
        return format;
    }
}

} // namespace

FfmpegStreamReader::~FfmpegStreamReader()
{
    release();
}

int FfmpegStreamReader::api() const
{
    return cv::CAP_FFMPEG;
}

bool FfmpegStreamReader::isOpened() const
{
    // openDecoder() sets m_decoder last, so a non-null decoder implies that the packet, the frame
    // and the stream index are valid too.
    return m_decoder != nullptr;
}

std::string FfmpegStreamReader::takeRtspTransport(std::string &url)
{
    const std::string::size_type query = url.find('?');
    if (query == std::string::npos)
        return {};
    const std::string::size_type fragment = url.find('#', query);
    const std::string tail = fragment == std::string::npos ? std::string() : url.substr(fragment);
    const std::string items =
        url.substr(query + 1, fragment == std::string::npos ? std::string::npos : fragment - query - 1);
    static const std::string kKey = "rtsp_transport=";
    std::string transport;
    std::string kept;
    std::string::size_type begin = 0;
    while (begin <= items.size()) {
        std::string::size_type end = items.find('&', begin);
        if (end == std::string::npos)
            end = items.size();
        const std::string item = items.substr(begin, end - begin);
        if (item.compare(0, kKey.size(), kKey) == 0) {
            transport = item.substr(kKey.size());
        } else if (!item.empty()) {
            if (!kept.empty())
                kept += '&';
            kept += item;
        }
        begin = end + 1;
    }
    url = url.substr(0, query) + (kept.empty() ? std::string() : '?' + kept) + tail;
    return transport;
}

int FfmpegStreamReader::interruptCallback(void *opaque)
{
    const auto *reader = static_cast<const FfmpegStreamReader *>(opaque);
    // A non-zero result makes libavformat abandon the blocking call with an error, so a time-out
    // reaches the callers as an ordinary failure.
    return Clock::now() > reader->m_deadline ? 1 : 0;
}

void FfmpegStreamReader::armDeadline(int timeoutMs)
{
    m_deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
}

bool FfmpegStreamReader::open(const std::string &url, int openTimeoutMs, int readTimeoutMs, bool lowDelay)
{
    release();
    m_lowDelay = lowDelay;
    static std::once_flag networkInit;
    std::call_once(networkInit, [] { avformat_network_init(); });

    std::string location = url;
    const std::string transport = takeRtspTransport(location);

    m_format = avformat_alloc_context();
    if (!m_format)
        return false;
    m_format->interrupt_callback.callback = &FfmpegStreamReader::interruptCallback;
    m_format->interrupt_callback.opaque = this;
    m_readTimeoutMs = readTimeoutMs;

    AVDictionary *options = nullptr;
    if (!transport.empty())
        av_dict_set(&options, "rtsp_transport", transport.c_str(), 0);
    else
        av_dict_set(&options, "rtsp_flags", "prefer_tcp", 0); // as OpenCV's capture does
    // No "fflags=nobuffer": it drops the packets read while probing the stream, the
    // first key frame with them, and the decoder then discards everything up to the
    // next one. The probed packets are decoded at once instead, so they add no delay.

    armDeadline(openTimeoutMs);
    const int opened = avformat_open_input(&m_format, location.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        m_format = nullptr; // freed by the failed open
        return false;
    }
    if (avformat_find_stream_info(m_format, nullptr) < 0 || !openDecoder()) {
        release();
        return false;
    }
    return true;
}

bool FfmpegStreamReader::openDecoder()
{
    const AVCodec *codec = nullptr;
    m_streamIndex = av_find_best_stream(m_format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (m_streamIndex < 0 || !codec)
        return false;
    AVStream *stream = m_format->streams[m_streamIndex];

    AVCodecContext *decoder = avcodec_alloc_context3(codec);
    if (!decoder)
        return false;
    if (avcodec_parameters_to_context(decoder, stream->codecpar) < 0) {
        avcodec_free_context(&decoder);
        return false;
    }
    // Frame threads hold back one frame per thread; slices cost no delay.
    if (!m_lowDelay && (codec->capabilities & (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS))) {
        decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        decoder->thread_count = 0;
    } else if (codec->capabilities & AV_CODEC_CAP_SLICE_THREADS) {
        decoder->thread_type = FF_THREAD_SLICE;
        decoder->thread_count = 0; // one per core
    } else {
        decoder->thread_type = 0;
        decoder->thread_count = 1;
    }
    if (m_lowDelay)
        decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    decoder->pkt_timebase = stream->time_base;
    if (avcodec_open2(decoder, codec, nullptr) < 0) {
        avcodec_free_context(&decoder);
        return false;
    }
    m_packet = av_packet_alloc();
    m_frame = av_frame_alloc();
    if (!m_packet || !m_frame) {
        avcodec_free_context(&decoder);
        return false;
    }
    m_decoder = decoder;

    m_fps = plausibleRate(stream->avg_frame_rate);
    if (m_fps == 0)
        m_fps = plausibleRate(stream->r_frame_rate);
    m_width = stream->codecpar->width;
    m_height = stream->codecpar->height;
    // A live stream has no length; a file, a served file or an RTSP stream of a file has.
    m_recorded = (m_format->duration != AV_NOPTS_VALUE && m_format->duration > 0)
                 || (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) || stream->nb_frames > 0;
    return true;
}

bool FfmpegStreamReader::read(cv::Mat &frame)
{
    if (!m_decoder)
        return false;
    // This limit covers the whole call, while the deadline below is renewed for each packet. With
    // 5000 ms, a packet wait begun at 4900 ms may last until about 9900 ms, which bounds the call
    // at roughly twice the time-out.
    const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(m_readTimeoutMs);
    for (;;) {
        // The decoder is emptied before it gets more input: one packet can yield several pictures,
        // and a decoder with output waiting may refuse the next packet.
        if (receiveFrame(frame))
            return true;
        // Once draining, no picture means the decoder is empty, and every later read fails until
        // the stream is opened again.
        if (m_draining)
            return false;
        // Packets that never decode to a picture end the read as silence does.
        if (Clock::now() > giveUp)
            return false;

        armDeadline(m_readTimeoutMs);
        const int result = av_read_frame(m_format, m_packet);
        if (result < 0) {
            // The end of a file or a lost stream: what the decoder still holds comes first.
            m_draining = true;
            // A null packet switches the decoder to draining; the next turns of the loop collect
            // its remaining pictures. A read time-out takes this path as well.
            avcodec_send_packet(m_decoder, nullptr);
            continue;
        }
        if (m_packet->stream_index == m_streamIndex)
            avcodec_send_packet(m_decoder, m_packet); // a broken packet is skipped
        // Packets of other streams, such as audio, are dropped here too; each packet's data has to
        // be released before the next read reuses m_packet.
        av_packet_unref(m_packet);
    }
}

bool FfmpegStreamReader::receiveFrame(cv::Mat &frame)
{
    for (;;) {
        const int result = avcodec_receive_frame(m_decoder, m_frame);
        if (result < 0)
            return false; // wants more packets, or has given up everything
        const AVStream *stream = m_format->streams[m_streamIndex];
        const int64_t pts = m_frame->best_effort_timestamp;
        double ms = -1;
        if (pts != AV_NOPTS_VALUE) {
            const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
            ms = double(pts - start) * av_q2d(stream->time_base) * 1000.0;
        }
        // A seek lands on the key frame before the time asked for: the frames up to it
        // are decoded only (half a frame early counts as there).
        const double halfFrameMs = m_fps > 0 ? 500.0 / m_fps : 20.0;
        if (m_skipBeforeMs >= 0 && ms >= 0 && ms + halfFrameMs < m_skipBeforeMs) {
            av_frame_unref(m_frame);
            continue;
        }
        m_skipBeforeMs = -1;
        const bool converted = convert(frame);
        if (converted)
            m_positionMs = ms >= 0 ? ms : (m_positionMs >= 0 && m_fps > 0 ? m_positionMs + 1000.0 / m_fps : -1);
        av_frame_unref(m_frame);
        if (converted)
            return true;
    }
}

bool FfmpegStreamReader::convert(cv::Mat &frame)
{
    const int width = m_frame->width;
    const int height = m_frame->height;
    if (width <= 0 || height <= 0)
        return false;
    bool fullRange = false;
    const AVPixelFormat source = withoutFullRange(AVPixelFormat(m_frame->format), &fullRange);
    if (m_frame->color_range == AVCOL_RANGE_JPEG)
        fullRange = true;
    m_scaler = sws_getCachedContext(m_scaler, width, height, source, width, height, AV_PIX_FMT_BGR24, SWS_BILINEAR,
                                    nullptr, nullptr, nullptr);
    if (!m_scaler)
        return false;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    int *srcTable = nullptr, *dstTable = nullptr;
    if (sws_getColorspaceDetails(m_scaler, &srcTable, &srcRange, &dstTable, &dstRange, &brightness, &contrast,
                                 &saturation)
            >= 0
        && srcRange != int(fullRange)) {
        sws_setColorspaceDetails(m_scaler, srcTable, fullRange ? 1 : 0, dstTable, dstRange, brightness, contrast,
                                 saturation);
    }

    frame.create(height, width, CV_8UC3); // keeps the buffer when the size fits
    uint8_t *destination[4] = {frame.data, nullptr, nullptr, nullptr};
    const int destinationStride[4] = {int(frame.step[0]), 0, 0, 0};
    if (sws_scale(m_scaler, m_frame->data, m_frame->linesize, 0, height, destination, destinationStride) != height)
        return false;
    m_width = width;
    m_height = height;
    return true;
}

void FfmpegStreamReader::release()
{
    if (m_scaler) {
        sws_freeContext(m_scaler);
        m_scaler = nullptr;
    }
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_decoder);
    if (m_format) {
        // Closing says goodbye to an RTSP server; a hung one must not hold us.
        armDeadline(kCloseTimeoutMs);
        avformat_close_input(&m_format);
    }
    m_streamIndex = -1;
    m_draining = false;
    m_fps = 0;
    m_width = 0;
    m_height = 0;
    m_recorded = false;
}

double FfmpegStreamReader::durationMs() const
{
    if (!m_format)
        return -1;
    if (m_format->duration != AV_NOPTS_VALUE && m_format->duration > 0)
        return double(m_format->duration) / 1000.0;
    const AVStream *stream = m_format->streams[m_streamIndex];
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return double(stream->duration) * av_q2d(stream->time_base) * 1000.0;
    return -1;
}

bool FfmpegStreamReader::seekMs(double ms)
{
    if (!m_decoder || !m_recorded)
        return false;
    const AVStream *stream = m_format->streams[m_streamIndex];
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    const int64_t target = start + int64_t(std::max(0.0, ms) / 1000.0 / av_q2d(stream->time_base));
    armDeadline(m_readTimeoutMs);
    if (av_seek_frame(m_format, m_streamIndex, target, AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    avcodec_flush_buffers(m_decoder);
    m_draining = false;
    m_skipBeforeMs = std::max(0.0, ms);
    m_positionMs = -1;
    return true;
}
