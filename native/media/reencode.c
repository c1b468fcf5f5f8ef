/*
 * Decodes the packets of one input stream, converts the result and writes it re-encoded to the
 * output, for video, audio or text subtitles. A setup call fills a CdlRoute with codecs and
 * buffers; packets then go to cdl_reencode_decode, or to cdl_reencode_subrip_packet for subtitles.
 * cdl_reencode_flush must follow the last video or audio packet, to bring out what decoder,
 * resampler, queue and encoder still hold. Times are compared in microseconds with the range in
 * CdlReencodeCtx and written relative to its start. Failed setups leave partial objects in the
 * route, so cdl_reencode_free is needed then too.
 */
#include "reencode.h"

#include <stdio.h>
#include <string.h>

#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>

static const AVRational rce_us = {1, 1000000};

/* *out is set before the steps that can still fail, so the caller's route owns the context even
   then and cdl_reencode_free releases it. */
static int rce_open_decoder(const AVStream *st, int threads, AVCodecContext **out) {
  const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return AVERROR_DECODER_NOT_FOUND;
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  if (!ctx) return AVERROR(ENOMEM);
  *out = ctx;
  int ret = avcodec_parameters_to_context(ctx, st->codecpar);
  if (ret < 0) return ret;
  ctx->pkt_timebase = st->time_base;
  ctx->thread_count = threads;
  return avcodec_open2(ctx, codec, NULL);
}

/* Fits w×h into the long and short side limits (below 1: none); never enlarges; even sides. */
static void rce_fit(int w, int h, int64_t max_long, int64_t max_short, int *ow, int *oh) {
  double f = 1.0;
  int lng = w > h ? w : h, shrt = w > h ? h : w;
  if (max_long >= 1 && max_long < lng) f = (double)max_long / lng;
  /* Compares the short side after the long limit has acted. 3840x2160 with limits 1920 and 720
     first gets 0.5, leaving 1080, so the factor becomes 720 / 2160 and the result 1280x720. */
  if (max_short > 0 && f * shrt > (double)max_short) f = (double)max_short / shrt;
  if (f > 1.0) f = 1.0;
  int a = ((int)(w * f + 0.5)) & ~1, b = ((int)(h * f + 0.5)) & ~1;
  *ow = a ? a : 2;
  *oh = b ? b : 2;
}

static int rce_is_hdr(enum AVColorTransferCharacteristic t) {
  return t == AVCOL_TRC_SMPTE2084 || t == AVCOL_TRC_ARIB_STD_B67;
}

