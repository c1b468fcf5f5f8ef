#!/usr/bin/env bash
# The running-program check of background identification, by hand: the program under Xvfb in a
# private home with its own keyring, a scanned folder of release-named files, and the fake TMDB
# (trusted for this run only). Leaves the display up so that the settings can be driven with
# xdotool; prints what to export. Usage: metadata_running_program.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(realpath -m "$2")
rm -rf "$work" && mkdir -p "$work/home" "$work/run" "$work/media"
chmod 700 "$work/run"
for f in "The.Matrix.1999.1080p.BluRay.x264-GROUP.mkv" \
         "Inception (2010)/Inception.2010.2160p.UHD.BluRay.HDR10.x265-TERMiNAL.mkv" \
         "Parasite.2019.KOREAN.1080p.BluRay.x264.DTS-FGT.mkv" \
         "Dune.2021.2160p.WEB-DL.DV.HDR.DDP5.1.Atmos.mkv" \
         "Game of Thrones/Season 1/Game.of.Thrones.S01E01.1080p.BluRay.mkv" \
         "Home.Video.2015.mkv"; do
  mkdir -p "$work/media/$(dirname "$f")"
  printf 'not really a film' > "$work/media/$f"
done
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share" \
       XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export CDL_RUNNING_PROGRAM_DIR="$work"
cat > "$work/session.sh" <<INNER
#!/usr/bin/env bash
set -euo pipefail
printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
QT_QPA_PLATFORM=offscreen "$build/tests/capabilities_tests" \
  --gtest_filter=MetadataRunningProgram.FillsTheProgramsLibraryWithAScannedFolder >"$work/seed.log" 2>&1
QT_QPA_PLATFORM=offscreen "$build/tests/capabilities_tests" \
  --gtest_filter=MetadataRunningProgram.ServesTheFakeTmdbUntilStopped >"$work/tmdb.log" 2>&1 &
while [[ ! -s "$work/port" ]]; do sleep 0.2; done
export CDL_TEST_TMDB_ORIGIN="https://127.0.0.1:\$(cat "$work/port")"
export CDL_TEST_EXTRA_CA_FILE="$work/ca.pem"
export QT_QPA_PLATFORM=xcb DISPLAY=:${CDL_DISPLAY:-97}
"$build/bin/cinderlux" >"$work/app.log" 2>&1
touch "$work/stop"
wait
INNER
chmod +x "$work/session.sh"
Xvfb ":${CDL_DISPLAY:-97}" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
echo $! > "$work/xvfb.pid"
sleep 1
dbus-run-session -- "$work/session.sh" &
echo $! > "$work/session.pid"
echo "display :${CDL_DISPLAY:-97}; logs in $work"
