/*
 * Copies or re-encodes up to three chosen streams of an opened input into a new output file.
 * cdl_remux_run drives the stages in a fixed order: the plan builds the routes and writes the
 * container header, the range step seeks and moves the cut onto the input's timeline, the read
 * loop hands packets to their routes, and the finish step drains filters and encoders before the
 * trailer. They share one RmxRun, and a negative code from one stage skips the later ones. Cleanup
 * runs whatever the result, so a stage may return early without freeing what it stored there.
 */
#include "remux_job.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>

#include "reencode.h"

enum { RMX_COPY = 1, RMX_ENCODE = 2 };

static const AVRational rmx_us = {1, 1000000};

/* Zeroed before use, so cleanup can tell how far the run came: nroutes bounds the valid routes,
   and idx stays null unless a VobSub index is written. The input belongs to the host and is not
   closed here. */
typedef struct RmxRun {
  const CdlRemuxHost *h;
  AVFormatContext *in, *out;
  CdlRoute routes[3];
  int nroutes;
  FILE *idx;
  /* Microseconds. They begin as offsets from the start of the input and become times on its own
     timeline in rmx_range; an end of 0 means no end. */
  int64_t start_us, end_us;
  /* Reused for reading and for filter output, so it has to be blank again before the next use. */
  AVPacket *pkt;
} RmxRun;

/* A relaxed load is enough, since the flag publishes no other data. */
static int rmx_cancelled(const RmxRun *r) {
  return r->h->cancel && atomic_load_explicit(r->h->cancel, memory_order_relaxed);
}

/* Holds a copy of the range, so a context built before rmx_range carries the unshifted times. The
   read loop and the finish step build theirs after it. */
static CdlReencodeCtx rmx_ctx(RmxRun *r) {
  CdlReencodeCtx c = {r->h, r->out, r->start_us, r->end_us};
  return c;
}

/* FFmpeg 5.1 keeps stream side data (display matrix, Dolby Vision record) on the stream, not in the
 * codec parameters, so a copy carries it over itself. */
static int rmx_copy_side_data(AVStream *ost, const AVStream *ist, int skip_dovi) {
  for (int i = 0; i < ist->nb_side_data; ++i) {
    const AVPacketSideData *sd = &ist->side_data[i];
    if (skip_dovi && sd->type == AV_PKT_DATA_DOVI_CONF) continue;
    uint8_t *dst = av_stream_new_side_data(ost, sd->type, sd->size);
    if (!dst) return AVERROR(ENOMEM);
    memcpy(dst, sd->data, sd->size);
  }
  return 0;
}

