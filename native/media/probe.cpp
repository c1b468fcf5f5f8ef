// The probe and capability texts.
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include "cinderlux_ffmpeg.h"
#include "internal/compat.h"
#include "internal/job.h"
#include "internal/picture.h"

namespace cdl_media {
namespace {

// Missing, zero and negative values become 0, and so does a zero denominator, which could not be
// divided by. 180000 at 1/90000 gives 2000000.
int64_t to_microseconds(int64_t value, AVRational time_base) {
  if (value == AV_NOPTS_VALUE || value <= 0 || time_base.den == 0) return 0;
  return av_rescale_q(value, time_base, AVRational{1, 1000000});
}

const char* stream_type(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO:
      return "video";
    case AVMEDIA_TYPE_AUDIO:
      return "audio";
    case AVMEDIA_TYPE_SUBTITLE:
      return "subtitle";
    case AVMEDIA_TYPE_ATTACHMENT:
      return "attachment";
    default:
      return "other";
  }
}

// An absent tag reads as an empty string. The text belongs to the stream's dictionary, so it must
// be used before the input closes.
const char* metadata(const AVStream* stream, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(stream->metadata, key, nullptr, 0);
  return entry ? entry->value : "";
}

// Writes one complete object with no comma around it; write_probe puts the commas between streams.
// Fields for video or audio sit between the shared ones.
void write_stream(JsonOut& out, AVFormatContext* fmt, unsigned index) {
  AVStream* stream = fmt->streams[index];
  const AVCodecParameters* par = stream->codecpar;
  out.format("{\"index\":%u,\"type\":", index);
  out.string(stream_type(par->codec_type));
  out.raw(",\"codec\":");
  out.string(avcodec_get_name(par->codec_id));
  out.raw(",\"decodable\":");
  // This tells that a decoder is registered, not that it would open this stream.
  out.boolean(avcodec_find_decoder(par->codec_id) != nullptr);
  out.format(",\"duration_us\":%lld",
             static_cast<long long>(to_microseconds(stream->duration, stream->time_base)));
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    // Rates stay fractions so that values such as 30000/1001 are exact; a numerator of 0 means
    // unknown.
    const AVRational guessed = av_guess_frame_rate(fmt, stream, nullptr);
    out.format(",\"width\":%d,\"height\":%d,\"fps_num\":%d,\"fps_den\":%d", par->width, par->height,
               guessed.num, guessed.den);
    out.format(",\"avg_fps_num\":%d,\"avg_fps_den\":%d,\"rotation\":%d", stream->avg_frame_rate.num,
               stream->avg_frame_rate.den, rotation_degrees(stream_rotation(stream)));
    out.raw(",\"attached_pic\":");
    out.boolean(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
    out.raw(",\"color_transfer\":");
    const char* transfer = av_color_transfer_name(par->color_trc);
    out.string(transfer ? transfer : "unknown");
    out.raw(",\"pixel_format\":");
    const char* pixel = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
    out.string(pixel ? pixel : "unknown");
    size_t size = 0;
    // Fields are read by byte offset, so the size test has to come before dovi[2] and dovi[5].
    const uint8_t* dovi = stream_side_data(stream, AV_PKT_DATA_DOVI_CONF, &size);
    if (dovi && size >= kDoviRecordSize) {
      out.format(",\"dv_profile\":%d,\"dv_enhancement_layer\":", int(dovi[2]));
      out.boolean(dovi[5] != 0);
    }
  } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    out.format(",\"sample_rate\":%d,\"channels\":%d", par->sample_rate, par->ch_layout.nb_channels);
  }
  out.raw(",\"language\":");
  out.string(metadata(stream, "language"));
  out.raw(",\"title\":");
  out.string(metadata(stream, "title"));
  out.raw(",\"default\":");
  out.boolean(stream->disposition & AV_DISPOSITION_DEFAULT);
  out.raw(",\"forced\":");
  out.boolean(stream->disposition & AV_DISPOSITION_FORCED);
  out.raw("}");
}

void write_probe(JsonOut& out, AVFormatContext* fmt) {
  out.raw("{\"container\":");
  out.string(fmt->iformat && fmt->iformat->name ? fmt->iformat->name : "");
  // The container duration is already in microseconds, unlike the stream ones, so it needs no
  // conversion; an unknown one is negative and becomes 0.
  out.format(",\"duration_us\":%lld,\"bit_rate\":%lld,\"streams\":[",
             static_cast<long long>(fmt->duration > 0 ? fmt->duration : 0),
             static_cast<long long>(fmt->bit_rate));
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (i) out.raw(",");
    write_stream(out, fmt, i);
  }
  out.raw("]}");
}

// Candidates, not promises: cdl_media_capabilities reports a name when the linked libraries have
// it, and keeps this order.
constexpr const char* kEncoders[] = {"h264_videotoolbox",
                                     "h264_mediacodec",
                                     "mpeg4",
                                     "aac",
                                     "pcm_s16le",
                                     "png",
                                     "mjpeg",
                                     "libx264",
                                     "libx265",
                                     "libaom-av1",
                                     "libvpx",
                                     "libvpx-vp9",
                                     "libmp3lame",
                                     "libopus",
                                     "subrip",
                                     "ass",
                                     "ssa",
                                     "webvtt",
                                     "mov_text",
                                     "libwebp",
                                     "libwebp_anim"};
