/*
 * Builds the options for one media job from a preset, a probe of the input, the library's
 * capabilities and the caller's request. MediaPlanner::plan checks capabilities first, then the
 * time range, and then hands over to one plan function chosen by preset id. Each of these picks
 * streams, codecs and a container, and leaves through planFails at the first rule that does not
 * hold, so the order of the checks decides which reason the caller sees.
 * MediaPlanner::availability runs the same path for each preset and turns the exceptions into
 * reasons. Nothing mutable is shared between calls.
 */
#include "packages/media_binding/media_presets.h"

#include <array>

namespace cdl {
namespace {

// Slack for a requested end that lies past the probed duration. For a 10 s file an end of 11000000
// passes and 11000001 is refused; a start gets no slack.
constexpr int64_t kRangeToleranceUs = 1000000;
// The longest span planFingerprint asks for: 600 s, in microseconds.
constexpr int64_t kFingerprintSpanUs = 600000000;

// Indexed by the numeric value of MediaOperation, so the order here must match the enum; a new
// enumerator needs its name at the same position.
const std::array<const char*, 4> kMediaOperationNames{"transcode", "extractAudio", "snapshot",
                                                      "extractSubtitle"};

[[noreturn]] void planFails(MediaErrorCode code, const char* reason) {
  throw MediaException(code, QString::fromLatin1(reason));
}

[[noreturn]] void planFails(MediaErrorCode code, const QString& reason) {
  throw MediaException(code, reason);
}

// Returns the reason for the first missing capability, or none. The text matters beyond display,
// because plan() derives the error code from how it begins. An unknown preset id passes here and
// is refused at the end of plan().
std::optional<QString> missingCapability(const MediaPreset& preset, const MediaCapabilities& c) {
  if (!c.available) return QStringLiteral("module_unavailable");
  const QString& id = preset.presetId;
  auto needMuxer = [&](const char* name, const char* reason) -> std::optional<QString> {
    if (!c.hasMuxer(QLatin1String(name))) return QString::fromLatin1(reason);
    return std::nullopt;
  };
  auto needEncoder = [&](const char* name) -> std::optional<QString> {
    if (!c.hasEncoder(QLatin1String(name)))
      return QStringLiteral("encoder_unavailable:") + QLatin1String(name);
    return std::nullopt;
  };
  std::optional<QString> missing;
  if (id == QLatin1String("video.mobile.720p")) {
    // The assignment inside the condition is intended: it stores the result and tests whether a
    // reason came back.
    if ((missing = needMuxer("mp4", "muxer_unavailable"))) return missing;
    // The probe is not known here, so aac is demanded even if the input turns out to have no
    // audio.
    if ((missing = needEncoder("aac"))) return missing;
    // One of the three is enough. This is the same set planVideoEncoder chooses from, so the two
    // must change together.
    if (!c.hardwareVideoEncoder() && !c.hasEncoder(QStringLiteral("libx264")) &&
        !c.hasEncoder(QStringLiteral("mpeg4")))
      return QStringLiteral("encoder_unavailable:video");
  } else if (id == QLatin1String("video.remux.mp4")) {
    return needMuxer("mp4", "muxer_unavailable");
  } else if (id == QLatin1String("audio.extract.original")) {
    return needMuxer("matroska", "muxer_unavailable");
  } else if (id == QLatin1String("audio.speech.wav")) {
    if ((missing = needMuxer("wav", "muxer_unavailable"))) return missing;
    return needEncoder("pcm_s16le");
  } else if (id == QLatin1String("image.preview")) {
    return needEncoder("mjpeg");
  } else if (id == QLatin1String("subtitle.extract")) {
    // Only srt can be checked this early; the muxer really used depends on the track's codec,
    // which planSubtitle checks once it has chosen the track.
    return needMuxer("srt", "muxer_unavailable:srt");
  } else if (id == QLatin1String("image.preview.webp")) {
    return needEncoder("libwebp");
  } else if (id == QLatin1String("audio.fingerprint")) {
    if ((missing = needMuxer("chromaprint", "muxer_unavailable:chromaprint"))) return missing;
    return needEncoder("pcm_s16le");
  } else if (id == QLatin1String("image.animated-preview")) {
    return needEncoder("libwebp_anim");
  } else if (id == QLatin1String("video.remux.dv-compatible")) {
    if ((missing = needMuxer("mp4", "muxer_unavailable:mp4"))) return missing;
    if (!c.bitstreamFilters.contains(QStringLiteral("dovi_split")))
      return QStringLiteral("bitstream_filter_unavailable:dovi_split");
  }
  return std::nullopt;
}

// Validates the requested range and returns it as job options. A missing start becomes 0, and an
// end of 0 means no end, whether it was left out or given. A start of 5 s without an end gives
// only start_us = 5000000.
Json planRange(const MediaProbe& probe, const PlanRequest& request) {
  const int64_t start = request.start ? request.start->count() : 0;
  const int64_t end = request.end ? request.end->count() : 0;
  if (start < 0 || end < 0 || (end != 0 && end <= start))
    planFails(MediaErrorCode::invalidArgument, "invalid_range");
  // A duration below 1 means unknown, and then there are no bounds to check against. Otherwise a
  // start equal to the duration is refused, as nothing would be left to read.
  if (probe.durationUs >= 1 &&
      (start >= probe.durationUs || end > probe.durationUs + kRangeToleranceUs))
    planFails(MediaErrorCode::invalidArgument, "range_outside_media");
  Json range = Json::object();
  range["start_us"] = start;
  // end_us is left out when there is no end, so readers must test for it; start_us is present in
  // each range returned.
  if (end > 0) range["end_us"] = end;
  return range;
}

void addRange(Json& options, const Json& range) {
  for (auto it = range.begin(); it != range.end(); ++it) options[it.key()] = it.value();
}

// An explicitly requested stream must exist and be audio, or the call throws. Without a request
// the result may be none, and the caller decides whether a file without audio is acceptable.
std::optional<MediaStreamInfo> planAudio(const MediaProbe& probe, const PlanRequest& request) {
  if (!request.audioStream) return probe.primaryAudio();
  std::optional<MediaStreamInfo> chosen = probe.stream(*request.audioStream);
  if (!chosen || chosen->type != QLatin1String("audio"))
    planFails(MediaErrorCode::invalidArgument, "audio_track_not_found");
  return chosen;
}

MediaStreamInfo planRequiredAudio(const MediaProbe& probe, const PlanRequest& request) {
  std::optional<MediaStreamInfo> audio = planAudio(probe, request);
  if (!audio) planFails(MediaErrorCode::presetIncompatible, "no_audio_track");
  return *audio;
}

// Order of preference: a hardware encoder, then libx264, then mpeg4. The mobile bitrate depends on
// which one is returned.
std::optional<QString> planVideoEncoder(const MediaCapabilities& c) {
  if (auto hardware = c.hardwareVideoEncoder()) return hardware;
  for (const char* name : {"libx264", "mpeg4"}) {
    if (c.hasEncoder(QLatin1String(name))) return QString::fromLatin1(name);
  }
  return std::nullopt;
}

void planHdrCheck(const MediaStreamInfo& video, const MediaCapabilities& c) {
  // Profile 5 is refused even when tone mapping is available; other HDR video is refused only when
  // the filters for it are missing.
  if (video.dvProfile == 5) planFails(MediaErrorCode::presetIncompatible, "hdr_not_supported");
  if (video.isHdr() && !c.hdrToneMapping())
    planFails(MediaErrorCode::presetIncompatible, "hdr_not_supported");
}

// Plans a full re-encode to MP4. Video is mandatory and must be decodable, while audio is
// optional.
MediaPlan planMobile(const MediaProbe& probe, const MediaCapabilities& c,
                     const PlanRequest& request, const Json& range) {
  const std::optional<MediaStreamInfo> video = probe.primaryVideo();
  if (!video) planFails(MediaErrorCode::presetIncompatible, "no_decodable_video");
  planHdrCheck(*video, c);
  // A subtitle selection is refused rather than ignored, so the caller does not get a file that
  // silently lacks it.
  if (request.subtitleStream)
    planFails(MediaErrorCode::presetIncompatible, "subtitle_burn_in_not_supported");
  const std::optional<QString> encoder = planVideoEncoder(c);
  if (!encoder) planFails(MediaErrorCode::encoderUnavailable, "encoder_unavailable:video");
  const std::optional<MediaStreamInfo> audio = planAudio(probe, request);
  // No audio at all is fine, but a chosen track that cannot be decoded fails the plan instead of
  // being dropped.
  if (audio && !audio->decodable)
    planFails(MediaErrorCode::inputUnsupported, "audio_not_decodable");
  MediaPlan plan;
  Json& o = plan.options;
  o["operation"] = "transcode";
  o["format"] = "mp4";
  o["video_stream"] = video->index;
  o["video_mode"] = "encode";
  o["video_codec"] = encoder->toStdString();
  // mpeg4 gets 3500000 bits per second, while libx264 and the hardware encoders get 2500000.
  o["video_bitrate"] = *encoder == QLatin1String("mpeg4") ? 3500000 : 2500000;
  o["max_long"] = 1280;
  o["max_short"] = 720;
  if (audio) {
    o["audio_stream"] = audio->index;
    o["audio_mode"] = "encode";
    o["audio_codec"] = "aac";
    o["audio_bitrate"] = 128000;
    o["channels"] = 2;
  }
  addRange(o, range);
  plan.extension = QStringLiteral("mp4");
  plan.requiredStreams = QStringList{QStringLiteral("video")};
  // Audio is demanded of the finished file only if it was planned; otherwise a silent input could
  // not meet the requirement.
  if (audio) plan.requiredStreams->append(QStringLiteral("audio"));
  return plan;
}

// Prefers the stream primaryVideo picks but falls back to the first video stream even if it cannot
// be decoded, since copying needs no decoder.
std::optional<MediaStreamInfo> remuxVideo(const MediaProbe& probe) {
  if (auto primary = probe.primaryVideo()) return primary;
  const QList<MediaStreamInfo> all = probe.video();
  if (!all.isEmpty()) return all.first();
  return std::nullopt;
}

// Plans a copy into MP4 without re-encoding, so each chosen codec must be on the list for its
// type. One unsuitable track fails the whole plan; it is not left out.
MediaPlan planRemux(const MediaProbe& probe, const PlanRequest& request, const Json& range) {
  const std::optional<MediaStreamInfo> video = remuxVideo(probe);
  const std::optional<MediaStreamInfo> audio = planAudio(probe, request);
  std::optional<MediaStreamInfo> subtitle;
  // Subtitles are copied only on request, and only mov_text is accepted. A subrip track fails with
  // "subtitle_not_mp4_compatible:subrip".
  if (request.subtitleStream) {
    subtitle = probe.stream(*request.subtitleStream);
    if (!subtitle || subtitle->type != QLatin1String("subtitle"))
      planFails(MediaErrorCode::invalidArgument, "subtitle_track_not_found");
    if (subtitle->codec != QLatin1String("mov_text"))
      planFails(MediaErrorCode::presetIncompatible,
                QStringLiteral("subtitle_not_mp4_compatible:") + subtitle->codec);
  }
  // At least one video or audio track is needed; a subtitle alone does not make a plan.
  if (!video && !audio) planFails(MediaErrorCode::presetIncompatible, "no_tracks");
  static const QStringList videoCodecs{"h264", "hevc", "mpeg4", "av1", "vp9"};
  static const QStringList audioCodecs{"aac", "mp3", "ac3", "eac3", "flac", "opus", "alac"};
  if (video && !videoCodecs.contains(video->codec))
    planFails(MediaErrorCode::presetIncompatible,
              QStringLiteral("video_not_mp4_compatible:") + video->codec);
  if (audio && !audioCodecs.contains(audio->codec))
    planFails(MediaErrorCode::presetIncompatible,
              QStringLiteral("audio_not_mp4_compatible:") + audio->codec);
  MediaPlan plan;
  Json& o = plan.options;
  o["operation"] = "remux";
  o["format"] = "mp4";
  // Set to an empty list first, because the appends below go through the optional and need it to
  // hold a value.
  plan.requiredStreams = QStringList{};
  if (video) {
    o["video_stream"] = video->index;
    o["video_mode"] = "copy";
    plan.requiredStreams->append(QStringLiteral("video"));
  }
  if (audio) {
    o["audio_stream"] = audio->index;
    o["audio_mode"] = "copy";
    plan.requiredStreams->append(QStringLiteral("audio"));
  }
  if (subtitle) {
    o["subtitle_stream"] = subtitle->index;
    o["subtitle_mode"] = "copy";
  }
  addRange(o, range);
  plan.extension = QStringLiteral("mp4");
  return plan;
}

// Narrows planRemux to HEVC with Dolby Vision profile 7. Both functions pick the video through
// remuxVideo from the same probe, so the stream checked here is the one that gets copied.
MediaPlan planDvRemux(const MediaProbe& probe, const PlanRequest& request, const Json& range) {
  const std::optional<MediaStreamInfo> video = remuxVideo(probe);
  if (!video || video->codec != QLatin1String("hevc") || video->dvProfile != 7)
    planFails(MediaErrorCode::presetIncompatible, "dv_profile_7_required");
  MediaPlan plan = planRemux(probe, request, range);
  plan.options["dv_compatible"] = 1;
  // Not a failure: the plan is valid, and this note tells the caller what the output loses.
  plan.reasons = QStringList{QStringLiteral("dv_enhancement_layer_discarded_hdr10_output")};
  return plan;
}

// Copies one audio track and lets its codec choose the container. Decodability is not checked
// because nothing is decoded.
MediaPlan planAudioCopy(const MediaProbe& probe, const PlanRequest& request, const Json& range) {
  const MediaStreamInfo audio = planRequiredAudio(probe, request);
  // The fallback for codecs without a branch below: opus, for example, ends up in Matroska with
  // the extension mka.
  const char* format = "matroska";
  const char* extension = "mka";
  if (audio.codec == QLatin1String("aac") || audio.codec == QLatin1String("alac")) {
    format = "ipod";
    extension = "m4a";
  } else if (audio.codec == QLatin1String("mp3")) {
    format = "mp3";
    extension = "mp3";
  } else if (audio.codec == QLatin1String("flac")) {
    format = "flac";
    extension = "flac";
  }
  MediaPlan plan;
  plan.options["operation"] = "remux";
  plan.options["format"] = format;
  plan.options["audio_stream"] = audio.index;
  plan.options["audio_mode"] = "copy";
  addRange(plan.options, range);
  plan.extension = QString::fromLatin1(extension);
  plan.requiredStreams = QStringList{QStringLiteral("audio")};
  return plan;
}

MediaPlan planSpeech(const MediaProbe& probe, const PlanRequest& request, const Json& range) {
  const MediaStreamInfo audio = planRequiredAudio(probe, request);
  if (!audio.decodable) planFails(MediaErrorCode::inputUnsupported, "audio_not_decodable");
  MediaPlan plan;
  Json& o = plan.options;
  o["operation"] = "transcode";
  o["format"] = "wav";
  o["audio_stream"] = audio.index;
  o["audio_mode"] = "encode";
  o["audio_codec"] = "pcm_s16le";
  // With one channel of 16-bit samples this makes 16000 x 2 = 32000 bytes of audio per second.
  o["sample_rate"] = 16000;
  o["channels"] = 1;
  addRange(o, range);
  plan.extension = QStringLiteral("wav");
  plan.requiredStreams = QStringList{QStringLiteral("audio")};
  return plan;
}

// Plans a fingerprint of at most ten minutes. It works out its own end and writes both bounds
// itself instead of calling addRange, so end_us is present even when the request gave none.
MediaPlan planFingerprint(const MediaProbe& probe, const PlanRequest& request, const Json& range) {
  const MediaStreamInfo audio = planRequiredAudio(probe, request);
  if (!audio.decodable) planFails(MediaErrorCode::inputUnsupported, "audio_not_decodable");
  const int64_t start = range["start_us"].get<int64_t>();
  int64_t end = range.contains("end_us") ? range["end_us"].get<int64_t>() : probe.durationUs;
  // Caps a long span and also covers an unknown duration, where end is 0. Start 60 s in a one-hour
  // file without an end gives 660 s; start 0 in a three-minute file keeps 180 s.
  if (end <= start || end >= start + kFingerprintSpanUs) end = start + kFingerprintSpanUs;
  MediaPlan plan;
  Json& o = plan.options;
  o["operation"] = "transcode";
  o["format"] = "chromaprint";
  o["audio_stream"] = audio.index;
  o["audio_mode"] = "encode";
  o["audio_codec"] = "pcm_s16le";
  o["sample_rate"] = 11025;
  o["channels"] = 1;
  o["start_us"] = start;
  o["end_us"] = end;
  // requiredStreams stays unset, so the result is held to being a non-empty file and not to
  // containing a stream type.
  plan.extension = QStringLiteral("chroma");
  return plan;
}

// Serves both still-image presets, which differ only in codec and extension. It works from
// request.time; the start and end of the request do not enter the plan.
MediaPlan planSnapshot(const MediaPreset& preset, const MediaProbe& probe,
                       const MediaCapabilities& c, const PlanRequest& request) {
  const std::optional<MediaStreamInfo> video = probe.primaryVideo();
  if (!video) planFails(MediaErrorCode::presetIncompatible, "no_decodable_video");
  planHdrCheck(*video, c);
  // The time has no default, so leaving it out is an error, while 0 is valid and means the first
  // instant.
  if (!request.time || request.time->count() < 0)
    planFails(MediaErrorCode::invalidArgument, "time");
  // A time equal to the duration is already outside: in a 10 s file the last accepted value is
  // 9999999. With an unknown duration the check is skipped.
  if (probe.durationUs >= 1 && request.time->count() >= probe.durationUs)
    planFails(MediaErrorCode::invalidArgument, "time_outside_media");
  const bool webp = preset.presetId == QLatin1String("image.preview.webp");
  MediaPlan plan;
  Json& o = plan.options;
  o["operation"] = "snapshot";
  o["video_stream"] = video->index;
  o["time_us"] = static_cast<int64_t>(request.time->count());
  o["image_codec"] = webp ? "libwebp" : "mjpeg";
  o["image_quality"] = 3;
  o["max_long"] = 1280;
  o["max_short"] = 720;
  o["timeout_ms"] = 60000;
  plan.extension = webp ? QStringLiteral("webp") : QStringLiteral("jpg");
  return plan;
}

// Needs a known duration as well as decodable video. Nothing from the request is used, so the same
// file and capabilities give the same plan.
MediaPlan planAnimated(const MediaProbe& probe, const MediaCapabilities& c) {
  const std::optional<MediaStreamInfo> video = probe.primaryVideo();
  if (!video || probe.durationUs < 1)
    planFails(MediaErrorCode::presetIncompatible, "video_with_duration_required");
  planHdrCheck(*video, c);
  MediaPlan plan;
  plan.options["operation"] = "animated_preview";
  plan.options["video_stream"] = video->index;
  plan.options["timeout_ms"] = 120000;
  plan.extension = QStringLiteral("webp");
  return plan;
}

// Chooses a subtitle track, then derives format, extension and copy or encode from its codec. The
// muxer can be checked only after that choice.
MediaPlan planSubtitle(const MediaProbe& probe, const MediaCapabilities& c,
                       const PlanRequest& request, const Json& range) {
  std::optional<MediaStreamInfo> subtitle;
  if (request.subtitleStream) {
    subtitle = probe.stream(*request.subtitleStream);
  } else {
    // Without a request the first track flagged as default wins, and failing that the first
    // subtitle track in stream order.
    const QList<MediaStreamInfo> all = probe.subtitles();
    for (const auto& s : all) {
      if (s.isDefault) {
        subtitle = s;
        break;
      }
    }
    if (!subtitle && !all.isEmpty()) subtitle = all.first();
  }
  if (!subtitle || subtitle->type != QLatin1String("subtitle"))
    planFails(MediaErrorCode::presetIncompatible, "subtitle_track_not_found");
  const QString& codec = subtitle->codec;
  bool hasAttachment = false;
  // Attachments are not tied to a track, so one anywhere in the file counts for the chosen ASS or
  // SSA track.
  for (const auto& s : probe.streams)
    if (s.type == QLatin1String("attachment")) hasAttachment = true;
  const bool fonts =
      (codec == QLatin1String("ass") || codec == QLatin1String("ssa")) && hasAttachment;
  const bool encode = codec == QLatin1String("mov_text");
  const bool vobsub = codec == QLatin1String("dvd_subtitle");
  QString format;
  QString extension;
  // Order matters here: the fonts case must come before the plain ASS case. An ass track in a file
  // with attachments becomes a Matroska mks, and without them a plain .ass file.
  if (codec == QLatin1String("subrip") || encode) {
    format = extension = QStringLiteral("srt");
  } else if (fonts || codec == QLatin1String("dvb_subtitle")) {
    format = QStringLiteral("matroska");
    extension = QStringLiteral("mks");
  } else if (codec == QLatin1String("ass") || codec == QLatin1String("ssa")) {
    format = extension = QStringLiteral("ass");
  } else if (codec == QLatin1String("webvtt")) {
    format = QStringLiteral("webvtt");
    extension = QStringLiteral("vtt");
  } else if (codec == QLatin1String("hdmv_pgs_subtitle")) {
    format = extension = QStringLiteral("sup");
  } else if (vobsub) {
    format = QStringLiteral("vob");
    extension = QStringLiteral("zip");
  } else {
    planFails(MediaErrorCode::presetIncompatible,
              QStringLiteral("subtitle_codec_not_supported:") + codec);
  }
  if (!c.hasMuxer(format))
    planFails(MediaErrorCode::presetIncompatible, QStringLiteral("muxer_unavailable:") + format);
  if (encode && !c.hasEncoder(QStringLiteral("subrip")))
    planFails(MediaErrorCode::encoderUnavailable, "encoder_unavailable:subrip");
  MediaPlan plan;
  Json& o = plan.options;
  // Only mov_text is converted, to subrip; the other supported codecs are copied as they are.
  o["operation"] = encode ? "transcode" : "remux";
  o["format"] = format.toStdString();
  o["subtitle_stream"] = subtitle->index;
  o["subtitle_mode"] = encode ? "encode" : "copy";
  if (encode) o["subtitle_codec"] = "subrip";
  if (fonts) o["subtitle_attachments"] = 1;
  if (vobsub) o["subtitle_vobsub"] = 1;
  addRange(o, range);
  plan.extension = extension;
  // The DVD result is a ZIP rather than a media file, so no subtitle stream can be demanded of it.
  if (!vobsub) plan.requiredStreams = QStringList{QStringLiteral("subtitle")};
  return plan;
}

}  // namespace

// The value is used as an index without a bounds check, so it must be one of the declared
// enumerators.
QString mediaOperationName(MediaOperation operation) {
  return QString::fromLatin1(kMediaOperationNames[static_cast<size_t>(operation)]);
}

// The match is exact: "snapshot" is found at index 2 and becomes that enumerator, while "Snapshot"
// gives none.
std::optional<MediaOperation> mediaOperationFromName(const QString& name) {
  for (size_t i = 0; i < kMediaOperationNames.size(); ++i) {
    if (name == QLatin1String(kMediaOperationNames[i])) return static_cast<MediaOperation>(i);
  }
  return std::nullopt;
}

// Built on the first call and kept, so the returned reference stays valid. The ids are compared as
// plain strings in missingCapability and plan(), so a new or renamed preset must be handled in
// both.
const QList<MediaPreset>& MediaPreset::all() {
  static const QList<MediaPreset> presets{
      {"video.mobile.720p", 1, MediaOperation::transcode,
       "Scale down to fit 1280x720 (never upscale) and encode H.264 (or MPEG-4 Part 2 without an "
       "H.264 encoder) + AAC into MP4."},
      {"video.remux.mp4", 1, MediaOperation::transcode,
       "Copy compatible video/audio (and mov_text subtitle) tracks into MP4 without "
       "re-encoding."},
      {"audio.extract.original", 1, MediaOperation::extractAudio,
       "Copy the selected audio track into a matching audio container."},
      {"audio.speech.wav", 1, MediaOperation::extractAudio,
       "Decode and resample the selected audio to 16 kHz mono 16-bit PCM WAV."},
      {"image.preview", 1, MediaOperation::snapshot,
       "Decode one frame at the given time, fit within 1280x720, honour rotation, save as JPEG."},
      {"subtitle.extract", 1, MediaOperation::extractSubtitle,
       "Extract subtitles without OCR. Preserve SRT, ASS, WebVTT and PGS; convert mov_text to "
       "UTF-8 SRT. DVD exports a ZIP containing the lossless .sub/.idx pair; ASS fonts and DVB "
       "use Matroska subtitle bundles."},
      {"image.preview.webp", 1, MediaOperation::snapshot,
       "Decode one frame, tone-map HDR to SDR, fit within 1280x720 and save WebP."},
      {"audio.fingerprint", 1, MediaOperation::extractAudio,
       "Generate raw Chromaprint fingerprints from up to ten minutes of audio."},
      {"image.animated-preview", 1, MediaOperation::snapshot,
       "Three short excerpts as a six-second WebP preview, 2 fps, at most 320x180 and 2 MiB."},
      {"video.remux.dv-compatible", 1, MediaOperation::transcode,
       "Copy the HDR10 base layer of Dolby Vision Profile 7 to MP4. Drops enhancement-layer and "
       "Dolby Vision metadata; FEL detail is lost."},
  };
  return presets;
}

std::optional<MediaPreset> MediaPreset::byId(const QString& id) {
  for (const auto& preset : all())
    if (preset.presetId == id) return preset;
  return std::nullopt;
}

// Works on a copy, so one plan can be bound to several inputs and outputs without changing.
Json MediaPlan::bind(const QString& input, const QString& output) const {
  Json bound = options;
  bound["input"] = input.toStdString();
  bound["output"] = output.toStdString();
  return bound;
}

// Entry point for planning. The range is checked before the dispatch, so an invalid start or end
// also fails presets that do not use it.
MediaPlan MediaPlanner::plan(const MediaPreset& preset, const MediaProbe& probe,
                             const MediaCapabilities& capabilities, const PlanRequest& request) {
  if (const std::optional<QString> missing = missingCapability(preset, capabilities)) {
    // The error code comes from the reason's text: "encoder_unavailable:aac" gives
    // encoderUnavailable, while "muxer_unavailable" falls through to presetIncompatible. Rewording
    // a reason can therefore change the code.
    if (*missing == QLatin1String("module_unavailable"))
      planFails(MediaErrorCode::unavailable, *missing);
    if (missing->startsWith(QLatin1String("encoder")))
      planFails(MediaErrorCode::encoderUnavailable, *missing);
    planFails(MediaErrorCode::presetIncompatible, *missing);
  }
  const Json range = planRange(probe, request);
  const QString& id = preset.presetId;
  if (id == QLatin1String("video.mobile.720p")) return planMobile(probe, capabilities, request, range);
  if (id == QLatin1String("video.remux.mp4")) return planRemux(probe, request, range);
  if (id == QLatin1String("audio.extract.original")) return planAudioCopy(probe, request, range);
  if (id == QLatin1String("audio.speech.wav")) return planSpeech(probe, request, range);
  if (id == QLatin1String("image.preview") || id == QLatin1String("image.preview.webp"))
    return planSnapshot(preset, probe, capabilities, request);
  if (id == QLatin1String("audio.fingerprint")) return planFingerprint(probe, request, range);
  if (id == QLatin1String("image.animated-preview")) return planAnimated(probe, capabilities);
  if (id == QLatin1String("video.remux.dv-compatible")) return planDvRemux(probe, request, range);
  if (id == QLatin1String("subtitle.extract"))
    return planSubtitle(probe, capabilities, request, range);
  throw MediaException(MediaErrorCode::invalidArgument);
}

// Without a probe only the capabilities decide. With one, each preset is planned as a trial with a
// default request, so the answer holds for default tracks and the whole file.
QList<PresetAvailability> MediaPlanner::availability(const MediaCapabilities& capabilities,
                                                     const std::optional<MediaProbe>& probe) {
  QList<PresetAvailability> out;
  for (const MediaPreset& preset : MediaPreset::all()) {
    PresetAvailability entry{preset, false, {}};
    if (const std::optional<QString> missing = missingCapability(preset, capabilities)) {
      entry.reason = *missing;
    } else if (!probe) {
      entry.available = true;
    } else {
      PlanRequest request;
      // planSnapshot refuses a request without a time, so the middle of the file is used: 5 s for
      // a 10 s file, or 0 when the duration is unknown.
      if (preset.operation == MediaOperation::snapshot)
        request.time = std::chrono::microseconds(probe->durationUs / 2);
      try {
        // The plan itself is dropped; what counts is whether it throws. Only MediaException is
        // caught, and anything else ends the whole listing.
        plan(preset, *probe, capabilities, request);
        entry.available = true;
      } catch (const MediaException& e) {
        entry.reason = e.reason() ? *e.reason() : e.codeName();
      }
    }
    out.append(entry);
  }
  return out;
}

}  // namespace cdl
