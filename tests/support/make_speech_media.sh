#!/usr/bin/env bash
# Writes films with speech into the directory $1: "speech.mkv" (12 s) and "long.mkv" (310 s), a
# testsrc picture over espeak-ng sentences (the long one speaks again at 150 s and 300 s), AAC
# audio, then silence.
set -euo pipefail
cd "$1"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
espeak-ng -v en -s 150 -w first.wav "The lantern keeper climbs the stairs every evening."
espeak-ng -v en -s 150 -w second.wav "Ships pass the bay before the tide turns."
ff -f lavfi -i "testsrc=size=160x120:rate=10:duration=12" -i first.wav \
  -filter_complex "[1]aresample=22050,apad=whole_dur=12[a]" -map 0:v -map "[a]" -t 12 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 1 speech.mkv
ff -f lavfi -i "testsrc=size=64x48:rate=1:duration=310" -i first.wav -i second.wav \
  -filter_complex "[1]aresample=22050[f];[2]aresample=22050,adelay=150000,asplit=2[s1][s2];\
[s2]adelay=150000[s3];[f][s1][s3]amix=inputs=3:normalize=0,apad=whole_dur=310[a]" \
  -map 0:v -map "[a]" -t 310 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 1 \
  long.mkv
rm -f first.wav second.wav
