/*
 * Gives the exact strings that libmpv's client API looks up at run time, so a misspelt one still
 * compiles and only fails when used. The constants are inline, so all translation units share one
 * definition, and plain char arrays, so they pass as C strings. Separate namespaces keep property
 * names, commands, node fields and field values apart.
 */
#pragma once

// The names of libmpv's properties and commands that the engine uses. Every option is a property
// of the same name in libmpv; the first group is only set before the player starts.
namespace cdl::media::mpv {

namespace property {

// Start-up options.
inline constexpr char kConfig[] = "config";
inline constexpr char kTerminal[] = "terminal";
inline constexpr char kAudioOutput[] = "ao";
// Lets playback go on with a null output when no audio device opens.
inline constexpr char kAudioFallbackToNull[] = "audio-fallback-to-null";
inline constexpr char kIdle[] = "idle";
// With this on, the end of a file pauses the player instead of unloading it, and kEofReached can
// be observed as true.
inline constexpr char kKeepOpen[] = "keep-open";
inline constexpr char kAudioDisplay[] = "audio-display";
inline constexpr char kNetworkTimeout[] = "network-timeout";
inline constexpr char kCache[] = "cache";
inline constexpr char kCacheOnDisk[] = "cache-on-disk";
inline constexpr char kCacheDir[] = "cache-dir";
inline constexpr char kDemuxerMaxBytes[] = "demuxer-max-bytes";
// Limits the data kept behind the playback position, which serves backward seeks; kDemuxerMaxBytes
// limits what is read ahead.
inline constexpr char kDemuxerMaxBackBytes[] = "demuxer-max-back-bytes";
inline constexpr char kHrSeekFramedrop[] = "hr-seek-framedrop";
inline constexpr char kScale[] = "scale";
inline constexpr char kDscale[] = "dscale";
inline constexpr char kDither[] = "dither";
inline constexpr char kCorrectDownscaling[] = "correct-downscaling";
inline constexpr char kLinearDownscaling[] = "linear-downscaling";
inline constexpr char kSigmoidUpscaling[] = "sigmoid-upscaling";
inline constexpr char kHdrComputePeak[] = "hdr-compute-peak";
inline constexpr char kSubsFallback[] = "subs-fallback";
inline constexpr char kSubsWithMatchingAudio[] = "subs-with-matching-audio";
inline constexpr char kOsc[] = "osc";
inline constexpr char kOsdLevel[] = "osd-level";
inline constexpr char kSubAss[] = "sub-ass";
inline constexpr char kSubFontProvider[] = "sub-font-provider";
inline constexpr char kSecondarySubVisibility[] = "secondary-sub-visibility";
inline constexpr char kInputDefaultBindings[] = "input-default-bindings";
inline constexpr char kInputVoKeyboard[] = "input-vo-keyboard";
inline constexpr char kLoadStatsOverlay[] = "load-stats-overlay";
inline constexpr char kLoadOsdConsole[] = "load-osd-console";
inline constexpr char kLoadAutoProfiles[] = "load-auto-profiles";

// Video output and decoding.
inline constexpr char kVideoOutput[] = "vo";
inline constexpr char kHwdec[] = "hwdec";

// Per input, set before loadfile.
inline constexpr char kDemuxerLavfFormat[] = "demuxer-lavf-format";
inline constexpr char kDemuxerLavfProbeInfo[] = "demuxer-lavf-probe-info";
// A key=value list handed to FFmpeg. A value with commas needs brackets, as in
// protocol_whitelist=[file,http].
inline constexpr char kDemuxerLavfOptions[] = "demuxer-lavf-o";
inline constexpr char kHrSeek[] = "hr-seek";
// Seconds by which the demuxer aims ahead of a precise seek's target, for files whose index lands
// too late.
inline constexpr char kHrSeekDemuxerOffset[] = "hr-seek-demuxer-offset";
inline constexpr char kLoadUnsafePlaylists[] = "load-unsafe-playlists";
inline constexpr char kDemuxerSeekableCache[] = "demuxer-seekable-cache";
inline constexpr char kDemuxerMkvSubtitlePrerollSecs[] = "demuxer-mkv-subtitle-preroll-secs";

// Player state, most of it observed.
inline constexpr char kPause[] = "pause";
inline constexpr char kEofReached[] = "eof-reached";
inline constexpr char kTimePos[] = "time-pos";
inline constexpr char kDuration[] = "duration";
inline constexpr char kVolume[] = "volume";
inline constexpr char kSpeed[] = "speed";
// Set by the player while it waits for data; kPause stays as the user left it.
inline constexpr char kPausedForCache[] = "paused-for-cache";
// True whenever nothing is advancing, so also while paused or buffering.
inline constexpr char kCoreIdle[] = "core-idle";
inline constexpr char kVideoParams[] = "video-params";
inline constexpr char kSeekable[] = "seekable";
inline constexpr char kCacheSpeed[] = "cache-speed";
inline constexpr char kMediaTitle[] = "media-title";

// Tracks and subtitles.
inline constexpr char kTrackList[] = "track-list";
// The three track properties take a track's kId, or "no" for none. Ids count within one type, so
// audio 1 and subtitle 1 can both exist.
inline constexpr char kVideoTrack[] = "vid";
inline constexpr char kAudioTrack[] = "aid";
inline constexpr char kSubtitleTrack[] = "sid";
inline constexpr char kSubText[] = "sub-text";
inline constexpr char kSecondarySubText[] = "secondary-sub-text";
inline constexpr char kSubVisibility[] = "sub-visibility";
inline constexpr char kSubDelay[] = "sub-delay";
inline constexpr char kAudioDelay[] = "audio-delay";
inline constexpr char kSubScale[] = "sub-scale";
// Percent of the height, with 100 at the bottom. The video widget derives it from the subtitle
// lift: 54 pixels of 1080 give 95.
inline constexpr char kSubPos[] = "sub-pos";
inline constexpr char kVideoAspectOverride[] = "video-aspect-override";
inline constexpr char kVideoRotate[] = "video-rotate";

// Statistics.
inline constexpr char kEstimatedFrameNumber[] = "estimated-frame-number";
inline constexpr char kEstimatedVfFps[] = "estimated-vf-fps";
// Frames dropped at output; kDecoderFrameDropCount counts those the decoder skipped.
inline constexpr char kFrameDropCount[] = "frame-drop-count";
inline constexpr char kDecoderFrameDropCount[] = "decoder-frame-drop-count";

}  // namespace property

namespace command {

inline constexpr char kLoadfile[] = "loadfile";
inline constexpr char kSeek[] = "seek";
inline constexpr char kStop[] = "stop";
inline constexpr char kSubAdd[] = "sub-add";
// Answers with the picture in a node instead of writing a file.
inline constexpr char kScreenshotRaw[] = "screenshot-raw";

}  // namespace command

// Fields of the nodes libmpv answers with.
namespace field {

// Entries of track-list.
inline constexpr char kId[] = "id";
inline constexpr char kType[] = "type";
inline constexpr char kTitle[] = "title";
inline constexpr char kCodec[] = "codec";
// Like the title, absent when the file does not give one.
inline constexpr char kLang[] = "lang";
inline constexpr char kSelected[] = "selected";
inline constexpr char kDemuxRotation[] = "demux-rotation";
// True for tracks from a separate file, such as one added with sub-add.
inline constexpr char kExternal[] = "external";
inline constexpr char kDefault[] = "default";
inline constexpr char kForced[] = "forced";
inline constexpr char kDemuxWidth[] = "demux-w";
inline constexpr char kDemuxHeight[] = "demux-h";
inline constexpr char kDemuxChannelCount[] = "demux-channel-count";
inline constexpr char kDemuxSampleRate[] = "demux-samplerate";
// video-params.
inline constexpr char kDisplayWidth[] = "dw";
// The display size has the aspect ratio applied, so it can differ from the coded size.
inline constexpr char kDisplayHeight[] = "dh";
inline constexpr char kRotate[] = "rotate";
// The result of screenshot-raw.
inline constexpr char kData[] = "data";
inline constexpr char kWidth[] = "w";
inline constexpr char kHeight[] = "h";
// Bytes from one row to the next, which may exceed four times the width; rows must be stepped by
// this.
inline constexpr char kStride[] = "stride";

}  // namespace field

// Values of a track's type field.
namespace track_type {

inline constexpr char kVideo[] = "video";
inline constexpr char kAudio[] = "audio";
inline constexpr char kSub[] = "sub";

}  // namespace track_type

}  // namespace cdl::media::mpv
