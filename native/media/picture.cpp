/*
 * Supplies the steps that turn decoded video frames into upright, size-limited SDR pictures on
 * disk. A stream's display matrix becomes a clockwise angle from 0 to below 360, which can then be
 * rounded to a whole degree or to a quarter turn. HDR frames go through a filter graph held in
 * ToneMap: the first such frame builds it, later ones reuse it and tone_map_free ends it. That
 * graph is the one piece of state kept between calls.
 */
#include "internal/picture.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
}

#include "internal/compat.h"

namespace cdl_media {

int open_decoder(const AVStream* stream, int threads, AVCodecContext** out) {
  *out = nullptr;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return AVERROR_DECODER_NOT_FOUND;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (!context) return AVERROR(ENOMEM);
  int result = avcodec_parameters_to_context(context, stream->codecpar);
  if (result >= 0) {
    context->pkt_timebase = stream->time_base;
    context->thread_count = threads;
    result = avcodec_open2(context, codec, nullptr);
  }
  if (result < 0) {
    avcodec_free_context(&context);
    return result;
  }
  *out = context;
  return 0;
}

double stream_rotation(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* matrix = stream_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!matrix || size < 36) return 0;
  // The library reports counterclockwise degrees, so the sign is flipped to get clockwise ones: a
  // reading of -90 gives 90.
  double angle = -av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
  // An infinite angle would keep the loops below from ending, and NaN would slip past both.
  if (std::isnan(angle) || std::isinf(angle)) return 0;
  while (angle < 0) angle += 360;
  while (angle >= 360) angle -= 360;
  return angle;
}

int rotation_degrees(double normalised) { return int(normalised + 0.5); }

// Rounds to the nearest quarter turn: 50 gives int(95 / 90) * 90 = 90, while 320 gives 360, which
// the modulo wraps to 0.
int quarter_turns(double normalised) { return (int((normalised + 45) / 90) * 90) % 360; }

void fit_size(int width, int height, int max_long, int max_short, int* out_width, int* out_height) {
  const int longer = width > height ? width : height;
  const int shorter = width > height ? height : width;
  double factor = 1;
  if (max_long >= 1 && max_long < longer) factor = double(max_long) / longer;
  // The short limit is tested against the side as already scaled. For 1920x1080 with limits 1280
  // and 480, the first factor leaves 720, so 480 / 1080 replaces it and the result is 852x480.
  if (max_short > 0 && factor * shorter > max_short) factor = double(max_short) / shorter;
  if (factor > 1) factor = 1;
  auto side = [factor](int value) {
    // Clearing the low bit keeps sides even, as 4:2:0 chroma needs: 853 becomes 852.
    int scaled = int(value * factor + 0.5) & ~1;
    return scaled == 0 ? 2 : scaled;
  };
  *out_width = side(width);
  *out_height = side(height);
}

// Turns clockwise; a value other than 90 or 180 is handled as 270. For 90 and 270, dst needs
// height pixels per row and width rows. The planes must not overlap, since pixels are written
// while others are still unread.
void rotate_plane(const uint8_t* src, int src_stride, int width, int height, uint8_t* dst,
                  int dst_stride, int degrees, int bpp) {
  for (int r = 0; r < height; ++r) {
    const uint8_t* row = src + ptrdiff_t(r) * src_stride;
    for (int c = 0; c < width; ++c) {
      int dr, dc;
      if (degrees == 90) {
        dr = c;
        dc = height - 1 - r;
      } else if (degrees == 180) {
        dr = height - 1 - r;
        dc = width - 1 - c;
      } else {
        dr = width - 1 - c;
        dc = r;
      }
      std::memcpy(dst + ptrdiff_t(dr) * dst_stride + ptrdiff_t(dc) * bpp, row + ptrdiff_t(c) * bpp,
                  size_t(bpp));
    }
  }
}

bool is_hdr_frame(const AVFrame* frame) {
  return frame->color_trc == AVCOL_TRC_SMPTE2084 || frame->color_trc == AVCOL_TRC_ARIB_STD_B67;
}

