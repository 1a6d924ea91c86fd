#!/bin/sh
# pelmora-track's usual runs on a video, written into OUT.
#   sh examples/track_cli.sh [VIDEO [OUT]]      (PELMORA_TRACK names another pelmora-track)
set -eu
video=${1:-/usr/share/doc/opencv-doc/examples/data/vtest.avi}
out=${2:-out/track-cli}
track=${PELMORA_TRACK:-pelmora-track}
mkdir -p "$out"

# The events of the first 50 frames as JSON Lines, and the HTML report of the run.
"$track" "$video" --frames 50 --quiet --events "$out/events.jsonl" --report "$out/report.html"

# The tracks as MOTChallenge CSV, and a video with the boxes and ids drawn in.
"$track" "$video" --frames 50 --quiet --format mot --events "$out/tracks.csv" --overlay "$out/overlay.avi"

# The masks the tracker was given, with their times; the tracker run again on
# them repeats the video's run, and other parameters can be tried on them.
"$track" "$video" --frames 50 --quiet --force --mask-dir "$out/masks" --events "$out/video.jsonl"
"$track" "$out/masks" --quiet --events "$out/masks.jsonl"
cmp "$out/video.jsonl" "$out/masks.jsonl"
"$track" "$out/masks" --quiet --min-separation 5 --hold-time 3 --events "$out/tuned.jsonl"

# A report from saved events.
"$track" report "$out/events.jsonl" -o "$out/saved-report.html"