/* HDR frames go through zscale/tonemap to BT.709; others pass as a new reference. */
static int rce_tonemap(CdlRoute *rt, const AVFrame *in, AVFrame *out) {
  /* out must be empty on entry; rce_video_frame clears rt->mapped after each frame for that
     reason. */
  if (!rce_is_hdr(in->color_trc)) return av_frame_ref(out, in);
  int ret;
  /* Built on the first HDR frame, with that frame's size and format, and kept in the route for
     later ones. */
  if (!rt->tm_graph) {
    rt->tm_graph = avfilter_graph_alloc();
    if (!rt->tm_graph) return AVERROR(ENOMEM);
    rt->tm_graph->nb_threads = 2;
    AVRational sar = in->sample_aspect_ratio;
    if (!sar.num || !sar.den) sar = (AVRational){1, 1};
    char args[256];
    snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/1000000:pixel_aspect=%d/%d",
             in->width, in->height, in->format, sar.num, sar.den);
    ret = avfilter_graph_create_filter(&rt->tm_src, avfilter_get_by_name("buffer"), "in", args, NULL,
                                       rt->tm_graph);
    if (ret < 0) return ret;
    ret = avfilter_graph_create_filter(&rt->tm_sink, avfilter_get_by_name("buffersink"), "out", NULL,
                                       NULL, rt->tm_graph);
    if (ret < 0) return ret;
    AVFilterInOut *outputs = avfilter_inout_alloc(), *inputs = avfilter_inout_alloc();
    if (!outputs || !inputs) {
      avfilter_inout_free(&outputs);
      avfilter_inout_free(&inputs);
      return AVERROR(ENOMEM);
    }
    outputs->name = av_strdup("in");
    outputs->filter_ctx = rt->tm_src;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = rt->tm_sink;
    ret = avfilter_graph_parse_ptr(rt->tm_graph,
                                   "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
                                   "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=limited,"
                                   "format=yuv420p",
                                   &inputs, &outputs, NULL);
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    if (ret < 0) return ret;
    if ((ret = avfilter_graph_config(rt->tm_graph, NULL)) < 0) return ret;
  }
  /* KEEP_REF leaves the frame intact for rce_video_frame, which still reads its timestamp after
     this. */
  if ((ret = av_buffersrc_add_frame_flags(rt->tm_src, (AVFrame *)in, AV_BUFFERSRC_FLAG_KEEP_REF)) < 0)
    return ret;
  if ((ret = av_buffersink_get_frame(rt->tm_sink, out)) < 0) return ret;
  out->color_range = AVCOL_RANGE_MPEG;
  out->color_primaries = AVCOL_PRI_BT709;
  out->color_trc = AVCOL_TRC_BT709;
  out->colorspace = AVCOL_SPC_BT709;
  av_frame_remove_side_data(out, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
  av_frame_remove_side_data(out, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
  return 0;
}

/* The type test keeps an audio encoder's name from being accepted for video, and the reverse. */
static int rce_find_encoder(const CdlReencodeCtx *c, const char *key, const char *def,
                            enum AVMediaType type, const AVCodec **out) {
  char name[32];
  if (!c->h->read_string(c->h->request, key, name, sizeof name)) snprintf(name, sizeof name, "%s", def);
  *out = avcodec_find_encoder_by_name(name);
  return *out && (*out)->type == type ? 0 : AVERROR_ENCODER_NOT_FOUND;
}

/* The encoder is looked up before anything is opened, so an unavailable name fails early. The
   decoder opens next because the encoder's size, aspect and colour come from it. */
int cdl_reencode_setup_video(const CdlReencodeCtx *c, CdlRoute *rt) {
  const CdlRemuxHost *h = c->h;
  const AVCodec *codec;
  int ret = rce_find_encoder(c, "video_codec", "mpeg4", AVMEDIA_TYPE_VIDEO, &codec);
  if (ret < 0) return ret;
  if ((ret = rce_open_decoder(rt->ist, 4, &rt->dec)) < 0) return ret;
  int w, hgt;
  rce_fit(rt->dec->width, rt->dec->height, h->read_int(h->request, "max_long", 0),
          h->read_int(h->request, "max_short", 0), &w, &hgt);
  AVRational fr = av_guess_frame_rate(h->in, rt->ist, NULL);
  /* Variable-rate inputs can yield absurd guesses, such as a clock rate of 90000; those and
     unknown rates become 25. */
  if (fr.num <= 0 || fr.den <= 0 || av_q2d(fr) > 120.0) fr = (AVRational){25, 1};
  /* MPEG-4, the default encoder, takes no time base denominator above 65535. */
  av_reduce(&fr.num, &fr.den, fr.num, fr.den, 65535);

  AVCodecContext *enc = avcodec_alloc_context3(codec);
  if (!enc) return AVERROR(ENOMEM);
  rt->enc = enc;
  enc->width = w;
  enc->height = hgt;
  enc->framerate = fr;
  /* One tick is one frame, so the pts in rce_video_frame are frame numbers. */
  enc->time_base = av_inv_q(fr);
  enc->sample_aspect_ratio = rt->dec->sample_aspect_ratio;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->bit_rate = h->read_int(h->request, "video_bitrate", 2500000);
  enc->max_b_frames = 0;
  enc->thread_count = 4;
  /* A keyframe at least every two seconds: 30000/1001 gives 59.94 + 0.5, so 60 frames. */
  enc->gop_size = (int)(2.0 * av_q2d(fr) + 0.5);
  if (!strcmp(codec->name, "libx265")) av_opt_set(enc->priv_data, "x265-params", "pools=4:log-level=error", 0);
  /* An HDR source has been mapped to BT.709 by the time it is encoded, so its own tags would no
     longer describe the pixels. */
  if (rce_is_hdr(rt->dec->color_trc)) {
    enc->color_primaries = AVCOL_PRI_BT709;
    enc->color_trc = AVCOL_TRC_BT709;
    enc->colorspace = AVCOL_SPC_BT709;
  } else {
    enc->color_primaries = rt->dec->color_primaries;
    enc->color_trc = rt->dec->color_trc;
    enc->colorspace = rt->dec->colorspace;
  }
  enc->color_range = AVCOL_RANGE_MPEG;
  /* Such containers keep codec headers apart from the packets. The flag acts at open, so it must
     be set before. */
  if (c->out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ret = avcodec_open2(enc, codec, NULL);
  /* Refused settings are reported as if the encoder were missing, so the caller sees one error for
     an unusable encoder. */
  if (ret == AVERROR(EINVAL)) return AVERROR_ENCODER_NOT_FOUND;
  if (ret < 0) return ret;

  if ((ret = avcodec_parameters_from_context(rt->ost->codecpar, enc)) < 0) return ret;
  rt->ost->time_base = enc->time_base;
  rt->ost->avg_frame_rate = fr;
  size_t size = 0;
  /* Pixels are not turned here, so the rotation has to travel with the stream. */
  const uint8_t *matrix = av_stream_get_side_data(rt->ist, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix && size) {
    uint8_t *dst = av_stream_new_side_data(rt->ost, AV_PKT_DATA_DISPLAYMATRIX, size);
    if (!dst) return AVERROR(ENOMEM);
    memcpy(dst, matrix, size);
  }
  rt->frame = av_frame_alloc();
  rt->mapped = av_frame_alloc();
  rt->scaled = av_frame_alloc();
  if (!rt->frame || !rt->mapped || !rt->scaled) return AVERROR(ENOMEM);
  rt->scaled->format = enc->pix_fmt;
  rt->scaled->width = w;
  rt->scaled->height = hgt;
  /* One picture serves the whole route; rce_video_frame renews its buffer when the encoder still
     holds it. */
  if ((ret = av_frame_get_buffer(rt->scaled, 0)) < 0) return ret;
  rt->last_video_pts = AV_NOPTS_VALUE;
  return 0;
}

int cdl_reencode_setup_audio(const CdlReencodeCtx *c, CdlRoute *rt) {
  const CdlRemuxHost *h = c->h;
  const AVCodec *codec;
  int ret = rce_find_encoder(c, "audio_codec", "aac", AVMEDIA_TYPE_AUDIO, &codec);
  if (ret < 0) return ret;
  if ((ret = rce_open_decoder(rt->ist, 1, &rt->dec)) < 0) return ret;
  AVCodecContext *dec = rt->dec;
  int64_t rate = h->read_int(h->request, "sample_rate", 0);
  /* No request means the source rate, and 48000 is both the ceiling and the fallback: 96000
     becomes 48000, 44100 stays. */
  if (rate <= 0) rate = dec->sample_rate;
  if (rate > 48000) rate = 48000;
  if (rate <= 0) rate = 48000;
  int src_channels = dec->ch_layout.nb_channels;
  int64_t channels = h->read_int(h->request, "channels", 2);
  /* Asking 2 of a mono source gives 1, as no channel is made up. Six channels end as 2 by the next
     line, and so does an unknown count of 0. */
  if (channels <= 0 || channels > src_channels) channels = src_channels;
  if (channels > 2 || channels < 1) channels = 2;

  AVCodecContext *enc = avcodec_alloc_context3(codec);
  if (!enc) return AVERROR(ENOMEM);
  rt->enc = enc;
  av_channel_layout_default(&enc->ch_layout, (int)channels);
  enc->sample_rate = (int)rate;
  enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  enc->bit_rate = h->read_int(h->request, "audio_bitrate", 128000);
  enc->time_base = (AVRational){1, (int)rate};
  if (c->out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if ((ret = avcodec_open2(enc, codec, NULL)) < 0) return ret;
  if ((ret = avcodec_parameters_from_context(rt->ost->codecpar, enc)) < 0) return ret;
  rt->ost->time_base = enc->time_base;

  AVChannelLayout in_layout;
  if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    av_channel_layout_default(&in_layout, dec->ch_layout.nb_channels);
  else if ((ret = av_channel_layout_copy(&in_layout, &dec->ch_layout)) < 0)
    return ret;
  ret = swr_alloc_set_opts2(&rt->swr, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &in_layout,
                            dec->sample_fmt, dec->sample_rate, 0, NULL);
  av_channel_layout_uninit(&in_layout);
  if (ret < 0) return ret;
  if ((ret = swr_init(rt->swr)) < 0) return ret;
  /* A frame_size of 0 means the encoder takes any count, as PCM does; 4096 is then used here and
     in rce_audio_frame. The queue grows when more is written. */
  rt->fifo = av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels,
                                 enc->frame_size > 0 ? enc->frame_size : 4096);
  rt->frame = av_frame_alloc();
  if (!rt->fifo || !rt->frame) return AVERROR(ENOMEM);
  rt->next_audio_pts = 0;
  rt->audio_started = 0;
  return 0;
}

int cdl_reencode_setup_subrip(const CdlReencodeCtx *c, CdlRoute *rt) {
  (void)c;
  int ret = rce_open_decoder(rt->ist, 1, &rt->dec);
  if (ret < 0) return ret;
  const AVCodec *codec = avcodec_find_encoder_by_name("subrip");
  if (!codec) return AVERROR_ENCODER_NOT_FOUND;
  AVCodecContext *enc = avcodec_alloc_context3(codec);
  if (!enc) return AVERROR(ENOMEM);
  rt->enc = enc;
  enc->time_base = rce_us;
  /* Text decoders produce ASS events that refer to this header, and the encoder parses it on
     opening, so it is copied first. The encoder context frees its copy, which is why it comes from
     av_mallocz. */
  if (rt->dec->subtitle_header && rt->dec->subtitle_header_size > 0) {
    enc->subtitle_header = av_mallocz(rt->dec->subtitle_header_size + 64);
    if (!enc->subtitle_header) return AVERROR(ENOMEM);
    memcpy(enc->subtitle_header, rt->dec->subtitle_header, rt->dec->subtitle_header_size);
    enc->subtitle_header_size = rt->dec->subtitle_header_size;
  }
  if ((ret = avcodec_open2(enc, codec, NULL)) < 0) return ret;
  rt->ost->time_base = rce_us;
  return avcodec_parameters_from_context(rt->ost->codecpar, enc);
}

static int rce_drain_encoder(const CdlReencodeCtx *c, CdlRoute *rt) {
  AVPacket *p = av_packet_alloc();
  if (!p) return AVERROR(ENOMEM);
  int ret;
  for (;;) {
    ret = avcodec_receive_packet(rt->enc, p);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
      ret = 0;
      break;
    }
    if (ret < 0) break;
    p->stream_index = rt->out_index;
    /* The muxer may replace the stream time base when it writes its header, so the value is read
       anew for each packet. */
    av_packet_rescale_ts(p, rt->enc->time_base, rt->ost->time_base);
    /* The muxer takes over the packet's data and leaves p blank for the next round. */
    if ((ret = av_interleaved_write_frame(c->out, p)) < 0) break;
  }
  av_packet_free(&p);
  return ret;
}

static int rce_video_frame(const CdlReencodeCtx *c, CdlRoute *rt, AVFrame *f) {
  int ret = rce_tonemap(rt, f, rt->mapped);
  if (ret < 0) return ret;
  AVFrame *m = rt->mapped;
  if (!rt->sws || rt->sws_w != m->width || rt->sws_h != m->height || rt->sws_fmt != m->format) {
    sws_freeContext(rt->sws);
    rt->sws = sws_getContext(m->width, m->height, m->format, rt->enc->width, rt->enc->height,
                             rt->enc->pix_fmt, SWS_BICUBIC, NULL, NULL, NULL);
    if (!rt->sws) {
      av_frame_unref(m);
      return AVERROR(EINVAL);
    }
    rt->sws_w = m->width;
    rt->sws_h = m->height;
    rt->sws_fmt = m->format;
  }
  /* The encoder may still reference the last picture; writing into it would alter a frame not yet
     encoded. */
  if ((ret = av_frame_make_writable(rt->scaled)) < 0) {
    av_frame_unref(m);
    return ret;
  }
  sws_scale(rt->sws, (const uint8_t *const *)m->data, m->linesize, 0, m->height, rt->scaled->data,
            rt->scaled->linesize);
  av_frame_unref(m);
  int64_t pts;
  if (f->best_effort_timestamp != AV_NOPTS_VALUE) {
    /* With start_us 2000000, a frame at 2080000 is 80000 into the range, which is tick 2 at 25
       fps. */
    int64_t us = av_rescale_q(f->best_effort_timestamp, rt->ist->time_base, rce_us) - c->start_us;
    pts = av_rescale_q(us, rce_us, rt->enc->time_base);
  } else {
    pts = rt->last_video_pts == AV_NOPTS_VALUE ? 0 : rt->last_video_pts + 1;
  }
  /* Encoders need strictly rising pts. Frames that round to a tick already used are dropped
     without error, which thins inputs faster than the chosen rate. */
  if (pts < 0 || (rt->last_video_pts != AV_NOPTS_VALUE && pts <= rt->last_video_pts)) return 0;
  rt->last_video_pts = pts;
  rt->scaled->pts = pts;
  if ((ret = avcodec_send_frame(rt->enc, rt->scaled)) < 0) return ret;
  /* Emptying the encoder after each send keeps the next send from being refused with EAGAIN. */
  return rce_drain_encoder(c, rt);
}

/* Resamples f (null: drain) into the queue and encodes every full frame of it. */
static int rce_audio_frame(const CdlReencodeCtx *c, CdlRoute *rt, const AVFrame *f) {
  AVCodecContext *enc = rt->enc;
  int ret = 0;
  int n = swr_get_out_samples(rt->swr, f ? f->nb_samples : 0);
  if (n > 0) {
    uint8_t **buf = NULL;
    if ((ret = av_samples_alloc_array_and_samples(&buf, NULL, enc->ch_layout.nb_channels, n,
                                                  enc->sample_fmt, 0)) < 0)
      return ret;
    int got = swr_convert(rt->swr, buf, n, f ? (const uint8_t **)f->extended_data : NULL,
                          f ? f->nb_samples : 0);
    if (got > 0 && av_audio_fifo_write(rt->fifo, (void **)buf, got) < got) got = AVERROR(ENOMEM);
    av_freep(&buf[0]);
    av_freep(&buf);
    if (got < 0) return got;
  }
  int frame_size = enc->frame_size > 0 ? enc->frame_size : 4096;
  /* With frame_size 1024 and 2500 samples queued, two frames go out and 452 samples wait for the
     next call. When draining, they go as a short last frame. */
  while (av_audio_fifo_size(rt->fifo) >= frame_size || (!f && av_audio_fifo_size(rt->fifo) > 0)) {
    int count = av_audio_fifo_size(rt->fifo);
    if (count > frame_size) count = frame_size;
    AVFrame *out = av_frame_alloc();
    if (!out) return AVERROR(ENOMEM);
    out->nb_samples = count;
    out->format = enc->sample_fmt;
    out->sample_rate = enc->sample_rate;
    if ((ret = av_channel_layout_copy(&out->ch_layout, &enc->ch_layout)) >= 0 &&
        (ret = av_frame_get_buffer(out, 0)) >= 0) {
      if (av_audio_fifo_read(rt->fifo, (void **)out->data, count) < count) {
        ret = AVERROR(EIO);
      } else {
        out->pts = rt->next_audio_pts;
        rt->next_audio_pts += count;
        ret = avcodec_send_frame(enc, out);
      }
    }
    av_frame_free(&out);
    if (ret < 0 || (ret = rce_drain_encoder(c, rt)) < 0) return ret;
  }
  if (!f) {
    /* A null frame tells the encoder to finish; EOF means it was told before. */
    ret = avcodec_send_frame(enc, NULL);
    if (ret < 0 && ret != AVERROR_EOF) return ret;
    return rce_drain_encoder(c, rt);
  }
  return 0;
}

/* A null pkt starts draining the decoder. Damaged packets and frames are skipped, so one bad spot
   does not end the job. */
int cdl_reencode_decode(const CdlReencodeCtx *c, CdlRoute *rt, const AVPacket *pkt) {
  int ret = avcodec_send_packet(rt->dec, pkt);
  if (ret < 0 && ret != AVERROR_EOF && ret != AVERROR_INVALIDDATA) return ret;
  AVFrame *f = rt->frame;
  for (;;) {
    ret = avcodec_receive_frame(rt->dec, f);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret == AVERROR_INVALIDDATA) continue;
    if (ret < 0) return ret;
    int64_t t = f->best_effort_timestamp;
    if (t != AV_NOPTS_VALUE) {
      int64_t t_us = av_rescale_q(t, rt->ist->time_base, rce_us);
      /* Frames ahead of the range still have to be decoded, as later ones may be predicted from
         them. */
      if (t_us < c->start_us) {
        av_frame_unref(f);
        continue;
      }
      /* The end is exclusive, and an end_us of 0 or less means no end. rt->done is set, but the
         loop goes on to empty the decoder. */
      if (c->end_us > 0 && t_us >= c->end_us) {
        rt->done = 1;
        av_frame_unref(f);
        continue;
      }
      /* Audio reports progress too, so an audio-only job (speech WAV, fingerprint) shows it. */
      c->h->progress(c->h->job, t_us, c->start_us);
      /* The first kept audio frame keeps its distance from the range start, as video does. */
      if (rt->kind == AVMEDIA_TYPE_AUDIO && !rt->audio_started) {
        /* A first frame 20000 us into the range at 48000 Hz starts at sample 960. */
        int64_t first = av_rescale_q(t_us - c->start_us, rce_us, (AVRational){1, rt->enc->sample_rate});
        rt->next_audio_pts = first > 0 ? first : 0;
      }
    }
    /* Set for frames without a timestamp too, so that a later one cannot move a sample count
       already in use. */
    if (rt->kind == AVMEDIA_TYPE_AUDIO) rt->audio_started = 1;
    ret = rt->kind == AVMEDIA_TYPE_VIDEO ? rce_video_frame(c, rt, f) : rce_audio_frame(c, rt, f);
    av_frame_unref(f);
    if (ret < 0) return ret;
  }
}