namespace {

// Size, format and aspect are fixed from this first frame. On failure the partial graph stays in
// state for tone_map to free.
int build_tone_map(ToneMap* state, const AVFrame* frame) {
  state->graph = avfilter_graph_alloc();
  if (!state->graph) return AVERROR(ENOMEM);
  state->graph->nb_threads = 2;
  int sar_num = frame->sample_aspect_ratio.num, sar_den = frame->sample_aspect_ratio.den;
  if (sar_num == 0 || sar_den == 0) sar_num = sar_den = 1;
  char args[256];
  std::snprintf(args, sizeof args,
                "video_size=%dx%d:pix_fmt=%d:time_base=1/1000000:pixel_aspect=%d/%d", frame->width,
                frame->height, frame->format, sar_num, sar_den);
  int result = avfilter_graph_create_filter(&state->source, avfilter_get_by_name("buffer"), "in",
                                            args, nullptr, state->graph);
  if (result < 0) return result;
  result = avfilter_graph_create_filter(&state->sink, avfilter_get_by_name("buffersink"), "out",
                                        nullptr, nullptr, state->graph);
  if (result < 0) return result;
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  if (!outputs || !inputs) {
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    return AVERROR(ENOMEM);
  }
  // The names are seen from the chain: its open input is fed by the source, so the source goes in
  // the outputs list.
  outputs->name = av_strdup("in");
  outputs->filter_ctx = state->source;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = state->sink;
  // The tone curve needs linear light in float RGB, so the chain linearises first and applies the
  // BT.709 transfer and matrix last.
  result = avfilter_graph_parse_ptr(
      state->graph,
      "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
      "zscale=t=bt709:m=bt709:r=limited,format=yuv420p",
      &inputs, &outputs, nullptr);
  avfilter_inout_free(&outputs);
  avfilter_inout_free(&inputs);
  if (result < 0) return result;
  return avfilter_graph_config(state->graph, nullptr);
}

}  // namespace

int tone_map(ToneMap* state, const AVFrame* in, AVFrame* out) {
  av_frame_unref(out);
  if (!is_hdr_frame(in)) return av_frame_ref(out, in);
  if (!state->graph) {
    const int result = build_tone_map(state, in);
    if (result < 0) {
      tone_map_free(state);
      return result;
    }
  }
  // Without KEEP_REF the graph would take over the caller's reference and empty the frame.
  int result = av_buffersrc_add_frame_flags(state->source, const_cast<AVFrame*>(in),
                                            AV_BUFFERSRC_FLAG_KEEP_REF);
  if (result < 0) return result;
  result = av_buffersink_get_frame(state->sink, out);
  if (result < 0) return result;
  out->color_range = AVCOL_RANGE_MPEG;
  out->color_primaries = AVCOL_PRI_BT709;
  out->color_trc = AVCOL_TRC_BT709;
  out->colorspace = AVCOL_SPC_BT709;
  av_frame_remove_side_data(out, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
  av_frame_remove_side_data(out, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
  return 0;
}

void tone_map_free(ToneMap* state) {
  avfilter_graph_free(&state->graph);
  // The graph owned both filters, so these pointers would dangle. With the graph null, the next
  // HDR frame builds a new one.
  state->source = state->sink = nullptr;
}

int write_file(const char* path, const uint8_t* data, size_t size) {
  errno = 0;
  FILE* file = std::fopen(path, "wb");
  if (!file) return errno ? AVERROR(errno) : AVERROR(EIO);
  errno = 0;
  const size_t written = size ? std::fwrite(data, 1, size, file) : 0;
  bool failed = written != size || std::ferror(file);
  int error = failed ? errno : 0;
  // Buffered bytes may reach the disk only at close, so a full disk can first show here.
  if (std::fclose(file) != 0 && !failed) {
    failed = true;
    error = errno;
  }
  if (!failed) return 0;
  return error == ENOSPC ? AVERROR(ENOSPC) : AVERROR(EIO);
}

}  // namespace cdl_media