/* VobSub index head, from the DVD subtitle stream's extradata. */
static int rmx_vobsub_head(RmxRun *r, const AVStream *ist) {
  const AVCodecParameters *par = ist->codecpar;
  if (par->codec_id != AV_CODEC_ID_DVD_SUBTITLE || par->extradata_size < 1 ||
      par->extradata_size > 65536)
    return AVERROR(ENOTSUP);
  const char *data = (const char *)par->extradata;
  size_t n = (size_t)par->extradata_size;
  int has_palette = 0;
  /* Extradata is a counted buffer, not a string, so the search is bounded by its size. */
  for (size_t i = 0; i + 8 <= n; ++i)
    if (!memcmp(data + i, "palette:", 8)) { has_palette = 1; break; }
  if (!has_palette) return AVERROR(ENOTSUP);
  size_t len = strlen(r->h->output);
  /* Room for the path, the four characters of ".idx" and the terminating zero: the longest output
     path accepted is 4091 bytes. */
  if (len + 5 > 4096) return AVERROR(EINVAL);
  char path[4096];
  snprintf(path, sizeof path, "%s.idx", r->h->output);
  /* Stored in the run at once, so cdl_remux_run closes the file even when a later step here fails. */
  r->idx = fopen(path, "w");
  if (!r->idx) return AVERROR(errno ? errno : EIO);
  FILE *f = r->idx;
  fputs("# VobSub index file, v7 (do not modify this line!)\n", f);
  int has_size = 0;
  size_t pos = 0;
  while (pos < n) {
    size_t end = pos;
    while (end < n && data[end] != '\n') ++end;
    size_t l = end - pos;
    const char *line = data + pos;
    int is_size = l >= 5 && !memcmp(line, "size:", 5);
    if (is_size || (l >= 8 && !memcmp(line, "palette:", 8)) ||
        (l >= 14 && !memcmp(line, "custom colors:", 14))) {
      fwrite(line, 1, l, f);
      fputc('\n', f);
      has_size |= is_size;
    }
    /* Steps over the newline. A last line without one leaves pos at n + 1, which ends the loop as
       well. */
    pos = end + 1;
  }
  if (has_size) {
    fprintf(f, "forced subs: %s\nlangidx: 0\nid: --, index: 0\n",
            (ist->disposition & AV_DISPOSITION_FORCED) ? "ON" : "OFF");
  } else {
    if (par->width <= 0 || par->height <= 0) return AVERROR(ENOTSUP);
    fprintf(f, "size: %dx%d\n", par->width, par->height);
  }
  /* The writes above are not checked one by one; the stream's error flag stays set and reports
     them here. */
  return ferror(f) ? AVERROR(EIO) : 0;
}

/* Dolby Vision profile 7 to its HDR10 base layer. */
static int rmx_dovi_export(RmxRun *r, CdlRoute *rt) {
  size_t size = 0;
  const uint8_t *rec = av_stream_get_side_data(rt->ist, AV_PKT_DATA_DOVI_CONF, &size);
  /* Byte 2 of the record is the profile. The size test comes first, so the read stays inside the
     side data. */
  if (rt->ist->codecpar->codec_id != AV_CODEC_ID_HEVC || !rec ||
      size < sizeof(AVDOVIDecoderConfigurationRecord) || rec[2] != 7)
    return AVERROR(ENOTSUP);
  const AVBitStreamFilter *f = av_bsf_get_by_name("dovi_split");
  if (!f) return AVERROR_BSF_NOT_FOUND;
  /* The filter now belongs to a route that rmx_plan_kind has already counted, so an early return
     below does not leak it. */
  int ret = av_bsf_alloc(f, &rt->bsf);
  if (ret < 0) return ret;
  if ((ret = avcodec_parameters_copy(rt->bsf->par_in, rt->ist->codecpar)) < 0) return ret;
  rt->bsf->time_base_in = rt->ist->time_base;
  if ((ret = av_opt_set(rt->bsf->priv_data, "mode", "bl", 0)) < 0) return ret;
  if ((ret = av_bsf_init(rt->bsf)) < 0) return ret;
  /* Replaces the plain copy made by rmx_plan_kind. The copy overwrites the codec tag too, so the
     tag has to be set after it. */
  if ((ret = avcodec_parameters_copy(rt->ost->codecpar, rt->bsf->par_out)) < 0) return ret;
  rt->ost->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
  return av_dict_set(&r->out->metadata, "comment",
                     "HDR10 base-layer export. Dolby Vision RPU and enhancement layer removed; FEL "
                     "detail is lost.",
                     0);
}

/* Adds a route for one stream kind. A negative index, or a missing or unknown mode, means the kind
   is not wanted and returns 0 without a route; a bad choice, such as an index of another stream
   type, is an error. */
