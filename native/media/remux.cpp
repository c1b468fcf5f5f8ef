// The remux and transcode operations: at most one video, one audio and one subtitle stream of
// the input, each copied or re-encoded, optionally cut to a range, written to a new file.
#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/opt.h>
}

#include "internal/compat.h"
#include "internal/job.h"
#include "internal/reencode.h"

namespace cdl_media {
namespace {

// Runs one remux or transcode job from the job's input to a finished output file. run_remux calls
// plan, enter_range, read_loop and finish in that order and stops at the first failure, but its
// cleanup runs either way. plan builds the output streams and writes the header, enter_range seeks
// and shifts the range, read_loop sends packets to their routes, and finish drains filters and
// encoders and writes the trailer. They share one RemuxRun, whose range values change meaning in
// enter_range, so an EncodeTarget used for packets has to be taken after it.
constexpr AVRational kMicroseconds{1, 1000000};
// Both limits are inclusive and apply to the whole job: 64 attachments pass and the 65th fails.
constexpr int kMaxAttachments = 64;
constexpr int64_t kMaxAttachmentBytes = 67108864;

// State of one job, living on the stack of run_remux, which also releases what hangs on it.
struct RemuxRun {
  JobRun* run = nullptr;
  AVFormatContext* input = nullptr;
  AVFormatContext* output = nullptr;
  // One slot for each kind that plan asks for; the first route_count entries are in use, in the
  // order video, audio, subtitle.
  StreamRoute routes[3];
  int route_count = 0;
  FILE* index = nullptr;  // VobSub index while it is written
  // Counted from the start of the content until enter_range adds the input's start time. An end of
  // 0 means that the range is open.
  int64_t start_us = 0;
  int64_t end_us = 0;
  AVPacket* packet = nullptr;

