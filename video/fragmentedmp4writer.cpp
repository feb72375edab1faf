#include "video/fragmentedmp4writer.h"

#include "core/channelswap.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace {
const AVCodec *findEncoder()
{
    // x264 first: its fast presets keep up with 720p on a core or two.
    if (const AVCodec *x264 = avcodec_find_encoder_by_name("libx264"))
        return x264;
    return avcodec_find_encoder(AV_CODEC_ID_H264);
}

// x264 reports its settings and statistics for every file at the default level; left
// at that default, libav says what OpenCV's FFmpeg back end lets it say: errors.
void quietLibav()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO)
            av_log_set_level(AV_LOG_ERROR);
    });
}
} // namespace

FragmentedMp4Writer::~FragmentedMp4Writer()
{
    close();
}

bool FragmentedMp4Writer::hasEncoder()
{
    return findEncoder() != nullptr;
}

bool FragmentedMp4Writer::open(const std::string &path, double fps, cv::Size frameSize, int encoderThreads)
{
    close();
    const AVCodec *codec = findEncoder();
    // 4:2:0 needs even sides: an odd last column or row is left out, where OpenCV's
    // writer scales the frame by as much.
    const cv::Size encoded(frameSize.width & ~1, frameSize.height & ~1);
    if (!codec || encoded.width <= 0 || encoded.height <= 0 || !(fps > 0.0))
        return false;
    quietLibav();
    if (avformat_alloc_output_context2(&format, nullptr, "mp4", path.c_str()) < 0 || !format) {
        freeAll();
        return false;
    }
    const AVRational rate = av_d2q(fps, 100000);
    encoder = avcodec_alloc_context3(codec);
    stream = avformat_new_stream(format, nullptr);
    picture = av_frame_alloc();
    packet = av_packet_alloc();
    if (!encoder || !stream || !picture || !packet) {
        freeAll();
        return false;
    }
    encoder->width = encoded.width;
    encoder->height = encoded.height;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = av_inv_q(rate);
    encoder->framerate = rate;
    encoder->sample_aspect_ratio = AVRational{1, 1};
    // One keyframe a second of video, so no fragment is longer than that.
    encoder->gop_size = std::max(1, int(std::floor(fps)));
    encoder->max_b_frames = 0;
    // cv::cvtColor's I420 is BT.601 in limited range; say so, or HD players assume BT.709.
    encoder->color_range = AVCOL_RANGE_MPEG;
    encoder->colorspace = AVCOL_SPC_SMPTE170M;
    encoder->color_primaries = AVCOL_PRI_SMPTE170M;
    encoder->color_trc = AVCOL_TRC_SMPTE170M;
    encoder->thread_count = encoderThreads > 0 ? encoderThreads
                                               : std::clamp(int(std::thread::hardware_concurrency()) - 1, 1, 4);
    if (format->oformat->flags & AVFMT_GLOBALHEADER)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER; // the sample-less header carries SPS/PPS
    AVDictionary *codecOptions = nullptr;
    if (std::string(codec->name) == "libx264") {
        av_dict_set(&codecOptions, "preset", "veryfast", 0);
        // No frame held back for look-ahead or frame threads: each frame comes out as
        // it goes in, so the time-driven fragments below hold everything handed over.
        av_dict_set(&codecOptions, "tune", "zerolatency", 0);
        av_dict_set_int(&codecOptions, "crf", kConstantRateFactor, 0);
        av_dict_set(&codecOptions, "forced-idr", "1", 0);
    }
    const int opened = avcodec_open2(encoder, codec, &codecOptions);
    av_dict_free(&codecOptions);
    if (opened < 0 || avcodec_parameters_from_context(stream->codecpar, encoder) < 0) {
        freeAll();
        return false;
    }
    stream->time_base = encoder->time_base;
    stream->avg_frame_rate = rate;
    stream->r_frame_rate = rate;
    if (avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
        freeAll();
        return false;
    }
    AVDictionary *muxOptions = nullptr;
    av_dict_set(&muxOptions, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    const int header = avformat_write_header(format, &muxOptions);
    av_dict_free(&muxOptions);
    if (header < 0) {
        freeAll();
        return false;
    }
    avio_flush(format->pb);

    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = encoded.width;
    picture->height = encoded.height;
    yuv.create(encoded.height * 3 / 2, encoded.width, CV_8UC1);
    size = frameSize;
    frames = 0;
    failed = false;
    pending = false;
    return true;
}

bool FragmentedMp4Writer::writeFrame(const cv::Mat &frame, Clock::time_point handedAt)
{
    if (!format || failed)
        return false;
    if (frame.empty() || frame.size() != size || frame.depth() != CV_8U)
        return true;
    const cv::Mat even = frame(cv::Rect(0, 0, picture->width, picture->height));
    if (frame.channels() != 1 && frame.channels() != 3 && frame.channels() != 4)
        return true;
    try {
        velmora::toI420(even, yuv);
    } catch (const cv::Exception &) {
        return true;
    }
    // The picture does not own `yuv`, so the encoder takes a copy and the buffer is free
    // for the next frame.
    av_image_fill_arrays(picture->data, picture->linesize, yuv.data, AV_PIX_FMT_YUV420P, picture->width,
                         picture->height, 1);
    picture->pts = frames;
    if (avcodec_send_frame(encoder, picture) < 0) {
        failed = true;
        return false;
    }
    ++frames;
    lastHandedAt = handedAt;
    return writePackets();
}

bool FragmentedMp4Writer::writePackets()
{
    for (;;) {
        const int received = avcodec_receive_packet(encoder, packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            break;
        if (received < 0) {
            failed = true;
            return false;
        }
        if (packet->duration <= 0)
            packet->duration = 1;
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // A keyframe makes the muxer write out the fragment before it and start another.
        const bool startsFragment = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        const int written = av_write_frame(format, packet);
        av_packet_unref(packet);
        if (written < 0) {
            failed = true;
            return false;
        }
        avio_flush(format->pb);
        if (startsFragment || !pending) {
            pending = true;
            pendingSince = lastHandedAt;
        }
    }
    // The first frame goes out at once: a file on disk always opens.
    if (pending && (frames == 1 || Clock::now() >= flushDue()))
        flushFragment();
    return !failed && format->pb->error >= 0;
}

FragmentedMp4Writer::Clock::time_point FragmentedMp4Writer::flushDue() const
{
    if (!pending)
        return Clock::time_point::max();
    return pendingSince + std::chrono::milliseconds(kFragmentMs);
}

void FragmentedMp4Writer::flushFragment()
{
    if (!format || !pending || failed)
        return;
    pending = false;
    // A null packet makes the MP4 muxer write out the fragment it collects.
    if (av_write_frame(format, nullptr) < 0)
        failed = true;
    avio_flush(format->pb);
    if (format->pb->error < 0)
        failed = true;
}

void FragmentedMp4Writer::close()
{
    if (!format)
        return;
    if (!failed && avcodec_send_frame(encoder, nullptr) >= 0)
        writePackets();
    if (!failed)
        av_write_trailer(format);
    freeAll();
}

void FragmentedMp4Writer::freeAll()
{
    if (format && format->pb)
        avio_closep(&format->pb);
    avformat_free_context(format);
    format = nullptr;
    stream = nullptr;
    avcodec_free_context(&encoder);
    av_frame_free(&picture);
    av_packet_free(&packet);
    yuv.release();
    pending = false;
}