int cdl_reencode_flush(const CdlReencodeCtx *c, CdlRoute *rt) {
  int ret = cdl_reencode_decode(c, rt, NULL);
  if (ret < 0) return ret;
  if (rt->kind == AVMEDIA_TYPE_AUDIO) return rce_audio_frame(c, rt, NULL);
  ret = avcodec_send_frame(rt->enc, NULL);
  if (ret < 0 && ret != AVERROR_EOF) return ret;
  return rce_drain_encoder(c, rt);
}

int cdl_reencode_subrip_packet(const CdlReencodeCtx *c, CdlRoute *rt, const AVPacket *pkt) {
  AVSubtitle sub;
  int got = 0;
  int ret = avcodec_decode_subtitle2(rt->dec, &sub, &got, (AVPacket *)pkt);
  if (ret < 0) return ret;
  if (!got) return 0;
  int64_t base;
  /* sub.pts is already in microseconds, packet times are not. With neither, the event cannot be
     placed. */
  if (sub.pts != AV_NOPTS_VALUE)
    base = sub.pts;
  else if (pkt->pts != AV_NOPTS_VALUE)
    base = av_rescale_q(pkt->pts, rt->ist->time_base, rce_us);
  else {
    avsubtitle_free(&sub);
    return AVERROR_INVALIDDATA;
  }
  int64_t start = base + (int64_t)sub.start_display_time * 1000;
  int64_t end = base + (int64_t)sub.end_display_time * 1000;
  if (c->end_us > 0 && c->end_us <= start) {
    rt->done = 1;
    avsubtitle_free(&sub);
    return 0;
  }
  /* An event that overlaps the start is kept and clipped: with the range starting at 5 s, one from
     4 to 7 s is written at 0 with a length of 2 s. */
  if (end <= c->start_us) {
    avsubtitle_free(&sub);
    return 0;
  }
  if (start < c->start_us) start = c->start_us;
  if (c->end_us > 0 && end > c->end_us) end = c->end_us;
  /* The encoder takes an event that starts at its own time. */
  sub.end_display_time -= sub.start_display_time;
  sub.start_display_time = 0;
  enum { RCE_SUB_BUFFER = 1048576 };
  uint8_t *buf = av_malloc(RCE_SUB_BUFFER);
  if (!buf) {
    avsubtitle_free(&sub);
    return AVERROR(ENOMEM);
  }
  ret = avcodec_encode_subtitle(rt->enc, buf, RCE_SUB_BUFFER, &sub);
  avsubtitle_free(&sub);
  if (ret <= 0) {
    av_free(buf);
    return ret;
  }
  AVPacket *p = av_packet_alloc();
  /* ret goes in as the encoded size and comes back as a status, so the copy below uses p->size. */
  ret = p ? av_new_packet(p, ret) : AVERROR(ENOMEM);
  if (ret < 0) {
    av_packet_free(&p);
    av_free(buf);
    return ret;
  }
  memcpy(p->data, buf, p->size);
  av_free(buf);
  p->pts = p->dts = av_rescale_q(start - c->start_us, rce_us, rt->ost->time_base);
  p->duration = av_rescale_q(end - start, rce_us, rt->ost->time_base);
  p->stream_index = rt->out_index;
  c->h->progress(c->h->job, start, c->start_us);
  ret = av_interleaved_write_frame(c->out, p);
  av_packet_free(&p);
  return ret;
}

/* Works on a route whose setup stopped halfway, given that unused pointers are null. The scaler
   and queue calls do not clear the caller's pointer, so that is done by hand and a second call
   finds nothing to free. */
void cdl_reencode_free(CdlRoute *rt) {
  avcodec_free_context(&rt->dec);
  avcodec_free_context(&rt->enc);
  sws_freeContext(rt->sws);
  rt->sws = NULL;
  swr_free(&rt->swr);
  if (rt->fifo) av_audio_fifo_free(rt->fifo);
  rt->fifo = NULL;
  av_frame_free(&rt->frame);
  av_frame_free(&rt->scaled);
  av_frame_free(&rt->mapped);
  avfilter_graph_free(&rt->tm_graph);
}
