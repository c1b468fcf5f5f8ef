/* Writes a Matroska file with one DVD subtitle stream of N bitmap events, one every 2 s from 1 s,
 * each shown 1.5 s: the ffmpeg command line cannot turn text into subtitle bitmaps. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>

/* The bitmap is placed at x 300, y 400 below, so it covers columns 300 to 363 and rows 400 to 415
   and stays inside the 720x480 frame. */
enum { W = 64, H = 16 };

static int fail(const char *what) {
  fprintf(stderr, "dvdsub_fixture: %s\n", what);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) return fail("usage: dvdsub_fixture OUTPUT EVENTS");
  /* Text that atoi reads as 0, or a negative count, skips the loop and leaves only header and
     trailer. */
  const int events = atoi(argv[2]);
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
  AVCodecContext *enc = codec ? avcodec_alloc_context3(codec) : NULL;
  if (!enc) return fail("no DVD subtitle encoder");
  enc->width = 720;
  enc->height = 480;
  enc->time_base = (AVRational){1, 1000};
  if (avcodec_open2(enc, codec, NULL) < 0) return fail("encoder open");
  AVFormatContext *out = NULL;
  if (avformat_alloc_output_context2(&out, NULL, "matroska", argv[1]) < 0) return fail("muxer");
  AVStream *st = avformat_new_stream(out, NULL);
  /* The encoder is opened before this copy because opening may fill in extradata, which the muxer
     then gets through codecpar. */
  if (!st || avcodec_parameters_from_context(st->codecpar, enc) < 0) return fail("stream");
  st->time_base = (AVRational){1, 1000};
  if (avio_open(&out->pb, argv[1], AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, NULL) < 0)
    return fail("header");
  static uint8_t pixels[W * H];
  uint32_t palette[4] = {0x00000000, 0xffffffff, 0xff000000, 0xff808080};
  static uint8_t buf[65536];
  AVPacket *pkt = av_packet_alloc();
  if (!pkt) return fail("packet");
  for (int i = 0; i < events; ++i) {
    /* Draws tiles of 8x4 pixels in palette entries 1 to 3; entry 0, the transparent one, is never
       used. Adding i shifts the pattern, so neighbouring events differ: pixel 0 is 1 in event 0
       and 2 in event 1. */
    for (int p = 0; p < W * H; ++p) pixels[p] = (uint8_t)(((p % W) / 8 + (p / W) / 4 + i) % 3 + 1);
    AVSubtitleRect rect;
    memset(&rect, 0, sizeof rect);
    rect.type = SUBTITLE_BITMAP;
    rect.x = 300;
    rect.y = 400;
    rect.w = W;
    rect.h = H;
    rect.nb_colors = 4;
    rect.data[0] = pixels;
    rect.linesize[0] = W;
    rect.data[1] = (uint8_t *)palette;
    rect.linesize[1] = 4 * 4;
    AVSubtitleRect *rects[1] = {&rect};
    AVSubtitle sub;
    memset(&sub, 0, sizeof sub);
    sub.end_display_time = 1500;
    sub.num_rects = 1;
    sub.rects = rects;
    const int64_t start_ms = 1000 + 2000LL * i;
    /* AVSubtitle.pts counts microseconds while the packet below counts milliseconds. Event 2
       starts at 5000 ms, so its pts here is 5000000. */
    sub.pts = start_ms * 1000;
    const int n = avcodec_encode_subtitle(enc, buf, sizeof buf, &sub);
    if (n <= 0 || av_new_packet(pkt, n) < 0) return fail("encode");
    memcpy(pkt->data, buf, n);
    pkt->pts = pkt->dts = start_ms;
    pkt->duration = 1500;
    pkt->stream_index = 0;
    pkt->flags |= AV_PKT_FLAG_KEY;
    /* avformat_write_header may replace the stream's time base, so the milliseconds are converted
       to whatever it holds now. */
    av_packet_rescale_ts(pkt, (AVRational){1, 1000}, st->time_base);
    /* The muxer takes over the packet's data and leaves pkt blank, which is why one AVPacket
       serves the whole loop. */
    if (av_interleaved_write_frame(out, pkt) < 0) return fail("write");
  }
  /* The trailer is written through out->pb, so this has to come before avio_closep. */
  if (av_write_trailer(out) < 0) return fail("trailer");
  av_packet_free(&pkt);
  avio_closep(&out->pb);
  avformat_free_context(out);
  avcodec_free_context(&enc);
  return 0;
}
