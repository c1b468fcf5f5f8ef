// Video, audio and SubRip encoding of the transcode operation.
#include "internal/reencode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "internal/compat.h"

namespace cdl_media {
namespace {

// Turns packets of one input stream into packets of another codec and gives them to the shared
// muxer. A setup function opens a route's decoder and encoder and describes the output stream, so
// it runs before the container header is written. decode_packet trims decoded frames to the range
// and passes them through scaling, or through resampling and a sample queue, to drain_encoder,
// which writes the result; subrip_packet handles subtitles event by event. What must last between
// packets sits in StreamRoute, and output time is input time minus the range start. flush_route
// empties a route at the end of input.
constexpr AVRational kMicroseconds{1, 1000000};
// Samples per frame for encoders that report a frame size of 0, meaning that they take frames of
// any length, as PCM does.
constexpr int kDefaultFrameSize = 4096;
// Upper bound in bytes for one encoded subtitle event; subrip_packet allocates this much per event
// and releases it before writing.
constexpr int kSubtitleBuffer = 1048576;

// True for the PQ and HLG curves. setup_video_encoder uses it to choose between BT.709 colour tags
// and the decoder's own.
bool is_hdr_transfer(AVColorTransferCharacteristic transfer) {
  return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
}

int find_encoder(JobRun& run, const char* key, const char* fallback, AVMediaType type,
                 const AVCodec** out) {
  char name[32];
  // A job that does not name an encoder gets the fallback; a name that is given but unknown fails
  // below instead of falling back.
  if (!run.string_field(key, name, sizeof name)) std::snprintf(name, sizeof name, "%s", fallback);
  *out = avcodec_find_encoder_by_name(name);
  // The type check refuses an audio encoder named under the video key, and the reverse, before a
  // context is configured for the wrong medium.
  return *out && (*out)->type == type ? 0 : AVERROR_ENCODER_NOT_FOUND;
}

// Saturates instead of wrapping: a plain cast would turn 4294967297 into 1, while this gives
// 2147483647.
int clamp_int(int64_t value) { return int(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

// Players rotate by the stream's display matrix, so the encoded stream keeps it.
int copy_display_matrix(const AVStream* in, AVStream* out) {
  size_t size = 0;
  const uint8_t* matrix = stream_side_data(in, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // A stream without a matrix needs no rotation, so this counts as success.
  if (!matrix || !size) return 0;
#if LIBAVFORMAT_VERSION_MAJOR >= 61
  AVPacketSideData* entry =
      av_packet_side_data_new(&out->codecpar->coded_side_data, &out->codecpar->nb_coded_side_data,
                              AV_PKT_DATA_DISPLAYMATRIX, size, 0);
  if (!entry) return AVERROR(ENOMEM);
  std::memcpy(entry->data, matrix, size);
#else
  uint8_t* data = av_stream_new_side_data(out, AV_PKT_DATA_DISPLAYMATRIX, size);
  if (!data) return AVERROR(ENOMEM);
  std::memcpy(data, matrix, size);
#endif
  return 0;
}

// Writes out whatever the encoder has ready. It runs after every frame sent, so the encoder's
// output does not pile up until it refuses the next frame.
int drain_encoder(const EncodeTarget& target, StreamRoute* route) {
  AVPacket* packet = av_packet_alloc();
  if (!packet) return AVERROR(ENOMEM);
  int result;
  for (;;) {
    result = avcodec_receive_packet(route->encoder, packet);
    // EAGAIN means the encoder wants more input and EOF that it is fully flushed; both are the
    // normal end of this loop, not errors.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
      result = 0;
      break;
    }
    if (result < 0) break;
    packet->stream_index = route->output_index;
    // The muxer may have replaced the stream's time base when the header was written, so it is
    // read afresh here. For example pts 3 at 1/25 becomes 1536 at 1/12800.
    av_packet_rescale_ts(packet, route->encoder->time_base, route->output->time_base);
    // The call takes over the packet's reference and leaves the packet blank, which is why one
    // packet serves the whole loop.
    result = av_interleaved_write_frame(target.output, packet);
    if (result < 0) break;
  }
  av_packet_free(&packet);
  return result;
}

// Takes a decoded frame through tone_map into route->mapped, scales that into the reused
// route->scaled, gives it a timestamp in encoder ticks and encodes it. The caller keeps ownership
// of `frame`.
int video_frame(const EncodeTarget& target, StreamRoute* route, const AVFrame* frame) {
  int result = tone_map(&route->tone, frame, route->mapped);
  if (result < 0) return result;
  AVFrame* mapped = route->mapped;
  AVCodecContext* encoder = route->encoder;
  // The scaler is kept between frames and rebuilt only when the picture size or pixel format
  // changes in mid-stream. After a failed rebuild it is null, so a later call tries again.
  if (!route->scaler || route->scaler_width != mapped->width ||
      route->scaler_height != mapped->height || route->scaler_format != mapped->format) {
    sws_freeContext(route->scaler);
    route->scaler =
        sws_getContext(mapped->width, mapped->height, AVPixelFormat(mapped->format), encoder->width,
                       encoder->height, encoder->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!route->scaler) {
      av_frame_unref(mapped);
      return AVERROR(EINVAL);
    }
    route->scaler_width = mapped->width;
    route->scaler_height = mapped->height;
    route->scaler_format = mapped->format;
  }
  // The encoder may still hold a reference to the previous picture in this buffer. This step moves
  // to a fresh buffer in that case; without it sws_scale would overwrite a picture that is waiting
  // to be encoded.
  result = av_frame_make_writable(route->scaled);
  if (result >= 0)
    sws_scale(route->scaler, mapped->data, mapped->linesize, 0, mapped->height, route->scaled->data,
              route->scaled->linesize);
  // Released before the result is looked at, so that the mapped frame is empty for the next call
  // on success and failure alike.
  av_frame_unref(mapped);
  if (result < 0) return result;

  int64_t pts;
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
    // Goes through microseconds because the range start is kept in them. With a 1/90000 time base,
    // timestamp 1026000 is 11.4 s; a range start of 11 s leaves 400000 us, which is tick 10 at 25
    // fps.
    const int64_t us =
        av_rescale_q(frame->best_effort_timestamp, route->input->time_base, kMicroseconds) -
        target.start_us;
    pts = av_rescale_q(us, kMicroseconds, encoder->time_base);
  } else {
    // A frame without a timestamp follows the last encoded one by a tick, which is one frame
    // because the time base is the inverse of the frame rate.
    pts = route->last_video_pts == AV_NOPTS_VALUE ? 0 : route->last_video_pts + 1;
  }
  // Encoders refuse repeated or decreasing timestamps (a 1000 fps stream encoded at 25 fps).
  if (pts < 0 || (route->last_video_pts != AV_NOPTS_VALUE && pts <= route->last_video_pts))
    return 0;
  // Only frames that get past the check move this value, so the first frame to reach a tick wins.
  // At 25 fps, source frames from 0 to 19 ms all round to tick 0 and one is encoded; the frame at
  // 20 ms opens tick 1.
  route->last_video_pts = pts;
  route->scaled->pts = pts;
  result = avcodec_send_frame(encoder, route->scaled);
  if (result < 0) return result;
  return drain_encoder(target, route);
}

// Resamples `frame` (null: drain) into the queue and encodes every encoder-sized frame of it.
int audio_frame(const EncodeTarget& target, StreamRoute* route, const AVFrame* frame) {
  AVCodecContext* encoder = route->encoder;
  const int channels = encoder->ch_layout.nb_channels;
  // An upper bound that includes samples still held back in the resampler. With a null frame it
  // covers just that remainder, and zero skips the conversion.
  const int wanted = swr_get_out_samples(route->resampler, frame ? frame->nb_samples : 0);
  if (wanted > 0) {
    uint8_t** buffer = nullptr;
    int result = av_samples_alloc_array_and_samples(&buffer, nullptr, channels, wanted,
                                                    encoder->sample_fmt, 0);
    if (result < 0) return result;
    int converted = swr_convert(route->resampler, buffer, wanted,
                                frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                                frame ? frame->nb_samples : 0);
    // The queue grows by itself when it is full, so a short write can only be a failure and is
    // reported as lack of memory.
    if (converted > 0 && av_audio_fifo_write(route->samples, reinterpret_cast<void**>(buffer),
                                             converted) < converted)
      converted = AVERROR(ENOMEM);
    // The samples of all channels lie in one block that starts at the first pointer; it has to go
    // before the array that holds the pointers.
    av_freep(&buffer[0]);
    av_freep(&buffer);
    if (converted < 0) return converted;
  }
  const int frame_size = encoder->frame_size > 0 ? encoder->frame_size : kDefaultFrameSize;
  // While input lasts only full frames leave the queue; draining also sends the short rest. With
  // frames of 1024, a queue of 2500 yields two frames and keeps 452 samples, which the drain call
  // sends as the last frame.
  while (av_audio_fifo_size(route->samples) >= frame_size ||
         (!frame && av_audio_fifo_size(route->samples) > 0)) {
    const int count = std::min(av_audio_fifo_size(route->samples), frame_size);
    AVFrame* out = av_frame_alloc();
    if (!out) return AVERROR(ENOMEM);
    out->nb_samples = count;
    out->format = encoder->sample_fmt;
    out->sample_rate = encoder->sample_rate;
    int result = av_channel_layout_copy(&out->ch_layout, &encoder->ch_layout);
    // The buffer is sized from the sample count, format and channel layout, so those must be set
    // first.
    if (result >= 0) result = av_frame_get_buffer(out, 0);
    if (result >= 0) {
      if (av_audio_fifo_read(route->samples, reinterpret_cast<void**>(out->data), count) < count) {
        result = AVERROR(EIO);
      } else {
        // Timestamps count samples, since the encoder's time base is one over its sample rate.
        // decode_packet sets the starting value from the first kept frame; after that the count
        // alone moves it.
        out->pts = route->next_audio_pts;
        route->next_audio_pts += count;
        result = avcodec_send_frame(encoder, out);
      }
    }
    av_frame_free(&out);
    if (result < 0) return result;
    if ((result = drain_encoder(target, route)) < 0) return result;
  }
  if (!frame) {
    // A null frame tells the encoder that no more input comes, which makes it give up the packets
    // it still holds. EOF means it was told before.
    const int result = avcodec_send_frame(encoder, nullptr);
    if (result < 0 && result != AVERROR_EOF) return result;
    return drain_encoder(target, route);
  }
  return 0;
}

}  // namespace

// Opens the decoder, derives size and rate from it, opens the encoder and prepares the frames that
// video_frame reuses. Whatever was created before a failure stays in the route for free_route.
int setup_video_encoder(const EncodeTarget& target, StreamRoute* route) {
  JobRun& run = *target.run;
  const AVCodec* codec;
  int result = find_encoder(run, "video_codec", "mpeg4", AVMEDIA_TYPE_VIDEO, &codec);
  if (result < 0) return result;
  if ((result = open_decoder(route->input, 4, &route->decoder)) < 0) return result;
  const AVCodecContext* decoder = route->decoder;
  int width, height;
  fit_size(decoder->width, decoder->height, clamp_int(run.int_field("max_long", 0)),
           clamp_int(run.int_field("max_short", 0)), &width, &height);
  AVRational rate = av_guess_frame_rate(run.input(), route->input, nullptr);
  // Without a usable rate, or with one above 120, the stream is encoded at 25 fps and video_frame
  // drops the surplus frames.
  if (rate.num <= 0 || rate.den <= 0 || av_q2d(rate) > 120) rate = AVRational{25, 1};
  // MPEG-4 allows no time base denominator above 65535, and the rate's numerator becomes that
  // denominator. 30000/1001 passes unchanged; larger terms are replaced by the nearest fraction
  // that fits.
  av_reduce(&rate.num, &rate.den, rate.num, rate.den, 65535);

  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  if (!encoder) return AVERROR(ENOMEM);
  route->encoder = encoder;
  encoder->width = width;
  encoder->height = height;
  encoder->framerate = rate;
  encoder->time_base = av_inv_q(rate);
  encoder->sample_aspect_ratio = decoder->sample_aspect_ratio;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->bit_rate = run.int_field("video_bitrate", 2500000);
  // Without B-frames packets leave the encoder in display order.
  encoder->max_b_frames = 0;
  encoder->thread_count = 4;
  // A key frame at least about every two seconds: 23.976 fps gives 48.45, cut to 48 frames.
  encoder->gop_size = int(2 * av_q2d(rate) + 0.5);
  // libx265 sizes its worker pool from its own parameters, so the limit of four is given to it
  // separately.
  if (!std::strcmp(codec->name, "libx265"))
    av_opt_set(encoder->priv_data, "x265-params", "pools=4:log-level=error", 0);
  // Copying the tags of an HDR source here would make players apply the HDR curve to pictures that
  // are already SDR.
  if (is_hdr_transfer(decoder->color_trc)) {
    // The frames are tone-mapped to BT.709 on the way.
    encoder->color_primaries = AVCOL_PRI_BT709;
    encoder->color_trc = AVCOL_TRC_BT709;
    encoder->colorspace = AVCOL_SPC_BT709;
  } else {
    encoder->color_primaries = decoder->color_primaries;
    encoder->color_trc = decoder->color_trc;
    encoder->colorspace = decoder->colorspace;
  }
  encoder->color_range = AVCOL_RANGE_MPEG;
  // Containers such as MP4 keep codec headers once in the stream description, not in the packets.
  // The flag only works when set before the encoder is opened.
  if (target.output->oformat->flags & AVFMT_GLOBALHEADER)
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  result = avcodec_open2(encoder, codec, nullptr);
  // An encoder that rejects these settings is reported like one that is absent, so the caller sees
  // an encoder problem and not a bad job argument.
  if (result == AVERROR(EINVAL)) return AVERROR_ENCODER_NOT_FOUND;
  if (result < 0) return result;

  // Has to follow avcodec_open2, which produces the codec headers that are copied here, and to
  // precede copy_display_matrix, because it resets the output parameters.
  if ((result = avcodec_parameters_from_context(route->output->codecpar, encoder)) < 0)
    return result;
  route->output->time_base = encoder->time_base;
  route->output->avg_frame_rate = rate;
  if ((result = copy_display_matrix(route->input, route->output)) < 0) return result;
  route->decoded = av_frame_alloc();
  route->mapped = av_frame_alloc();
  route->scaled = av_frame_alloc();
  if (!route->decoded || !route->mapped || !route->scaled) return AVERROR(ENOMEM);
  route->scaled->format = encoder->pix_fmt;
  route->scaled->width = width;
  route->scaled->height = height;
  if ((result = av_frame_get_buffer(route->scaled, 0)) < 0) return result;
  // Marks that no frame has been encoded yet. Starting from 0 would make video_frame drop a first
  // frame at tick 0.
  route->last_video_pts = AV_NOPTS_VALUE;
  return 0;
}

// Settles sample rate and channel count first, because the encoder, its time base, the resampler
// and the queue all depend on them.
int setup_audio_encoder(const EncodeTarget& target, StreamRoute* route) {
  JobRun& run = *target.run;
  const AVCodec* codec;
  int result = find_encoder(run, "audio_codec", "aac", AVMEDIA_TYPE_AUDIO, &codec);
  if (result < 0) return result;
  if ((result = open_decoder(route->input, 1, &route->decoder)) < 0) return result;
  const AVCodecContext* decoder = route->decoder;
  int64_t rate = run.int_field("sample_rate", 0);
  // No requested rate means the source's, capped at 48000; the last test covers a decoder that
  // does not know its rate either.
  if (rate <= 0) rate = decoder->sample_rate;
  if (rate > 48000) rate = 48000;
  if (rate <= 0) rate = 48000;
  // An encoder of fixed rates (Opus) takes the nearest one at or above, else the highest below:
  // a 44.1 kHz source would otherwise fail to open.
  if (const int* rates = encoder_sample_rates(codec)) {
    int above = 0, below = 0;
    // The list ends with 0 and need not be sorted. With 8000, 12000, 16000, 24000 and 48000 on
    // offer, 44100 becomes 48000 and 22050 becomes 24000.
    for (const int* r = rates; *r; ++r) {
      if (*r >= rate) {
        if (!above || *r < above) above = *r;
      } else if (*r > below) {
        below = *r;
      }
    }
    if (above || below) rate = above ? above : below;
  }
  const int source_channels = decoder->ch_layout.nb_channels;
  int64_t channels = run.int_field("channels", 2);
  // The source is not upmixed and the result is mono or stereo: a mono source stays at 1, and a
  // request for 6 from a 5.1 source ends up as 2.
  if (channels <= 0 || channels > source_channels) channels = source_channels;
  if (channels > 2 || channels < 1) channels = 2;

  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  if (!encoder) return AVERROR(ENOMEM);
  route->encoder = encoder;
  av_channel_layout_default(&encoder->ch_layout, int(channels));
  encoder->sample_rate = int(rate);
  const AVSampleFormat* formats = encoder_sample_formats(codec);
  encoder->sample_fmt =
      formats && formats[0] != AV_SAMPLE_FMT_NONE ? formats[0] : AV_SAMPLE_FMT_FLTP;
  encoder->bit_rate = run.int_field("audio_bitrate", 128000);
  encoder->time_base = AVRational{1, int(rate)};
  if (target.output->oformat->flags & AVFMT_GLOBALHEADER)
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if ((result = avcodec_open2(encoder, codec, nullptr)) < 0) return result;
  if ((result = avcodec_parameters_from_context(route->output->codecpar, encoder)) < 0)
    return result;
  route->output->time_base = encoder->time_base;

  // A layout of unknown order (plain PCM without a channel mask) is taken as the default one.
  AVChannelLayout source{};
  if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&source, decoder->ch_layout.nb_channels);
  else if ((result = av_channel_layout_copy(&source, &decoder->ch_layout)) < 0)
    return result;
  result = swr_alloc_set_opts2(&route->resampler, &encoder->ch_layout, encoder->sample_fmt,
                               encoder->sample_rate, &source, decoder->sample_fmt,
                               decoder->sample_rate, 0, nullptr);
  // The resampler has its own copy of the layout by now, so the local one is released before the
  // result is checked.
  av_channel_layout_uninit(&source);
  if (result < 0) return result;
  if ((result = swr_init(route->resampler)) < 0) return result;
  route->samples =
      av_audio_fifo_alloc(encoder->sample_fmt, encoder->ch_layout.nb_channels,
                          encoder->frame_size > 0 ? encoder->frame_size : kDefaultFrameSize);
  route->decoded = av_frame_alloc();
  if (!route->samples || !route->decoded) return AVERROR(ENOMEM);
  route->next_audio_pts = 0;
  route->audio_started = false;
  return 0;
}

int setup_subrip_encoder(StreamRoute* route) {
  int result = open_decoder(route->input, 1, &route->decoder);
  if (result < 0) return result;
  const AVCodec* codec = avcodec_find_encoder_by_name("subrip");
  if (!codec) return AVERROR_ENCODER_NOT_FOUND;
  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  if (!encoder) return AVERROR(ENOMEM);
  route->encoder = encoder;
  encoder->time_base = kMicroseconds;
  const AVCodecContext* decoder = route->decoder;
  // Text subtitle decoders deliver ASS events whose styles are in this header, and the encoder
  // parses it when opened. It is copied because the encoder's context frees its own header; the
  // zeroed extra bytes end the text.
  if (decoder->subtitle_header && decoder->subtitle_header_size > 0) {
    encoder->subtitle_header =
        static_cast<uint8_t*>(av_mallocz(decoder->subtitle_header_size + 64));
    if (!encoder->subtitle_header) return AVERROR(ENOMEM);
    std::memcpy(encoder->subtitle_header, decoder->subtitle_header, decoder->subtitle_header_size);
    encoder->subtitle_header_size = decoder->subtitle_header_size;
  }
  if ((result = avcodec_open2(encoder, codec, nullptr)) < 0) return result;
  route->output->time_base = kMicroseconds;
  return avcodec_parameters_from_context(route->output->codecpar, encoder);
}

// Sends one packet to the decoder and takes out all frames that are ready, so the next send finds
// room. Frames outside the range are dropped here, before any scaling or resampling.
int decode_packet(const EncodeTarget& target, StreamRoute* route, const AVPacket* packet) {
  int result = avcodec_send_packet(route->decoder, packet);
  // A damaged packet does not end the job, and EOF only says that the decoder was drained before;
  // frames that are ready are still collected.
  if (result < 0 && result != AVERROR_EOF && result != AVERROR_INVALIDDATA) return result;
  AVFrame* frame = route->decoded;
  for (;;) {
    result = avcodec_receive_frame(route->decoder, frame);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return 0;
    if (result == AVERROR_INVALIDDATA) continue;
    if (result < 0) return result;
    // Frames without a timestamp cannot be placed in the range, so they skip the cuts, the
    // progress report and the audio offset.
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
      const int64_t time_us =
          av_rescale_q(frame->best_effort_timestamp, route->input->time_base, kMicroseconds);
      // Such frames were decoded because the seek lands at or before the start and later frames
      // may refer to them.
      if (time_us < target.start_us) {
        av_frame_unref(frame);
        continue;
      }
      // The loop goes on after the end is reached so that the decoder is emptied; read_loop then
      // discards further packets of this route.
      if (target.end_us > 0 && time_us >= target.end_us) {
        route->done = true;
        av_frame_unref(frame);
        continue;
      }
      // The range's audio ends at the range's end: the last frame is cut there, not kept whole
      // (a frame of MP3, Vorbis or FLAC can reach 65 ms past it).
      if (route->kind == AVMEDIA_TYPE_AUDIO && target.end_us > 0 && frame->sample_rate > 0) {
        // With the range ending at 10 s, a 48 kHz frame that starts at 9.99 s keeps 480 samples. A
        // rest that rounds to 0 drops the frame.
        const int64_t keep = av_rescale(target.end_us - time_us, frame->sample_rate, 1000000);
        if (keep < frame->nb_samples) {
          route->done = true;
          if (keep <= 0) {
            av_frame_unref(frame);
            continue;
          }
          frame->nb_samples = int(keep);
        }
      }
      // Audio reports progress as video does, so an audio-only job shows it before it ends.
      target.run->report_progress(time_us);
      // The first kept audio frame keeps its distance from the range start, as video does.
      if (route->kind == AVMEDIA_TYPE_AUDIO && !route->audio_started) {
        // Counted at the encoder's rate, not the source's: a first frame 10 ms into the range
        // starts at sample 480 for 48 kHz output.
        const int64_t first = av_rescale_q(time_us - target.start_us, kMicroseconds,
                                           AVRational{1, route->encoder->sample_rate});
        route->next_audio_pts = first > 0 ? first : 0;
      }
    }
    if (route->kind == AVMEDIA_TYPE_AUDIO) route->audio_started = true;
    result = route->kind == AVMEDIA_TYPE_VIDEO ? video_frame(target, route, frame)
                                               : audio_frame(target, route, frame);
    av_frame_unref(frame);
    if (result < 0) return result;
  }
}

