#!/usr/bin/env bash
# Makes the media that the VLC engine tests open, in the directory given as $1.
set -euo pipefail
cd "$1"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
printf '1\n00:00:00,000 --> 00:00:04,000\nEmbedded line\n' > embedded.srt
printf '1\n00:00:00,000 --> 00:00:04,000\nExternal line\n' > external.srt
# 4 s of a picture with a moving test pattern, two audio tracks with languages, one subtitle.
ff -f lavfi -i "testsrc=s=320x240:r=25:d=4" -f lavfi -i "sine=f=440:d=4" -f lavfi -i "sine=f=880:d=4" \
  -i embedded.srt -map 0:v -map 1:a -map 2:a -map 3:s -c:v mpeg4 -q:v 4 -c:a aac -b:a 64k -c:s srt \
  -metadata title="Test film" -metadata:s:a:0 language=eng -metadata:s:a:1 language=jpn \
  -metadata:s:s:0 language=eng main.mkv
# Audio only.
ff -f lavfi -i "sine=f=500:d=2" -c:a flac song.flac
ff -f lavfi -i "sine=f=500:d=2" -c:a libmp3lame -b:a 64k song.mp3
# Musepack (mpc, and the same bytes under its other names).
ff -f lavfi -i "sine=f=600:d=2" -ar 44100 -ac 2 tone.wav
mpcenc --silent --overwrite tone.wav tone.mpc >/dev/null 2>&1
cp tone.mpc tone.mpp
cp tone.mpc tone.mp+
# A C64 tune (PSID v2): init sets the SID volume and starts a triangle voice, play does nothing.
python3 - <<'PY'
import struct
code = bytes.fromhex("A90F8D18D4" "A9108D01D4" "A9098D05D4" "A9F08D06D4" "A9118D04D4" "60" "60")
name = lambda s: s.encode().ljust(32, b"\0")
header = b"PSID" + struct.pack(">HHHHHHHI", 2, 0x7C, 0, 0x1000, 0x101A, 1, 1, 0)
header += name("Test tune") + name("Cinderlux") + name("2026") + struct.pack(">HBBH", 0, 0, 0, 0)
open("tune.sid", "wb").write(header + struct.pack("<H", 0x1000) + code)
PY
echo done