static int rmx_plan_kind(RmxRun *r, int kind, int allow_encode, const char *format) {
  /* Indexed by AVMediaType: video 0, audio 1, subtitle 3. Slot 2 is the data type, which rmx_plan
     does not pass. */
  static const char *const index_keys[] = {"video_stream", "audio_stream", "", "subtitle_stream"};
  static const char *const mode_keys[] = {"video_mode", "audio_mode", "", "subtitle_mode"};
  const CdlRemuxHost *h = r->h;
  int64_t index = h->read_int(h->request, index_keys[kind], -1);
  char mode_text[16];
  if (index < 0 || !h->read_string(h->request, mode_keys[kind], mode_text, sizeof mode_text))
    return 0;
  int mode = !strcmp(mode_text, "copy") ? RMX_COPY : !strcmp(mode_text, "encode") ? RMX_ENCODE : 0;
  if (!mode) return 0;
  if (index >= r->in->nb_streams || (int)r->in->streams[index]->codecpar->codec_type != kind)
    return AVERROR_STREAM_NOT_FOUND;
  if (mode == RMX_ENCODE && !allow_encode) return AVERROR(EINVAL);
  AVStream *ist = r->in->streams[index];
  int ret, vobsub = !strcmp(format, "vob") && h->read_int(h->request, "subtitle_vobsub", 0) != 0;
  if (vobsub) {
    /* The index describes a lone subtitle stream. Subtitles are planned last, so any video or
       audio route already exists and is caught here. */
    if (kind != AVMEDIA_TYPE_SUBTITLE || r->nroutes > 0) return AVERROR(EINVAL);
    if ((ret = rmx_vobsub_head(r, ist)) < 0) return ret;
  } else if (mode == RMX_COPY &&
             avformat_query_codec(r->out->oformat, ist->codecpar->codec_id,
                                  FF_COMPLIANCE_NORMAL) != 1) {
    return AVERROR(ENOTSUP);
  }
  AVStream *ost = avformat_new_stream(r->out, NULL);
  if (!ost) return AVERROR(ENOMEM);
  /* Counted before the steps that can fail, so cleanup also reaches a half-built route. */
  CdlRoute *rt = &r->routes[r->nroutes++];
  memset(rt, 0, sizeof *rt);
  rt->in_index = (int)index;
  rt->out_index = ost->index;
  rt->mode = mode;
  rt->kind = kind;
  rt->ist = ist;
  rt->ost = ost;
  rt->last_video_pts = AV_NOPTS_VALUE;
  if ((ret = av_dict_copy(&ost->metadata, ist->metadata, 0)) < 0) return ret;
  ost->disposition = ist->disposition & ~AV_DISPOSITION_ATTACHED_PIC;
  if (mode == RMX_COPY) {
    if ((ret = avcodec_parameters_copy(ost->codecpar, ist->codecpar)) < 0) return ret;
    /* The input container's tag may mean nothing in the output format; zero lets the muxer choose. */
    ost->codecpar->codec_tag = 0;
    /* Only a wish: writing the header may change it, so rmx_copy_packet reads the stream's time
       base again for each packet. */
    ost->time_base = ist->time_base;
    int dovi = kind == AVMEDIA_TYPE_VIDEO && h->read_int(h->request, "dv_compatible", 0) != 0;
    if ((ret = rmx_copy_side_data(ost, ist, dovi)) < 0) return ret;
    return dovi ? rmx_dovi_export(r, rt) : 0;
  }
  CdlReencodeCtx c = rmx_ctx(r);
  if (kind == AVMEDIA_TYPE_VIDEO) return cdl_reencode_setup_video(&c, rt);
  if (kind == AVMEDIA_TYPE_AUDIO) return cdl_reencode_setup_audio(&c, rt);
  char codec[32];
  if (!h->read_string(h->request, "subtitle_codec", codec, sizeof codec) || strcmp(codec, "subrip"))
    return AVERROR(EINVAL);
  return cdl_reencode_setup_subrip(&c, rt);
}

