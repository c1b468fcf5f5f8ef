// The snapshot and animated preview operations.
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "internal/compat.h"
#include "internal/job.h"
#include "internal/picture.h"

namespace cdl_media {
namespace {

constexpr int kPreviewFrames = 12;
constexpr int64_t kPreviewStepUs = 500000;
// Twelve frames of half a second each; the three values have to change together.
constexpr int64_t kPreviewTotalUs = 6000000;
constexpr int kPreviewLong = 320;
constexpr int kPreviewShort = 180;
// 2 MiB, tested on the finished animation before it is written.
constexpr int kPreviewMaxBytes = 2097152;

// Everything one run allocates, released whatever the result.
struct Resources {
  AVCodecContext* decoder = nullptr;
  AVCodecContext* encoder = nullptr;
  AVFrame* decoded = nullptr;
  // Receives the output of tone_map; scaling reads its size and format, not the stream's.
  AVFrame* mapped = nullptr;
  AVFrame* scaled = nullptr;
  AVFrame* rotated = nullptr;
  // Used by the animated preview alone: the newest frame before the wanted position.
  AVFrame* last = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  SwsContext* converter = nullptr;
  // Packed RGB at three bytes per pixel, without row padding, before and after the turn.
  uint8_t* rgb = nullptr;
  uint8_t* rgb_turned = nullptr;
  ToneMap tone;
  // The FFmpeg free functions accept null, so a return at any point of a run may leave the rest
  // unset.
  ~Resources() {
    avcodec_free_context(&decoder);
    avcodec_free_context(&encoder);
    av_frame_free(&decoded);
    av_frame_free(&mapped);
    av_frame_free(&scaled);
    av_frame_free(&rotated);
    av_frame_free(&last);
    av_packet_free(&packet);
    sws_freeContext(scaler);
    sws_freeContext(converter);
    av_free(rgb);
    av_free(rgb_turned);
    tone_map_free(&tone);
  }
};

// Turns a time counted from 0 into the stream's own timestamps. In a 1/90000 time base with a
// start of 126000, 2.5 s becomes 225000 + 126000 = 351000.
int64_t stream_target(const AVStream* stream, int64_t time_us) {
  int64_t target = av_rescale_q(time_us, AVRational{1, 1000000}, stream->time_base);
  if (stream->start_time != AV_NOPTS_VALUE) target += stream->start_time;
  return target;
}

// Any other colour space, including an unspecified one, falls back to BT.601.
int source_matrix(const AVFrame* frame) {
  if (frame->colorspace == AVCOL_SPC_BT709) return SWS_CS_ITU709;
  if (frame->colorspace == AVCOL_SPC_BT2020_NCL) return SWS_CS_BT2020;
  return SWS_CS_ITU601;
}

// Scales the picture to RGB, turns it, encodes it as one image and writes that packet as the file.
// What it allocates goes into r, so errors simply return and the caller's Resources releases it.
int encode_snapshot(JobRun& run, Resources& r, const AVFrame* picture, int rotation,
                    const char* image_codec, int quality, int max_long, int max_short) {
  int width, height;
  // Fitted before the turn. The limits apply to the longer and shorter side rather than to width
  // and height, so a quarter turn keeps the picture within them.
  fit_size(picture->width, picture->height, max_long, max_short, &width, &height);
  r.scaler =
      sws_getContext(picture->width, picture->height, static_cast<AVPixelFormat>(picture->format),
                     width, height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!r.scaler) return AVERROR(EINVAL);
  // Without this call swscale would use its default matrix whatever the source is. The last three
  // values are neutral: brightness 0, then contrast and saturation of 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(r.scaler, sws_getCoefficients(source_matrix(picture)),
                           picture->color_range == AVCOL_RANGE_JPEG ? 1 : 0,
                           sws_getCoefficients(SWS_CS_ITU601), 1, 0, 1 << 16, 1 << 16);
  const int stride = width * 3;
  r.rgb = static_cast<uint8_t*>(av_malloc(size_t(stride) * height));
  if (!r.rgb) return AVERROR(ENOMEM);
  uint8_t* rgb_planes[4] = {r.rgb, nullptr, nullptr, nullptr};
  int rgb_strides[4] = {stride, 0, 0, 0};
  sws_scale(r.scaler, picture->data, picture->linesize, 0, picture->height, rgb_planes,
            rgb_strides);
  const uint8_t* rgb = r.rgb;
  int rgb_stride = stride;
  if (rotation != 0) {
    // Quarter turns swap the sides: 1280x720 becomes 720x1280, with a stride of 2160 instead of
    // 3840.
    const int turned_width = rotation == 180 ? width : height;
    const int turned_height = rotation == 180 ? height : width;
    r.rgb_turned = static_cast<uint8_t*>(av_malloc(size_t(turned_width) * 3 * turned_height));
    if (!r.rgb_turned) return AVERROR(ENOMEM);
    // The last argument moves whole three-byte pixels; the preview passes 1 for its single-byte
    // planes.
    rotate_plane(r.rgb, stride, width, height, r.rgb_turned, turned_width * 3, rotation, 3);
    rgb = r.rgb_turned;
    width = turned_width;
    height = turned_height;
    rgb_stride = turned_width * 3;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(image_codec);
  if (!codec) return AVERROR_ENCODER_NOT_FOUND;
  r.encoder = avcodec_alloc_context3(codec);
  if (!r.encoder) return AVERROR(ENOMEM);
  const bool png = !std::strcmp(image_codec, "png");
  const bool webp = !std::strcmp(image_codec, "libwebp");
  r.encoder->width = width;
  r.encoder->height = height;
  // The encoder needs a time base to open, but one picture at pts 0 gives the same image with any
  // value.
  r.encoder->time_base = AVRational{1, 25};
  r.encoder->pix_fmt = png ? AV_PIX_FMT_RGB24 : webp ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUVJ420P;
  // The requested image quality does not reach WebP or PNG; it is used in the branch below alone.
  if (webp) av_opt_set_int(r.encoder->priv_data, "quality", 75, 0);
  // run_snapshot admits three codec names, so this is mjpeg. The quality is given in lambda units:
  // 3 * 118 = 354.
  if (!png && !webp) {
    r.encoder->flags |= AV_CODEC_FLAG_QSCALE;
    r.encoder->global_quality = quality * FF_QP2LAMBDA;
  }
  int result = avcodec_open2(r.encoder, codec, nullptr);
  if (result < 0) return result;
  r.scaled = av_frame_alloc();
  if (!r.scaled) return AVERROR(ENOMEM);
  // Format and size have to be set before av_frame_get_buffer, which computes the planes from
  // them.
  r.scaled->format = r.encoder->pix_fmt;
  r.scaled->width = width;
  r.scaled->height = height;
  result = av_frame_get_buffer(r.scaled, 0);
  if (result < 0) return result;
  if (png) {
    // Row by row, because the frame's rows may be padded for alignment while the source rows are
    // not.
    for (int row = 0; row < height; ++row)
      std::memcpy(r.scaled->data[0] + ptrdiff_t(row) * r.scaled->linesize[0],
                  rgb + ptrdiff_t(row) * rgb_stride, size_t(width) * 3);
  } else {
    r.converter = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, r.encoder->pix_fmt,
                                 SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!r.converter) return AVERROR(EINVAL);
    const uint8_t* src[4] = {rgb, nullptr, nullptr, nullptr};
    const int src_strides[4] = {rgb_stride, 0, 0, 0};
    sws_scale(r.converter, src, src_strides, 0, height, r.scaled->data, r.scaled->linesize);
  }
  r.scaled->pts = 0;
  result = avcodec_send_frame(r.encoder, r.scaled);
  if (result < 0) return result;
  // Ends the stream at once, so an encoder that holds frames back still delivers its packet below.
  result = avcodec_send_frame(r.encoder, nullptr);
  if (result < 0) return result;
  av_packet_unref(r.packet);
  result = avcodec_receive_packet(r.encoder, r.packet);
  if (result < 0) return result;
  // Last chance to stop before the output file is touched.
  if (run.cancelled()) return AVERROR_EXIT;
  return write_file(run.output(), r.packet->data, size_t(r.packet->size));
}

}  // namespace

