#ifndef CINDERLUX_REENCODE_H
#define CINDERLUX_REENCODE_H
/* Re-encoding of one stream of a transcode: decoders, encoders, scaling, resampling, SubRip. */
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>

#include "remux_job.h"

typedef struct CdlRoute {
  int in_index, out_index;
  int mode; /* 1 copy, 2 encode */
  int kind; /* AVMEDIA_TYPE_VIDEO, _AUDIO or _SUBTITLE */
  AVStream *ist, *ost;
  AVCodecContext *dec, *enc;
  struct SwsContext *sws;
  int sws_w, sws_h, sws_fmt;
  SwrContext *swr;
  AVAudioFifo *fifo;
  AVFrame *frame, *scaled, *mapped;
  AVFilterGraph *tm_graph;
  AVFilterContext *tm_src, *tm_sink;
  AVBSFContext *bsf;
  int64_t next_audio_pts;
  int audio_started;
  int64_t last_video_pts;
  int copy_started, done;
} CdlRoute;

typedef struct CdlReencodeCtx {
  const CdlRemuxHost *h;
  AVFormatContext *out;
  int64_t start_us, end_us; /* range on the input's timeline; end 0: none */
} CdlReencodeCtx;

int cdl_reencode_setup_video(const CdlReencodeCtx *c, CdlRoute *rt);
int cdl_reencode_setup_audio(const CdlReencodeCtx *c, CdlRoute *rt);
int cdl_reencode_setup_subrip(const CdlReencodeCtx *c, CdlRoute *rt);
/* One packet of an encoded audio or video route, or null to drain its decoder. */
int cdl_reencode_decode(const CdlReencodeCtx *c, CdlRoute *rt, const AVPacket *pkt);
int cdl_reencode_subrip_packet(const CdlReencodeCtx *c, CdlRoute *rt, const AVPacket *pkt);
/* End of input: drains decoder, resampler, sample queue and encoder. */
int cdl_reencode_flush(const CdlReencodeCtx *c, CdlRoute *rt);
void cdl_reencode_free(CdlRoute *rt);

#endif
