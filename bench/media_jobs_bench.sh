#!/usr/bin/env bash
# Media library jobs against the ffmpeg command line doing the same job, in the same run:
#   snapshot   one frame at 30 s of 1080p H.264 (key frames 10 s apart) as a JPEG fitted to 1280x720
#   remux      a 2 GB Matroska file to MP4 with fast start (first video and audio stream copied)
#   transcode  60 s of it at the mobile preset's settings (mpeg4 2.5 Mbit/s, key frames 2 s apart,
#              no B-frames, 4 threads, AAC 128 kbit/s stereo)
# Prints both times and the ratio (library / command line). The inputs are made once, outside
# the repository, in $CDL_BENCH_MEDIA (default /var/tmp/cdl-bench). Needs build/bench/media_job_driver.
set -euo pipefail
cd "$(dirname "$0")/.."
driver=${CDL_MEDIA_DRIVER:-build/bench/media_job_driver}
media=${CDL_BENCH_MEDIA:-/var/tmp/cdl-bench}
runs=${CDL_BENCH_RUNS:-3}
mkdir -p "$media"
minute=$media/minute1080.mkv
big=$media/big2g.mkv
out=$(mktemp -d "$media/out.XXXXXX")
trap 'rm -rf "$out"' EXIT
quiet=(-hide_banner -loglevel error -nostdin -y)

if [[ ! -f $minute ]]; then
  echo "making $minute"
  ffmpeg "${quiet[@]}" -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=60 \
    -f lavfi -i sine=f=440:r=48000:d=60 -c:v libx264 -preset veryfast -b:v 8M -g 300 \
    -keyint_min 300 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 128k "$minute"
fi
if [[ ! -f $big ]]; then
  echo "making $big"
  ffmpeg "${quiet[@]}" -stream_loop -1 -i "$minute" -c copy -fs 2G "$big"
fi

now() { date +%s.%N; }
once() {  # wall seconds of one run of a command
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  echo "$t1 $t0" | awk '{print $1 - $2}'
}
min() { echo "$1 $2" | awk '{print ($1 < $2) ? $1 : $2}'; }
job() { "$driver" "$1" || echo "media_jobs_bench: the job failed: $1" >&2; }
report() {  # name, library seconds, command-line seconds, goal text
  awk -v n="$1" -v a="$2" -v b="$3" -v g="$4" \
    'BEGIN { printf "%-10s library %8.3f s   ffmpeg %8.3f s   ratio %.2f   (%s)\n", n, a, b, a / b, g }'
}
# Library and command line take turns, so that a busy moment of the machine hits both alike;
# the best of $2 runs of each counts.
race() {  # name, runs, library request, command-line arguments...
  local name=$1 n=$2 request=$3
  shift 3
  lib=1e9 cli=1e9
  for ((i = 0; i < n; ++i)); do
    lib=$(min "$lib" "$(once job "$request")")
    rm -f "$out"/*.mp4
    cli=$(min "$cli" "$(once ffmpeg "${quiet[@]}" "$@")")
    rm -f "$out"/*.mp4
  done
}

race snapshot "$runs" "{\"operation\":\"snapshot\",\"input\":\"$minute\",\"output\":\"$out/s.jpg\",\"time_us\":30000000}" \
  -ss 30 -i "$minute" -frames:v 1 -vf scale=1280:720:flags=bicubic -q:v 3 "$out/c.jpg"
report snapshot "$lib" "$cli" "goal: at most 1.2"

race remux "$runs" "{\"operation\":\"remux\",\"input\":\"$big\",\"output\":\"$out/r.mp4\",\"format\":\"mp4\",\"video_stream\":0,\"video_mode\":\"copy\",\"audio_stream\":1,\"audio_mode\":\"copy\"}" \
  -i "$big" -map 0:v:0 -map 0:a:0 -c copy -movflags +faststart "$out/c.mp4"
# Throughput is bytes over time: the ratio of throughputs is the inverse of the time ratio.
awk -v a="$lib" -v b="$cli" -v s="$(stat -c %s "$big")" \
  'BEGIN { printf "%-10s library %8.3f s (%.0f MB/s)   ffmpeg %8.3f s (%.0f MB/s)   throughput ratio %.2f   (goal: at least 0.9)\n", "remux", a, s / a / 1e6, b, s / b / 1e6, b / a }'

race transcode 1 "{\"operation\":\"transcode\",\"input\":\"$big\",\"output\":\"$out/t.mp4\",\"format\":\"mp4\",\"end_us\":60000000,\"video_stream\":0,\"video_mode\":\"encode\",\"video_codec\":\"mpeg4\",\"video_bitrate\":2500000,\"audio_stream\":1,\"audio_mode\":\"encode\",\"audio_codec\":\"aac\",\"audio_bitrate\":128000,\"channels\":2}" \
  -t 60 -i "$big" -map 0:v:0 -map 0:a:0 -c:v mpeg4 -b:v 2500k -g 60 -bf 0 -threads 4 -c:a aac -b:a 128k -ac 2 -movflags +faststart "$out/c.mp4"
report transcode "$lib" "$cli" "goal: at most 1.1"
