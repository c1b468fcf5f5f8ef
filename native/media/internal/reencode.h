// Re-encoding of one stream of a transcode: decoders, encoders, scaling, resampling, SubRip.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "internal/job.h"
#include "internal/picture.h"

namespace cdl_media {

enum class RouteMode { copy = 1, encode = 2 };

// One used stream of the input and the output stream made for it.
struct StreamRoute {
  int input_index = -1;
  int output_index = -1;
  RouteMode mode = RouteMode::copy;
  AVMediaType kind = AVMEDIA_TYPE_UNKNOWN;
  AVStream* input = nullptr;
  AVStream* output = nullptr;
  AVCodecContext* decoder = nullptr;
  AVCodecContext* encoder = nullptr;
  SwsContext* scaler = nullptr;
  int scaler_width = 0, scaler_height = 0, scaler_format = -1;
  SwrContext* resampler = nullptr;
  AVAudioFifo* samples = nullptr;
  AVFrame* decoded = nullptr;
  AVFrame* scaled = nullptr;
  AVFrame* mapped = nullptr;
  ToneMap tone;
  AVBSFContext* filter = nullptr;
  int64_t next_audio_pts = 0;  // samples
  bool audio_started = false;
  int64_t last_video_pts = AV_NOPTS_VALUE;  // encoder time base
  bool copy_started = false;
  bool done = false;
};

// The output and the range (input timeline, microseconds; end 0: none) the paths work against.
struct EncodeTarget {
  JobRun* run;
  AVFormatContext* output;
  int64_t start_us;
  int64_t end_us;
};

int setup_video_encoder(const EncodeTarget& target, StreamRoute* route);
int setup_audio_encoder(const EncodeTarget& target, StreamRoute* route);
int setup_subrip_encoder(StreamRoute* route);
// One packet of an encoded audio or video route, or null to drain its decoder.
int decode_packet(const EncodeTarget& target, StreamRoute* route, const AVPacket* packet);
// One packet of an encoded subtitle route.
int subrip_packet(const EncodeTarget& target, StreamRoute* route, const AVPacket* packet);
// End of input for an encoded audio or video route: decoder, resampler, queue and encoder.
int flush_route(const EncodeTarget& target, StreamRoute* route);
void free_route(StreamRoute* route);

}  // namespace cdl_media