// Drains from front to back, as each stage can still release data into the next. audio_frame with
// null empties resampler and queue and ends the encoder itself; video has only the encoder left.
int flush_route(const EncodeTarget& target, StreamRoute* route) {
  int result = decode_packet(target, route, nullptr);
  if (result < 0) return result;
  if (route->kind == AVMEDIA_TYPE_AUDIO) return audio_frame(target, route, nullptr);
  result = avcodec_send_frame(route->encoder, nullptr);
  if (result < 0 && result != AVERROR_EOF) return result;
  return drain_encoder(target, route);
}

// Decodes one packet into an event, cuts it to the range and writes it as one SubRip packet. The
// decoded event is freed on each path that leaves after it was produced.
int subrip_packet(const EncodeTarget& target, StreamRoute* route, const AVPacket* packet) {
  AVSubtitle event;
  int got = 0;
  int result =
      avcodec_decode_subtitle2(route->decoder, &event, &got, const_cast<AVPacket*>(packet));
  if (result < 0) return result;
  if (!got) return 0;
  int64_t base;
  // The event's own time is already in microseconds, while the packet's time has to be converted
  // from the stream's time base.
  if (event.pts != AV_NOPTS_VALUE) {
    base = event.pts;
  } else if (packet->pts != AV_NOPTS_VALUE) {
    base = av_rescale_q(packet->pts, route->input->time_base, kMicroseconds);
  } else {
    avsubtitle_free(&event);
    return AVERROR_INVALIDDATA;
  }
  // Display times are milliseconds relative to the base: base 5000000 with a start of 200 gives
  // 5200000.
  int64_t start = base + int64_t(event.start_display_time) * 1000;
  int64_t end = base + int64_t(event.end_display_time) * 1000;
  // An event that merely touches a range edge is outside. Only one that starts at or after the end
  // finishes the route; one that ended too early may be followed by others that fit.
  if ((target.end_us > 0 && target.end_us <= start) || end <= target.start_us) {
    if (target.end_us > 0 && target.end_us <= start) route->done = true;
    avsubtitle_free(&event);
    return 0;
  }
  // An event from 9 to 12 s in a range from 10 to 11 s is written at time 0 with a duration of 1
  // s.
  start = std::max(start, target.start_us);
  if (target.end_us > 0) end = std::min(end, target.end_us);
  // The encoder takes only events that start at their own time.
  event.end_display_time -= event.start_display_time;
  event.start_display_time = 0;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kSubtitleBuffer));
  if (!buffer) {
    avsubtitle_free(&event);
    return AVERROR(ENOMEM);
  }
  result = avcodec_encode_subtitle(route->encoder, buffer, kSubtitleBuffer, &event);
  avsubtitle_free(&event);
  if (result <= 0) {  // nothing to write, or the encoder's error
    av_free(buffer);
    return result;
  }
  const int size = result;
  AVPacket* out = av_packet_alloc();
  result = out ? av_new_packet(out, size) : AVERROR(ENOMEM);
  if (result >= 0) std::memcpy(out->data, buffer, size);
  av_free(buffer);
  if (result < 0) {
    av_packet_free(&out);
    return result;
  }
  // The timing of the written event comes from the packet, and text events are not reordered, so
  // dts equals pts.
  out->pts = out->dts =
      av_rescale_q(start - target.start_us, kMicroseconds, route->output->time_base);
  out->duration = av_rescale_q(end - start, kMicroseconds, route->output->time_base);
  out->stream_index = route->output_index;
  target.run->report_progress(start);
  result = av_interleaved_write_frame(target.output, out);
  av_packet_free(&out);
  return result;
}

// Accepts a route at any stage of setup, since what was not created is still null. The input and
// output streams belong to their format contexts and are left alone.
void free_route(StreamRoute* route) {
  avcodec_free_context(&route->decoder);
  avcodec_free_context(&route->encoder);
  sws_freeContext(route->scaler);
  route->scaler = nullptr;
  swr_free(&route->resampler);
  if (route->samples) av_audio_fifo_free(route->samples);
  route->samples = nullptr;
  av_frame_free(&route->decoded);
  av_frame_free(&route->scaled);
  av_frame_free(&route->mapped);
  tone_map_free(&route->tone);
  av_bsf_free(&route->filter);
}

}  // namespace cdl_media
