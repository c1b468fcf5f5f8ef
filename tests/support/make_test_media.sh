#!/usr/bin/env bash
# Makes the media that the playback tests open, in the directory given as $1; with "player" as $2
# only the subtitle files and the player's 2-minute clip.
set -euo pipefail
cd "$1"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

cat > embedded.srt <<'EOF'
1
00:00:00,000 --> 00:00:09,000
Embedded line
EOF
cat > external.srt <<'EOF'
1
00:00:00,000 --> 00:00:09,000
External line
EOF
printf '1\n00:00:00,000 --> 00:00:09,000\n中文字幕测试\n' > utf8_cjk.srt
iconv -f UTF-8 -t GBK utf8_cjk.srt > gbk.srt
{ printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE utf8_cjk.srt; } > utf16.srt

# 2 minutes of a small picture with an "eng" and then a "chi" subtitle track, neither flagged.
printf '1\n00:00:00,000 --> 00:02:00,000\nEnglish line\n' > clip_eng.srt
printf '1\n00:00:00,000 --> 00:02:00,000\n中文字幕\n' > clip_chi.srt
ff -f lavfi -i "color=c=0x306090:s=160x120:r=5:d=120" -f lavfi -i "sine=f=440:d=120:sample_rate=22050" \
  -i clip_eng.srt -i clip_chi.srt -map 0:v -map 1:a -map 2:s -map 3:s \
  -c:v mpeg4 -q:v 8 -g 5 -c:a aac -b:a 32k -c:s srt -disposition:s:0 0 -disposition:s:1 0 \
  -metadata:s:s:0 language=eng -metadata:s:s:0 title=English \
  -metadata:s:s:1 language=chi -metadata:s:s:1 title=Chinese subtitled.mkv
if [[ "${2:-}" == "player" ]]; then
  echo done
  exit 0
fi
cat > chapters.txt <<'EOF'
;FFMETADATA1
title=Test film
[CHAPTER]
TIMEBASE=1/1000
START=0
END=5000
title=One
[CHAPTER]
TIMEBASE=1/1000
START=5000
END=10000
title=Two
EOF

# 10 s of a flat blue-ish picture, two audio tracks with languages, one embedded subtitle, chapters.
ff -f lavfi -i "color=c=0x2060C0:s=320x240:r=25:d=10" -f lavfi -i "sine=f=440:d=10" -f lavfi -i "sine=f=880:d=10" \
  -i embedded.srt -i chapters.txt \
  -map 0:v -map 1:a -map 2:a -map 3:s -map_metadata 4 -map_chapters 4 \
  -c:v mpeg4 -q:v 4 -c:a aac -b:a 64k -c:s srt \
  -metadata:s:a:0 language=eng -metadata:s:a:0 title=English -metadata:s:a:1 language=jpn \
  -metadata:s:s:0 language=eng main.mkv

# Split volumes of it.
split -b 64K -d -a 3 --numeric-suffixes=1 main.mkv film.mkv.

# Audio: a plain m4a, and the same encrypted with CENC; both renamed as audiobooks.
ff -f lavfi -i "sine=f=500:d=4" -c:a aac -b:a 64k plain.m4a
cp plain.m4a plain.aax
ff -i plain.m4a -c copy -encryption_scheme cenc-aes-ctr \
  -encryption_key 76a6c65c5ea762046bd749a2e632ccbb -encryption_kid a7e61c373e219033c21091fa607bf3b8 \
  encrypted.mp4
cp encrypted.mp4 encrypted.aax

# Telephony audio as raw mu-law (wrapped into NMF packets by the test) and Dialogic VOX.
ff -f lavfi -i "sine=f=700:d=3" -ar 8000 -ac 1 -f mulaw audio.ul
head -c 12000 /dev/urandom > speech.vox

# A DVD image with two titles; the longer one lasts 4 s.
ff -f lavfi -i "color=c=red:s=720x480:r=30000/1001:d=2" -f lavfi -i "sine=d=2" -target ntsc-dvd -aspect 4:3 short.mpg
ff -f lavfi -i "color=c=green:s=720x480:r=30000/1001:d=4" -f lavfi -i "sine=d=4" -target ntsc-dvd -aspect 4:3 long.mpg
rm -rf dvd
export VIDEO_FORMAT=NTSC
dvdauthor -o dvd -t short.mpg >/dev/null 2>&1
dvdauthor -o dvd -t long.mpg >/dev/null 2>&1
dvdauthor -o dvd -T >/dev/null 2>&1
# libdvdread reads images through UDF only, which genisoimage writes (xorriso does not).
genisoimage -quiet -dvd-video -V TESTDISC -o disc.iso dvd >/dev/null 2>&1

cat > subs.ttml <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<tt xmlns="http://www.w3.org/ns/ttml" xmlns:ttp="http://www.w3.org/ns/ttml#parameter" ttp:frameRate="25">
  <body><div begin="1s">
    <p begin="00:00:00.500" end="00:00:03.000">First<br/>line &lt;b&gt;</p>
    <p begin="50f" dur="2s">Second   cue</p>
  </div></body>
</tt>
EOF
cp subs.ttml subs.dfxp
echo done