// Finds one frame at or after time_us and saves it as an image. It seeks to a keyframe before the
// time, decodes forward until a frame qualifies, then passes it through tone_map to
// encode_snapshot.
int run_snapshot(JobRun& run) {
  const int64_t wanted = run.int_field("video_stream", -1);
  const int64_t time_us = run.int_field("time_us", 0);
  const int max_long = int(run.int_field("max_long", 1280));
  const int max_short = int(run.int_field("max_short", 720));
  int64_t quality = run.int_field("image_quality", 3);
  // Kept within 2 to 20: a request of 1 becomes 2, and 50 becomes 20.
  quality = quality < 2 ? 2 : quality > 20 ? 20 : quality;
  char image_codec[16];
  if (!run.string_field("image_codec", image_codec, sizeof image_codec))
    std::strcpy(image_codec, "mjpeg");
  if (std::strcmp(image_codec, "mjpeg") && std::strcmp(image_codec, "png") &&
      std::strcmp(image_codec, "libwebp"))
    return AVERROR(EINVAL);

  AVFormatContext* fmt = run.input();
  int index;
  // No stream named: FFmpeg picks the best video stream. A named one has to exist and be video.
  if (wanted < 0) {
    index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return AVERROR_STREAM_NOT_FOUND;
  } else {
    if (wanted >= fmt->nb_streams ||
        fmt->streams[wanted]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
      return AVERROR_STREAM_NOT_FOUND;
    index = int(wanted);
  }
  // The demuxer then drops the other streams' packets itself.
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (int(i) != index) fmt->streams[i]->discard = AVDISCARD_ALL;
  run.set_range_start(0);
  run.set_total(0);
  AVStream* stream = fmt->streams[index];

  Resources r;
  int result = open_decoder(stream, 2, &r.decoder);
  if (result < 0) return result;
  r.decoded = av_frame_alloc();
  r.mapped = av_frame_alloc();
  r.packet = av_packet_alloc();
  if (!r.decoded || !r.mapped || !r.packet) return AVERROR(ENOMEM);

  const int64_t target = stream_target(stream, time_us > 0 ? time_us : 0);
  // At time 0 no seek is made, and the first decoded frame is the answer.
  if (time_us > 0) {
    // Lands on a keyframe at or before the target, since decoding cannot start in the middle of a
    // group of pictures.
    result = av_seek_frame(fmt, index, target, AVSEEK_FLAG_BACKWARD);
    if (result < 0) return result;
    avcodec_flush_buffers(r.decoder);
  }
  run.set_state(2);

  bool draining = false;
  int decoded_frames = 0;
  bool found = false;
  while (!found) {
    if (run.cancelled()) return AVERROR_EXIT;
    if (!draining) {
      result = av_read_frame(fmt, r.packet);
      if (result == AVERROR_EOF) {
        // A null packet switches the decoder to draining; the loop then stops reading and just
        // collects what is left.
        draining = true;
        result = avcodec_send_packet(r.decoder, nullptr);
        if (result < 0 && result != AVERROR_EOF) return result;
      } else if (result < 0) {
        return result;
      } else {
        const bool ours = r.packet->stream_index == index;
        if (ours) result = avcodec_send_packet(r.decoder, r.packet);
        av_packet_unref(r.packet);
        if (ours && result < 0 && result != AVERROR(EAGAIN)) return result;
      }
    }
    // Empties the decoder before the next read, so that it can accept the next packet.
    for (;;) {
      result = avcodec_receive_frame(r.decoder, r.decoded);
      // Drained, or nothing more will come once the input ended: no picture.
      if (result == AVERROR_EOF || (result == AVERROR(EAGAIN) && draining))
        return AVERROR_STREAM_NOT_FOUND;
      if (result == AVERROR(EAGAIN)) break;
      if (result < 0) return result;
      ++decoded_frames;
      const int64_t ts = r.decoded->best_effort_timestamp;
      // A frame without a timestamp cannot be compared, so it is taken as it is. The count
      // includes the current frame, so at most 600 are passed over before the 601st is used. Once
      // the input has ended, the next frame is accepted even if it lies before the target.
      if (time_us <= 0 || ts == AV_NOPTS_VALUE || ts >= target || decoded_frames >= 601 ||
          draining) {
        found = true;
        break;
      }
      av_frame_unref(r.decoded);
    }
  }
  run.set_state(3);
  result = tone_map(&r.tone, r.decoded, r.mapped);
  if (result < 0) return result;
  return encode_snapshot(run, r, r.mapped, quarter_turns(stream_rotation(stream)), image_codec,
                         int(quality), max_long, max_short);
}

// Samples twelve positions across the video and joins them into one animated WebP of six seconds.
// Each position is a seek of its own followed by decoding forward; the encoder stays open across
// them and releases its output at the end.
int run_animated_preview(JobRun& run) {
  AVFormatContext* fmt = run.input();
  const int64_t wanted = run.int_field("video_stream", -1);
  // Unlike the snapshot, the stream must be named, and the duration must be known because the
  // positions are fractions of it.
  if (wanted < 0 || wanted >= fmt->nb_streams ||
      fmt->streams[wanted]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || fmt->duration <= 0)
    return AVERROR(EINVAL);
  const int index = int(wanted);
  AVStream* stream = fmt->streams[index];
  const int64_t duration = fmt->duration;
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (int(i) != index) fmt->streams[i]->discard = AVDISCARD_ALL;

  Resources r;
  int result = open_decoder(stream, 2, &r.decoder);
  if (result < 0) return result;
  r.decoded = av_frame_alloc();
  r.mapped = av_frame_alloc();
  r.last = av_frame_alloc();
  r.packet = av_packet_alloc();
  if (!r.decoded || !r.mapped || !r.last || !r.packet) return AVERROR(ENOMEM);

  const AVCodec* codec = avcodec_find_encoder_by_name("libwebp_anim");
  if (!codec) return AVERROR_ENCODER_NOT_FOUND;
  r.encoder = avcodec_alloc_context3(codec);
  if (!r.encoder) return AVERROR(ENOMEM);

  const int rotation = quarter_turns(stream_rotation(stream));
  // Taken from the decoder, since the encoder is opened before any frame has been decoded.
  const int source_width = r.decoder->width, source_height = r.decoder->height;
  if (source_width <= 0 || source_height <= 0) return AVERROR_INVALIDDATA;
  int width, height;
  // The preview's fixed bounds: longer side at most 320, shorter at most 180.
  fit_size(source_width, source_height, kPreviewLong, kPreviewShort, &width, &height);
  // The encoder gets the size after the turn, while r.scaled keeps the size before it: 320x180
  // turned by 90 degrees is encoded as 180x320.
  const bool quarter = rotation == 90 || rotation == 270;
  r.encoder->width = quarter ? height : width;
  r.encoder->height = quarter ? width : height;
  r.encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick is half a second, matching kPreviewStepUs, so the frame number serves as the pts.
  r.encoder->time_base = AVRational{1, 2};
  r.encoder->framerate = AVRational{2, 1};
  av_opt_set_int(r.encoder->priv_data, "quality", 60, 0);
  result = avcodec_open2(r.encoder, codec, nullptr);
  if (result < 0) return result;

  r.scaled = av_frame_alloc();
  if (!r.scaled) return AVERROR(ENOMEM);
  r.scaled->format = AV_PIX_FMT_YUV420P;
  r.scaled->width = width;
  r.scaled->height = height;
  if ((result = av_frame_get_buffer(r.scaled, 0)) < 0) return result;
  if (rotation != 0) {
    r.rotated = av_frame_alloc();
    if (!r.rotated) return AVERROR(ENOMEM);
    r.rotated->format = AV_PIX_FMT_YUV420P;
    r.rotated->width = r.encoder->width;
    r.rotated->height = r.encoder->height;
    if ((result = av_frame_get_buffer(r.rotated, 0)) < 0) return result;
  }

  run.set_total(kPreviewTotalUs);
  run.set_state(2);
  run.set_progress(0, kPreviewTotalUs);

  for (int i = 0; i < kPreviewFrames; ++i) {
    if (run.cancelled()) return AVERROR_EXIT;
    // Three groups of four frames start at 20, 50 and 80 percent of the duration, half a second
    // apart within a group. For a 60 s video, frame 5 is at 30 + 0.5 = 30.5 s and frame 11 at 48 +
    // 1.5 = 49.5 s.
    int64_t position = duration * (3 * (i / 4) + 2) / 10 + (i % 4) * kPreviewStepUs;
    // Short videos can run past their end: at 6 s, frame 11 would be at 6.3 s and is moved to the
    // last microsecond.
    if (position >= duration) position = duration - 1;
    const int64_t target = stream_target(stream, position);
    result = av_seek_frame(fmt, index, target, AVSEEK_FLAG_BACKWARD);
    if (result < 0) return result;
    // Discards frames left from the previous position and ends draining, without which the decoder
    // would refuse new packets after the input's end.
    avcodec_flush_buffers(r.decoder);
    // A frame kept for the previous position must not stand in for this one.
    av_frame_unref(r.last);
    bool draining = false;
    int dropped = 0;
    // Points at r.decoded or r.last and owns nothing.
    AVFrame* taken = nullptr;
    while (!taken) {
      if (run.cancelled()) return AVERROR_EXIT;
      result = avcodec_receive_frame(r.decoder, r.decoded);
      if (result == 0) {
        const int64_t ts = r.decoded->best_effort_timestamp;
        // After 599 dropped frames the next one is used, which bounds the work when keyframes are
        // far apart.
        if (ts == AV_NOPTS_VALUE || ts >= target || dropped >= 599) {
          taken = r.decoded;
        } else {
          ++dropped;
          // Kept in case the stream ends before the position: a short video's last frame.
          av_frame_unref(r.last);
          // Hands over the buffers without a copy and leaves r.decoded blank. The target is
          // cleared first, as the move would overwrite its references.
          av_frame_move_ref(r.last, r.decoded);
        }
        continue;
      }
      // A non-null buf[0] shows that a frame was kept. With none, the end of stream is returned as
      // an error below.
      if (result == AVERROR_EOF && r.last->buf[0]) {
        taken = r.last;
        continue;
      }
      if (result != AVERROR(EAGAIN) || draining) return result;
      result = av_read_frame(fmt, r.packet);
      if (result == AVERROR_EOF) {
        draining = true;
        result = avcodec_send_packet(r.decoder, nullptr);
        if (result < 0) return result;
      } else if (result < 0) {
        return result;
      } else {
        const bool ours = r.packet->stream_index == index;
        if (ours) result = avcodec_send_packet(r.decoder, r.packet);
        av_packet_unref(r.packet);
        // Here a refusal to take the packet is an error too: the decoder has just asked for input.
        if (ours && result < 0) return result;
      }
    }
    result = tone_map(&r.tone, taken, r.mapped);
    av_frame_unref(r.decoded);
    if (result < 0) return result;
    // Keeps the scaler while the source size and format stay the same, and builds a new one if
    // they change during the video.
    r.scaler = sws_getCachedContext(r.scaler, r.mapped->width, r.mapped->height,
                                    static_cast<AVPixelFormat>(r.mapped->format), width, height,
                                    AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!r.scaler) return AVERROR(EINVAL);
    // The encoder may still refer to the buffers of the previous frame; shared ones are replaced
    // before being written.
    if ((result = av_frame_make_writable(r.scaled)) < 0) return result;
    sws_scale(r.scaler, r.mapped->data, r.mapped->linesize, 0, r.mapped->height, r.scaled->data,
              r.scaled->linesize);
    av_frame_unref(r.mapped);
    AVFrame* out = r.scaled;
    if (rotation != 0) {
      if ((result = av_frame_make_writable(r.rotated)) < 0) return result;
      for (int plane = 0; plane < 3; ++plane) {
        // The two chroma planes have half the width and height: 160x90 for a 320x180 picture.
        const int shift = plane ? 1 : 0;
        rotate_plane(r.scaled->data[plane], r.scaled->linesize[plane], width >> shift,
                     height >> shift, r.rotated->data[plane], r.rotated->linesize[plane], rotation,
                     1);
      }
      out = r.rotated;
    }
    out->pts = i;
    set_frame_duration(out, 1);
    result = avcodec_send_frame(r.encoder, out);
    if (result < 0) return result;
    // The animation is expected as a single packet after the flush, so "needs more input" is the
    // good answer here. A packet at this point would be just a part of the file, and the run
    // fails.
    result = avcodec_receive_packet(r.encoder, r.packet);
    if (result == 0) {
      av_packet_unref(r.packet);
      return AVERROR_INVALIDDATA;
    }
    if (result != AVERROR(EAGAIN)) return result;
    // After the twelfth frame this equals kPreviewTotalUs.
    run.set_processed(kPreviewStepUs * (i + 1));
  }
  // The null frame ends the animation, and the encoder then returns the complete file in one
  // packet.
  if ((result = avcodec_send_frame(r.encoder, nullptr)) < 0) return result;
  if ((result = avcodec_receive_packet(r.encoder, r.packet)) < 0) return result;
  if (r.packet->size > kPreviewMaxBytes) return AVERROR(ENOSPC);
  return write_file(run.output(), r.packet->data, size_t(r.packet->size));
}

}  // namespace cdl_media
