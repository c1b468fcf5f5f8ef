// Picture helpers shared by the image jobs and video encoding: decoder opening, HDR tone
// mapping, display rotation, the fitting rule and the result file writer.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
}

namespace cdl_media {

// Decoder for the stream with its parameters, packet time base and thread count; 0 or an error.
int open_decoder(const AVStream* stream, int threads, AVCodecContext** out);

// The stream's display rotation in degrees clockwise, normalised to [0, 360); 0 without one.
double stream_rotation(const AVStream* stream);
// The written "rotation" of the probe: rounded whole degrees.
int rotation_degrees(double normalised);
// Rounded to quarter turns: 0, 90, 180 or 270.
int quarter_turns(double normalised);

// Fits width x height under the long and short limits (below 1: no limit); sides even, at least 2.
void fit_size(int width, int height, int max_long, int max_short, int* out_width, int* out_height);

// Rotates one 8-bit plane clockwise by 90, 180 or 270 degrees (dst sized for the result).
void rotate_plane(const uint8_t* src, int src_stride, int width, int height, uint8_t* dst,
                  int dst_stride, int degrees, int bytes_per_pixel);

// HDR (PQ or HLG) frames are tone-mapped to BT.709 SDR through a filter graph built at the first
// HDR frame; other frames pass through as a new reference.
struct ToneMap {
  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
};
bool is_hdr_frame(const AVFrame* frame);
// `out` receives the result (unreferenced first); 0 or an error.
int tone_map(ToneMap* state, const AVFrame* in, AVFrame* out);
void tone_map_free(ToneMap* state);

// Creates or truncates `path` and writes the bytes; AVERROR(ENOSPC) for a full disk.
int write_file(const char* path, const uint8_t* data, size_t size);

}  // namespace cdl_media