  // Returns a snapshot, so a target taken before enter_range keeps the unshifted range.
  EncodeTarget target() { return EncodeTarget{run, output, start_us, end_us}; }
};

// FFmpeg 5.1 keeps a stream's side data (display matrix, Dolby Vision record) on the stream, not
// in its codec parameters, so a copied stream takes it over here.
int copy_stream_side_data(const AVStream* in, AVStream* out) {
#if LIBAVFORMAT_VERSION_MAJOR < 61
  for (int i = 0; i < in->nb_side_data; ++i) {
    const AVPacketSideData& entry = in->side_data[i];
    // The new block belongs to the output stream, so the contents are copied and the input can be
    // closed independently.
    uint8_t* data = av_stream_new_side_data(out, entry.type, entry.size);
    if (!data) return AVERROR(ENOMEM);
    std::memcpy(data, entry.data, entry.size);
  }
#else
  (void)in;
  (void)out;
#endif
  // From version 61 on the side data is part of the codec parameters, and avcodec_parameters_copy
  // in plan_kind has already brought it along.
  return 0;
}

// Creates the text index beside the output and fills its head from the stream's extradata. The
// file stays open in r.index, where copy_packet adds a line per packet and run_remux closes it.
int write_vobsub_head(RemuxRun& r, const AVStream* stream) {
  const AVCodecParameters* par = stream->codecpar;
  if (par->codec_id != AV_CODEC_ID_DVD_SUBTITLE || par->extradata_size < 1 ||
      par->extradata_size > 65536)
    return AVERROR(ENOTSUP);
  const char* data = reinterpret_cast<const char*>(par->extradata);
  const size_t size = size_t(par->extradata_size);
  // The extradata is not treated as a terminated string, hence the search with an explicit size.
  // Without a palette the bitmaps have no colours, so such a stream is refused before a file is
  // created.
  if (!memmem(data, size, "palette:", 8)) return AVERROR(ENOTSUP);
  const char* output = r.run->output();
  // The four characters of the suffix and the terminator make 5.
  if (std::strlen(output) + 5 > kPathCapacity) return AVERROR(EINVAL);
  char path[kPathCapacity + 8];
  std::snprintf(path, sizeof path, "%s.idx", output);
  errno = 0;
  r.index = std::fopen(path, "w");
  if (!r.index) return AVERROR(errno ? errno : EIO);
  std::fputs("# VobSub index file, v7 (do not modify this line!)\n", r.index);
  bool has_size = false;
  for (size_t pos = 0; pos < size;) {
    const char* line = data + pos;
    // The last line may lack a line feed; its length then runs to the end of the data, and the
    // step past it ends the loop.
    const char* feed = static_cast<const char*>(std::memchr(line, '\n', size - pos));
    const size_t length = feed ? size_t(feed - line) : size - pos;
    const bool is_size = length >= 5 && !std::memcmp(line, "size:", 5);
    // Copies only the lines an index head can use and leaves out the rest of the extradata.
    if (is_size || (length >= 8 && !std::memcmp(line, "palette:", 8)) ||
        (length >= 14 && !std::memcmp(line, "custom colors:", 14))) {
      std::fwrite(line, 1, length, r.index);
      std::fputc('\n', r.index);
      has_size = has_size || is_size;
    }
    pos += length + 1;
  }
  if (has_size) {
    std::fprintf(r.index, "forced subs: %s\nlangidx: 0\nid: --, index: 0\n",
                 (stream->disposition & AV_DISPOSITION_FORCED) ? "ON" : "OFF");
  } else {
    if (par->width <= 0 || par->height <= 0) return AVERROR(ENOTSUP);
    std::fprintf(r.index, "size: %dx%d\n", par->width, par->height);
  }
  // The stream remembers an earlier write error, so one check covers the writes above. Data still
  // in the buffer is checked by the fclose in run_remux.
  return std::ferror(r.index) ? AVERROR(EIO) : 0;
}

// Dolby Vision profile 7 exported as its HDR10 base layer.
int setup_dovi_export(RemuxRun& r, StreamRoute* route) {
  // Anything but HEVC with a complete configuration record of profile 7 is refused; the profile is
  // the third byte of the record.
  size_t size = 0;
  const uint8_t* record = stream_side_data(route->input, AV_PKT_DATA_DOVI_CONF, &size);
  if (route->input->codecpar->codec_id != AV_CODEC_ID_HEVC || !record || size < kDoviRecordSize ||
      record[2] != 7)
    return AVERROR(ENOTSUP);
  const AVBitStreamFilter* filter = av_bsf_get_by_name("dovi_split");
  if (!filter) return AVERROR_BSF_NOT_FOUND;
  int result = av_bsf_alloc(filter, &route->filter);
  if (result < 0) return result;
  // The filter needs its input parameters and time base before av_bsf_init, which in turn fills in
  // the output side used below.
  if ((result = avcodec_parameters_copy(route->filter->par_in, route->input->codecpar)) < 0)
    return result;
  route->filter->time_base_in = route->input->time_base;
  if ((result = av_opt_set(route->filter->priv_data, "mode", "bl", 0)) < 0) return result;
  if ((result = av_bsf_init(route->filter)) < 0) return result;
  // Replaces the parameters plan_kind copied from the input, as the stream now carries what the
  // filter puts out.
  if ((result = avcodec_parameters_copy(route->output->codecpar, route->filter->par_out)) < 0)
    return result;
  // The record would still announce Dolby Vision to players. It is removed after the copies, which
  // could bring it back.
  stream_remove_side_data(route->output, AV_PKT_DATA_DOVI_CONF);
  route->output->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
  return av_dict_set(&r.output->metadata, "comment",
                     "HDR10 base-layer export. Dolby Vision RPU and enhancement layer removed; "
                     "FEL detail is lost.",
                     0);
}

// Adds at most one route of the given kind. A negative or absent index, or a mode other than copy
// and encode, means the kind is not wanted and returns 0 without a route.
int plan_kind(RemuxRun& r, AVMediaType kind, bool allow_encode, const char* format) {
  JobRun& run = *r.run;
  const char* index_key = kind == AVMEDIA_TYPE_VIDEO   ? "video_stream"
                          : kind == AVMEDIA_TYPE_AUDIO ? "audio_stream"
                                                       : "subtitle_stream";
  const char* mode_key = kind == AVMEDIA_TYPE_VIDEO   ? "video_mode"
                         : kind == AVMEDIA_TYPE_AUDIO ? "audio_mode"
                                                      : "subtitle_mode";
  const int64_t index = run.int_field(index_key, -1);
  char mode_text[16];
  if (index < 0 || !run.string_field(mode_key, mode_text, sizeof mode_text)) return 0;
  RouteMode mode;
  if (!std::strcmp(mode_text, "copy"))
    mode = RouteMode::copy;
  else if (!std::strcmp(mode_text, "encode"))
    mode = RouteMode::encode;
  else
    return 0;
  // The index comes from the job, so it is checked against the stream count and the expected type
  // before use.
  if (index >= int64_t(r.input->nb_streams) ||
      r.input->streams[index]->codecpar->codec_type != kind)
    return AVERROR_STREAM_NOT_FOUND;
  if (mode == RouteMode::encode && !allow_encode) return AVERROR(EINVAL);
  AVStream* in = r.input->streams[index];
  int result;
  if (!std::strcmp(format, "vob") && run.int_field("subtitle_vobsub", 0) != 0) {
    // The index records offsets for a single stream, so the subtitle has to be alone. Video and
    // audio are planned earlier and are refused by the same test.
    if (kind != AVMEDIA_TYPE_SUBTITLE || r.route_count > 0) return AVERROR(EINVAL);
    if ((result = write_vobsub_head(r, in)) < 0) return result;
  } else if (mode == RouteMode::copy &&
             avformat_query_codec(r.output->oformat, in->codecpar->codec_id,
                                  FF_COMPLIANCE_NORMAL) != 1) {
    return AVERROR(ENOTSUP);
  }
  AVStream* out = avformat_new_stream(r.output, nullptr);
  if (!out) return AVERROR(ENOMEM);
  // Counted before the steps that can fail, so that run_remux frees a route that was set up only
  // in part.
  StreamRoute* route = &r.routes[r.route_count++];
  route->input_index = int(index);
  route->output_index = out->index;
  route->mode = mode;
  route->kind = kind;
  route->input = in;
  route->output = out;
  if ((result = av_dict_copy(&out->metadata, in->metadata, 0)) < 0) return result;
  // Without the flag a cover picture is treated as an ordinary video stream.
  out->disposition = in->disposition & ~AV_DISPOSITION_ATTACHED_PIC;
  if (mode == RouteMode::copy) {
    if ((result = avcodec_parameters_copy(out->codecpar, in->codecpar)) < 0) return result;
    // Tags belong to a container format; 0 lets the muxer choose the one that fits its own.
    out->codecpar->codec_tag = 0;
    // Only a proposal: the muxer may pick another time base with the header, so packets are
    // rescaled to the final value later.
    out->time_base = in->time_base;
    if ((result = copy_stream_side_data(in, out)) < 0) return result;
    if (kind == AVMEDIA_TYPE_VIDEO && run.int_field("dv_compatible", 0) != 0)
      return setup_dovi_export(r, route);
    return 0;
  }
  // The range in this target is not yet on the input's timeline. That does no harm, since the
  // setup functions read only the job and the output from it.
  const EncodeTarget target = r.target();
  if (kind == AVMEDIA_TYPE_VIDEO) return setup_video_encoder(target, route);
  if (kind == AVMEDIA_TYPE_AUDIO) return setup_audio_encoder(target, route);
  char codec[32];
  if (!run.string_field("subtitle_codec", codec, sizeof codec) || std::strcmp(codec, "subrip"))
    return AVERROR(EINVAL);
  return setup_subrip_encoder(route);
}

// Fonts and other attachments have their whole content in the extradata, so copying the parameters
// copies them. They need no route and no packets.
int copy_attachments(RemuxRun& r) {
  int count = 0;
  int64_t bytes = 0;
  for (unsigned i = 0; i < r.input->nb_streams; ++i) {
    const AVStream* in = r.input->streams[i];
    if (in->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT) continue;
    bytes += in->codecpar->extradata_size;
    if (++count > kMaxAttachments || bytes > kMaxAttachmentBytes) return AVERROR(EINVAL);
    AVStream* out = avformat_new_stream(r.output, nullptr);
    if (!out) return AVERROR(ENOMEM);
    int result = avcodec_parameters_copy(out->codecpar, in->codecpar);
    if (result >= 0) result = av_dict_copy(&out->metadata, in->metadata, 0);
    if (result < 0) return result;
  }
  return 0;
}

// Everything that shapes the header has to be done before avformat_write_header at the end: routes
// with opened encoders first, then attachments, then the output file and the muxer options.
int plan(RemuxRun& r, bool allow_encode) {
  JobRun& run = *r.run;
  char format[32];
  if (!run.string_field("format", format, sizeof format)) return AVERROR(EINVAL);
  // An unknown muxer is the library's failure (7), not the invalid argument FFmpeg calls it.
  if (!av_guess_format(format, nullptr, nullptr)) return AVERROR_MUXER_NOT_FOUND;
  int result = avformat_alloc_output_context2(&r.output, nullptr, format, run.output());
  if (result < 0) return result;
  if (!r.output) return AVERROR_MUXER_NOT_FOUND;
  // The order fixes the order of the output streams, and the VobSub test in plan_kind relies on
  // subtitles coming last.
  for (AVMediaType kind : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE})
    if ((result = plan_kind(r, kind, allow_encode, format)) < 0) return result;
  if (r.route_count == 0) return AVERROR_STREAM_NOT_FOUND;
  if (!std::strcmp(format, "matroska") && run.int_field("subtitle_attachments", 0) != 0 &&
      (result = copy_attachments(r)) < 0)
    return result;
  for (unsigned i = 0; i < r.input->nb_streams; ++i) {
    bool used = false;
    for (int k = 0; k < r.route_count; ++k) used = used || r.routes[k].input_index == int(i);
    // Lets the demuxer skip the packets of unused streams instead of returning them to read_loop.
    r.input->streams[i]->discard = used ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }

  if (!(r.output->oformat->flags & AVFMT_NOFILE)) {
    // The input's interrupt callback: cancel and the deadline also stop writes.
    const AVIOInterruptCB interrupt{interrupt_callback, run.guard()};
    AVDictionary* io = nullptr;
    av_dict_set(&io, "protocol_whitelist", "file", 0);
    result = avio_open2(&r.output->pb, run.output(), AVIO_FLAG_WRITE, &interrupt, &io);
    av_dict_free(&io);
    if (result < 0) return result;
  }
  AVDictionary* options = nullptr;
  // Moves the MP4 index to the front when the trailer is written, so playback can start before the
  // whole file has been loaded.
  if (!std::strcmp(format, "mp4") || !std::strcmp(format, "ipod"))
    av_dict_set(&options, "movflags", "+faststart", 0);
  if (!std::strcmp(format, "chromaprint")) av_dict_set(&options, "fp_format", "raw", 0);
  // With an index the muxer must not add its initial delay, or the stream's clock would differ
  // from the times in the index.
  if (r.index) av_dict_set(&options, "preload", "0", 0);
  result = avformat_write_header(r.output, &options);
  av_dict_free(&options);
  // The call can also return a positive success value, which is folded into 0.
  return result < 0 ? result : 0;
}

// Seeks to the range start and moves the range onto the input's timeline.
int enter_range(RemuxRun& r) {
  const int64_t first = r.input->start_time;
  if (r.start_us > 0) {
    // The job counts from the start of the content, the demuxer from its own zero. For an input
    // that starts at 1.4 s, a range from 10 to 20 s becomes 11.4 to 21.4 s.
    const int64_t target = r.start_us + (first != AV_NOPTS_VALUE ? first : 0);
    // The target is also the upper limit, so the seek lands at or before the start. Landing after
    // it would lose the beginning of the range.
    const int result = avformat_seek_file(r.input, -1, INT64_MIN, target, target, 0);
    if (result < 0) return result;
    if (first != AV_NOPTS_VALUE) {
      r.start_us += first;
      if (r.end_us > 0) r.end_us += first;
    }
  } else if (first != AV_NOPTS_VALUE && first > 0) {
    // Without a requested start no seek is needed, but the content's first moment must still
    // become time 0 of the output.
    r.start_us = first;
    if (r.end_us > 0) r.end_us += first;
  }
  r.run->set_range_start(r.start_us);
  return 0;
}

int write_index_line(RemuxRun& r, int64_t pts, AVRational time_base) {
  if (pts == AV_NOPTS_VALUE) return AVERROR_INVALIDDATA;
  // 3661500 ms is printed as 01:01:01:500. Times before the range start are written as 0.
  long long ms = av_rescale_q(pts, time_base, AVRational{1, 1000});
  if (ms < 0) ms = 0;
  // Seeking by 0 only asks for the position. copy_packet calls this before it hands the packet to
  // the muxer, so the offset is where the file stood before that packet.
  const long long position = avio_seek(r.output->pb, 0, SEEK_CUR);
  if (std::fprintf(r.index, "timestamp: %02lld:%02lld:%02lld:%03lld, filepos: %09llx\n",
                   ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000,
                   static_cast<unsigned long long>(position < 0 ? 0 : position)) < 0)
    return AVERROR(EIO);
  return 0;
}

// One packet of a copy route, timestamps in the input stream's time base.
int copy_packet(RemuxRun& r, StreamRoute* route, AVPacket* packet) {
  const AVRational time_base = route->input->time_base;
  const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (time != AV_NOPTS_VALUE) {
    const int64_t time_us = av_rescale_q(time, time_base, kMicroseconds);
    if (r.end_us > 0 && time_us >= r.end_us) {
      route->done = true;
      av_packet_unref(packet);
      return 0;
    }
    // Subtitle packets are sparse and often far apart, so they do not drive the progress.
    if (route->kind != AVMEDIA_TYPE_SUBTITLE) r.run->report_progress(time_us);
  }
  if (!route->copy_started) {
    // Video cannot be decoded from the middle of a group of pictures, so packets before the first
    // key frame are dropped. Other kinds start at once.
    if (route->kind == AVMEDIA_TYPE_VIDEO && !(packet->flags & AV_PKT_FLAG_KEY)) {
      av_packet_unref(packet);
      return 0;
    }
    route->copy_started = true;
  }
  // Packets between the seek point and the range start keep negative timestamps.
  const int64_t offset = av_rescale_q(r.start_us, kMicroseconds, time_base);
  if (packet->pts != AV_NOPTS_VALUE) packet->pts -= offset;
  if (packet->dts != AV_NOPTS_VALUE) packet->dts -= offset;
  if (r.index) {
    const int result = write_index_line(r, packet->pts, time_base);
    if (result < 0) {
      av_packet_unref(packet);
      return result;
    }
  }
  av_packet_rescale_ts(packet, time_base, route->output->time_base);
  packet->stream_index = route->output_index;
  // The byte position refers to the input file and means nothing in the output.
  packet->pos = -1;
  return av_interleaved_write_frame(r.output, packet);
}

// A copy route through its bitstream filter: `packet`, or the filter's end when null.
int filter_packet(RemuxRun& r, StreamRoute* route, AVPacket* packet) {
  int result = av_bsf_send_packet(route->filter, packet);
  if (result < 0) return result == AVERROR_EOF ? 0 : result;
  AVPacket* filtered = av_packet_alloc();
  if (!filtered) return AVERROR(ENOMEM);
  for (;;) {
    result = av_bsf_receive_packet(route->filter, filtered);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
      result = 0;
      break;
    }
    if (result < 0) break;
    // copy_packet expects the input stream's time base, and the filter may use another.
    av_packet_rescale_ts(filtered, route->filter->time_base_out, route->input->time_base);
    if ((result = copy_packet(r, route, filtered)) < 0) break;
  }
  av_packet_free(&filtered);
  return result;
}