static int rmx_plan(RmxRun *r, int allow_encode) {
  const CdlRemuxHost *h = r->h;
  char format[32];
  if (!h->read_string(h->request, "format", format, sizeof format)) return AVERROR(EINVAL);
  int ret = avformat_alloc_output_context2(&r->out, NULL, format, h->output);
  if (ret < 0) return ret;
  if (!r->out) return AVERROR_MUXER_NOT_FOUND;
  static const int kinds[] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE};
  for (int k = 0; k < 3; ++k)
    if ((ret = rmx_plan_kind(r, kinds[k], allow_encode, format)) < 0) return ret;
  /* A file with attachments alone is refused, because this test runs before they are added. */
  if (r->nroutes == 0) return AVERROR_STREAM_NOT_FOUND;

  if (!strcmp(format, "matroska") && h->read_int(h->request, "subtitle_attachments", 0) != 0) {
    int count = 0;
    int64_t bytes = 0;
    for (unsigned i = 0; i < r->in->nb_streams; ++i) {
      const AVStream *ist = r->in->streams[i];
      if (ist->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT) continue;
      bytes += ist->codecpar->extradata_size;
      /* At most 64 attachments and 64 MiB in total; the 65th fails. Their content travels in the
         extradata, so they need no route or packets. */
      if (++count > 64 || bytes > 67108864) return AVERROR(EINVAL);
      AVStream *ost = avformat_new_stream(r->out, NULL);
      if (!ost) return AVERROR(ENOMEM);
      if ((ret = avcodec_parameters_copy(ost->codecpar, ist->codecpar)) < 0) return ret;
      if ((ret = av_dict_copy(&ost->metadata, ist->metadata, 0)) < 0) return ret;
    }
  }
  for (unsigned i = 0; i < r->in->nb_streams; ++i) {
    int used = 0;
    for (int k = 0; k < r->nroutes; ++k) used |= r->routes[k].in_index == (int)i;
    /* Streams without a route are dropped inside the demuxer, which spares the read loop their
       packets. */
    r->in->streams[i]->discard = used ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }

  if (!(r->out->oformat->flags & AVFMT_NOFILE)) {
    AVDictionary *io = NULL;
    av_dict_set(&io, "protocol_whitelist", "file", 0);
    ret = avio_open2(&r->out->pb, h->output, AVIO_FLAG_WRITE, &h->interrupt, &io);
    av_dict_free(&io);
    if (ret < 0) return ret;
  }
  AVDictionary *opts = NULL;
  if (!strcmp(format, "mp4") || !strcmp(format, "ipod")) av_dict_set(&opts, "movflags", "+faststart", 0);
  if (!strcmp(format, "chromaprint")) av_dict_set(&opts, "fp_format", "raw", 0);
  /* The muxer would otherwise add its initial delay to the timestamps, which the times in the
     index do not include. */
  if (r->idx) av_dict_set(&opts, "preload", "0", 0);
  ret = avformat_write_header(r->out, &opts);
  av_dict_free(&opts);
  /* Success can be a positive value, so it is folded to 0. */
  return ret < 0 ? ret : 0;
}

/* Request times count from 0, but the input may start elsewhere. With a first timestamp of 1.4 s,
   a cut from 10 s to 20 s becomes 11.4 s to 21.4 s. Without a start, a positive first timestamp
   becomes the start, so the output still begins near zero. */
static int rmx_range(RmxRun *r) {
  int64_t first = r->in->start_time;
  if (r->start_us > 0) {
    int64_t target = r->start_us + (first != AV_NOPTS_VALUE ? first : 0);
    /* The upper bound equals the target, so the seek lands at or before it and the wanted start is
       not skipped. */
    int ret = avformat_seek_file(r->in, -1, INT64_MIN, target, target, 0);
    if (ret < 0) return ret;
    if (first != AV_NOPTS_VALUE) {
      r->start_us += first;
      if (r->end_us > 0) r->end_us += first;
    }
  } else if (first != AV_NOPTS_VALUE && first > 0) {
    r->start_us = first;
    if (r->end_us > 0) r->end_us += first;
  }
  return 0;
}

