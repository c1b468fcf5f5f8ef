// What differs between the FFmpeg majors the library builds against (5.1 on Debian 12, 7.x).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/frame.h>
#include <libavutil/version.h>
}

namespace cdl_media {

// The stream's coded side data of one type, or null.
inline const uint8_t* stream_side_data(const AVStream* stream, AVPacketSideDataType type,
                                       size_t* size) {
  *size = 0;
#if LIBAVFORMAT_VERSION_MAJOR >= 61
  const AVPacketSideData* entry = av_packet_side_data_get(
      stream->codecpar->coded_side_data, stream->codecpar->nb_coded_side_data, type);
  if (!entry) return nullptr;
  *size = entry->size;
  return entry->data;
#else
  return av_stream_get_side_data(stream, type, size);
#endif
}

// Removes one type of the stream's coded side data (output streams).
inline void stream_remove_side_data(AVStream* stream, AVPacketSideDataType type) {
#if LIBAVFORMAT_VERSION_MAJOR >= 61
  av_packet_side_data_remove(stream->codecpar->coded_side_data,
                             &stream->codecpar->nb_coded_side_data, type);
#else
  for (int i = 0; i < stream->nb_side_data; ++i) {
    if (stream->side_data[i].type != type) continue;
    av_freep(&stream->side_data[i].data);
    stream->side_data[i] = stream->side_data[stream->nb_side_data - 1];
    --stream->nb_side_data;
    break;
  }
#endif
}

// A Dolby Vision configuration record is read only when it is at least as long as the linked
// FFmpeg's record (8 bytes in 5.1, 9 in 7.x).
constexpr size_t kDoviRecordSize = sizeof(AVDOVIDecoderConfigurationRecord);

// The sample formats an encoder takes, terminated by AV_SAMPLE_FMT_NONE, or null when any.
inline const AVSampleFormat* encoder_sample_formats(const AVCodec* codec) {
#if LIBAVCODEC_VERSION_MAJOR >= 61
  const void* formats = nullptr;
  int count = 0;
  if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &formats,
                                   &count) < 0)
    return nullptr;
  return static_cast<const AVSampleFormat*>(formats);
#else
  return codec->sample_fmts;
#endif
}

// Sample rates an encoder takes, 0-terminated, or null when any.
inline const int* encoder_sample_rates(const AVCodec* codec) {
#if LIBAVCODEC_VERSION_MAJOR >= 61
  const void* rates = nullptr;
  int count = 0;
  if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_SAMPLE_RATE, 0, &rates, &count) <
      0)
    return nullptr;
  return static_cast<const int*>(rates);
#else
  return codec->supported_samplerates;
#endif
}

// Pixel formats an encoder takes, AV_PIX_FMT_NONE-terminated, or null when any.
inline const AVPixelFormat* encoder_pixel_formats(const AVCodec* codec) {
#if LIBAVCODEC_VERSION_MAJOR >= 61
  const void* formats = nullptr;
  int count = 0;
  if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_PIX_FORMAT, 0, &formats,
                                   &count) < 0)
    return nullptr;
  return static_cast<const AVPixelFormat*>(formats);
#else
  return codec->pix_fmts;
#endif
}

// A frame's duration in its time base (AVFrame::duration from 6.0 on).
inline void set_frame_duration(AVFrame* frame, int64_t duration) {
#if LIBAVUTIL_VERSION_MAJOR >= 58
  frame->duration = duration;
#else
  frame->pkt_duration = duration;
#endif
}

}  // namespace cdl_media