constexpr const char* kMuxers[] = {"mp4",  "ipod",   "matroska", "wav", "mp3",  "flac",
                                   "webm", "ogg",    "opus",     "ivf", "dash", "srt",
                                   "ass",  "webvtt", "sup",      "vob", "webp", "chromaprint"};

// A video encoder counts only when it opens at 640x360.
bool video_encoder_opens(const AVCodec* codec, const char* name) {
  // Hardware encoders can be registered and still be refused by the device, so a trial open is the
  // test that counts.
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (!context) return false;
  context->width = 640;
  context->height = 360;
  context->time_base = AVRational{1, 25};
  context->framerate = AVRational{25, 1};
  // The trial must offer a pixel format the encoder takes, or a usable encoder would be left out:
  // png has no YUV input and mjpeg expects full-range YUV.
  context->pix_fmt = !std::strcmp(name, "png")     ? AV_PIX_FMT_RGB24
                     : !std::strcmp(name, "mjpeg") ? AV_PIX_FMT_YUVJ420P
                                                   : AV_PIX_FMT_YUV420P;
  context->bit_rate = 1000000;
  context->thread_count = 2;
  // x265 has its own thread pools and its own logging, which go by its own parameters.
  if (!std::strcmp(name, "libx265"))
    av_opt_set(context->priv_data, "x265-params", "pools=none:log-level=error", 0);
  const bool opened = avcodec_open2(context, codec, nullptr) >= 0;
  avcodec_free_context(&context);
  return opened;
}

// Starts with a comma, so another member must come before it. The caller closes the bracket after
// its last write_name.
void write_names_start(JsonOut& out, const char* key, bool* first) {
  out.raw(",");
  out.key(key);
  out.raw("[");
  *first = true;
}

void write_name(JsonOut& out, const char* name, bool* first) {
  if (!*first) out.raw(",");
  *first = false;
  out.string(name);
}

}  // namespace
}  // namespace cdl_media

using namespace cdl_media;

extern "C" {

// Returns 0 with the text in *out, else a code: 1 for a bad request, 7 when no text could be made,
// 8 for a timeout, otherwise what map_error picks. *out is first written once the arguments pass
// the check below.
int32_t cdl_media_probe(const char* request, char** out) {
  // strnlen stops one byte past the limit, so an overlong request is refused without reading it to
  // its end.
  if (!request || !out || strnlen(request, kRequestMax + 1) > kRequestMax) return 1;
  *out = nullptr;
  install_silent_log();
  char input[kPathCapacity];
  if (!json_string(request, "input", input, sizeof input)) return 1;
  int64_t timeout_ms = json_int(request, "timeout_ms", 15000);
  // An out-of-range value falls back to the default and is not clamped: 200000 gives 15000, not
  // 120000.
  if (timeout_ms < 100 || timeout_ms > 120000) timeout_ms = 15000;
  InputGuard guard;
  // The deadline is a monotonic time in microseconds, set before open_input so that the time spent
  // opening counts.
  guard.deadline_us = av_gettime_relative() + timeout_ms * 1000;
  AVFormatContext* fmt = nullptr;
  const int result = open_input(input, &guard, &fmt);
  // The flag is asked first, so a timeout gives 8 whatever error the open ended with.
  if (result < 0) return guard.timed_out ? 8 : map_error(result, guard);
  JsonOut text;
  write_probe(text, fmt);
  // Closed before the text is checked, so the failure path below releases the input too.
  close_input(&fmt);
  char* written = text.take();
  if (!written) return 7;
  *out = written;
  return 0;
}

char* cdl_media_capabilities(void) {
  install_silent_log();
  JsonOut out;
  out.format("{\"abi\":%d,\"ffmpeg\":", 1);
  const char* version = av_version_info();
  out.string(version ? version : "");
  bool first;
  write_names_start(out, "encoders", &first);
  for (const char* name : kEncoders) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) continue;
    // Audio and subtitle encoders count once registered; the trial open is for video.
    if (codec->type == AVMEDIA_TYPE_VIDEO && !video_encoder_opens(codec, name)) continue;
    write_name(out, name, &first);
  }
  out.raw("]");
  write_names_start(out, "muxers", &first);
  for (const char* name : kMuxers)
    if (av_guess_format(name, nullptr, nullptr)) write_name(out, name, &first);
  out.raw("]");
  write_names_start(out, "decoders", &first);
  // Each walk keeps its position in state, so it must be null again before the next list starts.
  void* state = nullptr;
  // The walk yields encoders as well, hence the decoder test.
  while (const AVCodec* codec = av_codec_iterate(&state))
    if (av_codec_is_decoder(codec)) write_name(out, codec->name, &first);
  out.raw("]");
  write_names_start(out, "filters", &first);
  state = nullptr;
  while (const AVFilter* filter = av_filter_iterate(&state)) write_name(out, filter->name, &first);
  out.raw("]");
  write_names_start(out, "bitstream_filters", &first);
  state = nullptr;
  while (const AVBitStreamFilter* filter = av_bsf_iterate(&state))
    write_name(out, filter->name, &first);
  out.raw("]}");
  return out.take();
}

}  // extern "C"