static int rmx_vobsub_line(RmxRun *r, int64_t pts, AVRational tb) {
  if (pts == AV_NOPTS_VALUE) return AVERROR_INVALIDDATA;
  long long ms = (long long)av_rescale_q(pts, tb, (AVRational){1, 1000});
  /* The seek may land before the cut, which makes the shifted time negative. */
  if (ms < 0) ms = 0;
  long long pos = (long long)avio_seek(r->out->pb, 0, SEEK_CUR);
  /* 3723004 ms prints as 01:02:03:004, and position 2048 as 000000800. */
  if (fprintf(r->idx, "timestamp: %02lld:%02lld:%02lld:%03lld, filepos: %09llx\n", ms / 3600000,
              ms / 60000 % 60, ms / 1000 % 60, ms % 1000, pos < 0 ? 0ULL : (unsigned long long)pos) < 0)
    return AVERROR(EIO);
  return 0;
}

/* One packet of a copy route, in the input stream's time base. */
static int rmx_copy_packet(RmxRun *r, CdlRoute *rt, AVPacket *p) {
  AVRational tb = rt->ist->time_base;
  int64_t t = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
  if (t != AV_NOPTS_VALUE) {
    int64_t t_us = av_rescale_q(t, tb, rmx_us);
    /* The end is exclusive: a packet exactly at end_us closes the route and is dropped. */
    if (r->end_us > 0 && t_us >= r->end_us) {
      rt->done = 1;
      av_packet_unref(p);
      return 0;
    }
    if (rt->kind != AVMEDIA_TYPE_SUBTITLE) r->h->progress(r->h->job, t_us, r->start_us);
  }
  if (!rt->copy_started) {
    /* Pictures before the first keyframe refer to data the output would not have. */
    if (rt->kind == AVMEDIA_TYPE_VIDEO && !(p->flags & AV_PKT_FLAG_KEY)) {
      av_packet_unref(p);
      return 0;
    }
    rt->copy_started = 1;
  }
  /* Moves the cut to zero. A start of 2 s in a 1/90000 time base takes 180000 off both timestamps. */
  int64_t offset = av_rescale_q(r->start_us, rmx_us, tb);
  if (p->pts != AV_NOPTS_VALUE) p->pts -= offset;
  if (p->dts != AV_NOPTS_VALUE) p->dts -= offset;
  if (r->idx) {
    int ret = rmx_vobsub_line(r, p->pts, tb);
    if (ret < 0) {
      av_packet_unref(p);
      return ret;
    }
  }
  av_packet_rescale_ts(p, tb, rt->ost->time_base);
  p->stream_index = rt->out_index;
  /* The byte position belonged to the input file. */
  p->pos = -1;
  return av_interleaved_write_frame(r->out, p);
}

/* A copy route with a bitstream filter: p, or end of stream when p is null. */
static int rmx_filter_packet(RmxRun *r, CdlRoute *rt, AVPacket *p) {
  /* On success the filter takes the packet's content and leaves it blank, so r->pkt can receive
     the output even when p is the same packet. */
  int ret = av_bsf_send_packet(rt->bsf, p);
  if (ret < 0) return ret == AVERROR_EOF ? 0 : ret;
  for (;;) {
    ret = av_bsf_receive_packet(rt->bsf, r->pkt);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) return ret;
    /* rmx_copy_packet expects the input stream's time base. */
    av_packet_rescale_ts(r->pkt, rt->bsf->time_base_out, rt->ist->time_base);
    if ((ret = rmx_copy_packet(r, rt, r->pkt)) < 0) return ret;
  }
}

/* Subtitles are sparse and may have no packet past the end, so they do not hold the loop open
   beside video or audio. A run with subtitles alone does wait for them. */
