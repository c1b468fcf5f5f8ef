#!/usr/bin/env bash
# Writes a season of episodes that share a 20 s intro and, on all but the last, a 20 s outro, into
# the directory $1. $2: episode length in seconds; $3: the intro's start in each episode, in
# seconds, comma-separated (one episode per value). Episodes are "Lantern.Bay.S01E<nn>.mkv", nn
# from 01, made side by side.
set -euo pipefail
cd "$1"
length=$2
IFS=, read -r -a offsets <<< "$3"
count=${#offsets[@]}
name=Lantern.Bay
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
rate=22050

# The shared parts: a tune of tones that change pitch every half second over a quiet noise bed,
# the same samples wherever they are placed (their own clock and seed).
ff -f lavfi -i "aevalsrc='0.5*sin(2*PI*196*pow(2,mod(floor(t*2)*7919,29)/12)*t)':s=$rate:d=20" \
  -f lavfi -i "anoisesrc=seed=4049:color=pink:amplitude=0.03:r=$rate:d=20" \
  -filter_complex "[0][1]amix=inputs=2:normalize=0" -ac 1 -c:a pcm_s16le intro.wav
ff -f lavfi -i "aevalsrc='0.5*sin(2*PI*262*pow(2,mod(floor(t*2)*104729+11,23)/12)*t)':s=$rate:d=20" \
  -f lavfi -i "anoisesrc=seed=6007:color=pink:amplitude=0.03:r=$rate:d=20" \
  -filter_complex "[0][1]amix=inputs=2:normalize=0" -ac 1 -c:a pcm_s16le outro.wav

jobs=()
for ((e = 0; e < count; e++)); do
  n=$((e + 1))
  intro=${offsets[$e]}
  outro=$((e + 1 < count ? 1 : 0))
  tail=$((outro ? length - 20 : length))
  # The rest of the episode: its own tune, tempo and noise, cut around the shared parts.
  graph="aevalsrc='0.4*sin(2*PI*$((150 + 7 * n))*pow(2,mod(mod(pow(floor(t*3),2)*$((2 * n + 3))+floor(t*3)*$((17 * n + 5)),1009),31)/12)*t)':s=$rate:d=$length[tune];"
  graph+="anoisesrc=seed=$((1000 + n)):color=pink:amplitude=0.15:r=$rate:d=$length[bed];"
  graph+="[tune][bed]amix=inputs=2:normalize=0,asplit=2[before][after];"
  graph+="[before]atrim=0:$intro[p0];[after]atrim=$((intro + 20)):$tail,asetpts=N/SR/TB[p2];"
  parts="[p1][p2]"
  if ((intro > 0)); then parts="[p0]$parts"; else graph+="[p0]anullsink;"; fi
  graph+="[1]anull[p1];"
  inputs=(-i intro.wav)
  if ((outro)); then inputs+=(-i outro.wav); graph+="[2]anull[p3];"; parts+="[p3]"; fi
  graph+="${parts}concat=n=$(( ${#parts} / 4 )):v=0:a=1[a]"
  ff -f lavfi -i "testsrc=s=160x120:r=5:d=$length" "${inputs[@]}" -filter_complex "$graph" \
    -map 0:v -map "[a]" -c:v mpeg4 -q:v 10 -g 50 -c:a aac -aac_coder fast -b:a 64k \
    -t "$length" "$name.S01E$(printf %02d $n).mkv" &
  jobs+=($!)
done
for job in "${jobs[@]}"; do wait "$job"; done
rm -f intro.wav outro.wav
echo done