// Subtitle routes beside another route end with it.
bool all_done(const RemuxRun& r) {
  bool other = false;
  for (int i = 0; i < r.route_count; ++i)
    other = other || r.routes[i].kind != AVMEDIA_TYPE_SUBTITLE;
  for (int i = 0; i < r.route_count; ++i) {
    const StreamRoute& route = r.routes[i];
    if (!route.done && !(other && route.kind == AVMEDIA_TYPE_SUBTITLE)) return false;
  }
  return true;
}

// Hands packets to their routes until the input ends, all routes are done, the job is cancelled or
// something fails. Cancelling is checked once per packet.
int read_loop(RemuxRun& r) {
  r.run->set_state(2);
  r.run->set_processed(0);
  const EncodeTarget target = r.target();
  for (;;) {
    if (r.run->cancelled()) return AVERROR_EXIT;
    int result = av_read_frame(r.input, r.packet);
    if (result == AVERROR_EOF) return 0;
    if (result < 0) return result;
    StreamRoute* route = nullptr;
    for (int i = 0; i < r.route_count; ++i)
      if (r.routes[i].input_index == r.packet->stream_index) route = &r.routes[i];
    // A finished route drops its packets here while the others go on.
    if (!route || route->done) {
      av_packet_unref(r.packet);
      continue;
    }
    if (route->mode == RouteMode::copy)
      result = route->filter ? filter_packet(r, route, r.packet) : copy_packet(r, route, r.packet);
    else if (route->kind == AVMEDIA_TYPE_SUBTITLE)
      result = subrip_packet(target, route, r.packet);
    else
      result = decode_packet(target, route, r.packet);
    // Needed for the decoding paths, which leave the packet as it is; after a copy it is already
    // blank and this does nothing.
    av_packet_unref(r.packet);
    if (result < 0) return result;
    if (all_done(r)) return 0;
  }
}