static int rmx_all_done(const RmxRun *r) {
  int any_other = 0;
  for (int i = 0; i < r->nroutes; ++i) any_other |= r->routes[i].kind != AVMEDIA_TYPE_SUBTITLE;
  for (int i = 0; i < r->nroutes; ++i) {
    const CdlRoute *rt = &r->routes[i];
    if (!rt->done && !(any_other && rt->kind == AVMEDIA_TYPE_SUBTITLE)) return 0;
  }
  return 1;
}

static int rmx_read_loop(RmxRun *r) {
  r->h->set_state(r->h->job, 2);
  CdlReencodeCtx c = rmx_ctx(r);
  for (;;) {
    if (rmx_cancelled(r)) return AVERROR_EXIT;
    int ret = av_read_frame(r->in, r->pkt);
    if (ret == AVERROR_EOF) return 0;
    if (ret < 0) return ret;
    CdlRoute *rt = NULL;
    for (int i = 0; i < r->nroutes; ++i)
      if (r->routes[i].in_index == r->pkt->stream_index) rt = &r->routes[i];
    if (!rt || rt->done) {
      av_packet_unref(r->pkt);
      continue;
    }
    AVPacket *p = r->pkt;
    if (rt->mode == RMX_COPY)
      ret = rt->bsf ? rmx_filter_packet(r, rt, p) : rmx_copy_packet(r, rt, p);
    else if (rt->kind == AVMEDIA_TYPE_SUBTITLE)
      ret = cdl_reencode_subrip_packet(&c, rt, p);
    else
      ret = cdl_reencode_decode(&c, rt, p);
    /* Does nothing when the route has already consumed the packet. */
    av_packet_unref(p);
    if (ret < 0) return ret;
    if (rmx_all_done(r)) return 0;
  }
}

static int rmx_finish(RmxRun *r) {
  r->h->set_state(r->h->job, 3);
  CdlReencodeCtx c = rmx_ctx(r);
  int ret = 0;
  for (int i = 0; i < r->nroutes && ret >= 0; ++i) {
    CdlRoute *rt = &r->routes[i];
    /* Filters and encoders can still hold packets; plain copies and subtitles keep nothing to
       drain at this point. */
    if (rt->bsf)
      ret = rmx_filter_packet(r, rt, NULL);
    else if (rt->mode == RMX_ENCODE && rt->kind != AVMEDIA_TYPE_SUBTITLE)
      ret = cdl_reencode_flush(&c, rt);
  }
  if (ret < 0) return ret;
  /* Checked before the trailer, since finishing the file can take long when the index is moved to
     the front. */
  if (rmx_cancelled(r)) return AVERROR_EXIT;
  return av_write_trailer(r->out);
}

int cdl_remux_run(const CdlRemuxHost *host, int allow_encode) {
  RmxRun r;
  memset(&r, 0, sizeof r);
  r.h = host;
  r.in = host->in;
  r.start_us = host->start_us > 0 ? host->start_us : 0;
  r.end_us = host->end_us > 0 ? host->end_us : 0;
  r.pkt = av_packet_alloc();
  int ret = r.pkt ? rmx_plan(&r, allow_encode) : AVERROR(ENOMEM);
  if (ret >= 0) ret = rmx_range(&r);
  if (ret >= 0) ret = rmx_read_loop(&r);
  if (ret >= 0) ret = rmx_finish(&r);
  /* Buffered index lines may fail to reach the disk until the close, but an earlier error is kept. */
  if (r.idx && fclose(r.idx) != 0 && ret >= 0) ret = AVERROR(EIO);
  for (int i = 0; i < r.nroutes; ++i) {
    av_bsf_free(&r.routes[i].bsf);
    cdl_reencode_free(&r.routes[i]);
  }
  av_packet_free(&r.pkt);
  if (r.out) {
    /* Freeing the format context does not close its file, so the file goes first. */
    if (!(r.out->oformat->flags & AVFMT_NOFILE)) avio_closep(&r.out->pb);
    avformat_free_context(r.out);
  }
  return ret;
}