// Only filters and audio or video encoders hold data back. Plain copies and subtitles were written
// packet by packet and need no draining.
int finish(RemuxRun& r) {
  r.run->set_state(3);
  const EncodeTarget target = r.target();
  for (int i = 0; i < r.route_count; ++i) {
    StreamRoute* route = &r.routes[i];
    int result = 0;
    if (route->filter)
      result = filter_packet(r, route, nullptr);
    else if (route->mode == RouteMode::encode && route->kind != AVMEDIA_TYPE_SUBTITLE)
      result = flush_route(target, route);
    if (result < 0) return result;
  }
  // A cancelled job ends without a trailer and reports the cancellation instead of success.
  if (r.run->cancelled()) return AVERROR_EXIT;
  // Also writes the packets still waiting in the interleaving queue.
  return av_write_trailer(r.output);
}

}  // namespace

// Negative range values are taken as 0. The input is only borrowed from the job and is not closed
// here.
int run_remux(JobRun& run, bool allow_encode) {
  RemuxRun r;
  r.run = &run;
  r.input = run.input();
  r.start_us = run.start_us() > 0 ? run.start_us() : 0;
  r.end_us = run.end_us() > 0 ? run.end_us() : 0;
  r.packet = av_packet_alloc();
  int result = r.packet ? plan(r, allow_encode) : AVERROR(ENOMEM);
  if (result >= 0) result = enter_range(r);
  if (result >= 0) result = read_loop(r);
  if (result >= 0) result = finish(r);
  // The index is closed even after a failure, but an error in closing it only replaces a success,
  // so the first cause is kept.
  if (r.index && std::fclose(r.index) != 0 && result >= 0) result = AVERROR(EIO);
  for (int i = 0; i < r.route_count; ++i) free_route(&r.routes[i]);
  av_packet_free(&r.packet);
  if (r.output) {
    // The handle is still null when plan failed before opening the file, which avio_closep
    // accepts. The file has to be closed before the context that holds the handle is freed.
    if (!(r.output->oformat->flags & AVFMT_NOFILE)) avio_closep(&r.output->pb);
    avformat_free_context(r.output);
  }
  return result;
}

}  // namespace cdl_media
