#!/usr/bin/env bash
# Draws the application's own images with ImageMagick: simple shapes made
# for this project. Run it again after changing a drawing; the PNG files it
# writes are committed beside it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
c=(convert -size 64x64 xc:none -strokewidth 3)

# A vault: a rounded safe with a round dial.
"${c[@]}" -fill '#2d6cb5' -stroke '#1b3f6b' -draw 'roundrectangle 6,8 58,56 8,8' \
  -fill '#e8eef6' -draw 'circle 32,32 32,18' -fill '#1b3f6b' -draw 'line 32,32 40,24' tarvo.png
# Sharing: three joined dots.
"${c[@]}" -stroke '#3a3a3a' -draw 'line 18,32 46,16' -draw 'line 18,32 46,48' \
  -fill '#3a3a3a' -draw 'circle 18,32 18,24' -draw 'circle 46,16 46,9' -draw 'circle 46,48 46,41' share.png
# The network: a globe of lines.
"${c[@]}" -fill '#dfefff' -stroke '#2d6cb5' -draw 'circle 32,32 32,6' -fill none \
  -draw 'ellipse 32,32 12,26 0,360' -draw 'line 6,32 58,32' -draw 'line 10,20 54,20' -draw 'line 10,44 54,44' network.png
# A computer: a screen on a foot.
"${c[@]}" -fill '#cfd8e3' -stroke '#39424d' -draw 'roundrectangle 6,8 58,44 4,4' \
  -fill '#39424d' -draw 'rectangle 26,44 38,52' -draw 'rectangle 16,52 48,56' computer.png
# A folder not read yet: black.
"${c[@]}" -fill '#222222' -stroke '#000000' -draw 'polygon 6,16 26,16 30,22 58,22 58,54 6,54' black_folder.png
# A warning sheet.
"${c[@]}" -fill '#ffffff' -stroke '#555555' -draw 'polygon 12,4 42,4 54,16 54,60 12,60' \
  -fill '#f0b400' -stroke '#a06a00' -draw 'polygon 33,20 48,50 18,50' -fill '#000000' -stroke none \
  -draw 'rectangle 31,28 35,41' -draw 'rectangle 31,44 35,47' file_warning.png
# A question mark in a ring, drawn as a hook and a dot.
"${c[@]}" -fill '#f2f2f2' -stroke '#6a3fb5' -draw 'circle 32,32 32,5' -fill none -strokewidth 6 \
  -draw 'arc 20,12 44,34 180,90' -draw 'line 32,34 32,40' -fill '#6a3fb5' -stroke none -draw 'circle 32,49 32,45' \
  question.png
# A cloud of three circles.
"${c[@]}" -fill '#9cc8f0' -stroke none -draw 'circle 22,38 22,24' -draw 'circle 38,30 38,12' \
  -draw 'circle 48,40 48,28' -draw 'rectangle 22,38 48,52' cloud.png
# Refresh: an open ring with a head.
"${c[@]}" -fill none -stroke '#2f8a3b' -strokewidth 6 -draw 'arc 10,10 54,54 30,330' \
  -fill '#2f8a3b' -stroke none -draw 'polygon 46,4 60,20 42,24' refresh.png
# Undo: a bent arrow.
"${c[@]}" -fill none -stroke '#b55a2d' -strokewidth 6 -draw 'arc 14,14 58,58 180,360' \
  -fill '#b55a2d' -stroke none -draw 'polygon 4,36 24,36 14,50' arrow_undo.png
# Download and upload: an arrow to and from a tray, in colour and in grey.
arrow() { # file colour direction
  local tip='polygon 32,56 14,36 50,36' shaft='rectangle 26,6 38,38'
  [ "$3" = up ] && tip='polygon 32,6 14,26 50,26' && shaft='rectangle 26,24 38,56'
  "${c[@]}" -fill "$2" -stroke none -draw "$shaft" -draw "$tip" "$1"
}
arrow download.png '#2f8a3b' down
arrow download_bw.png '#777777' down
arrow upload.png '#2d6cb5' up
arrow upload_bw.png '#777777' up
# The key-wait picture: a hand-held key with a ring, beside a reader slot.
convert -size 480x240 xc:white -strokewidth 4 \
  -fill '#e8eef6' -stroke '#9aa7b5' -draw 'roundrectangle 300,60 460,200 16,16' \
  -fill '#39424d' -stroke none -draw 'rectangle 318,120 442,136' \
  -fill '#2d6cb5' -stroke '#1b3f6b' -draw 'roundrectangle 40,96 250,160 18,18' \
  -fill white -draw 'circle 78,128 78,112' \
  -fill '#f0b400' -stroke '#a06a00' -draw 'rectangle 250,112 300,144' \
  -fill none -stroke '#1b3f6b' -draw 'line 160,108 220,108' -draw 'line 160,128 220,128' -draw 'line 160,148 220,148' \
  Tarvo-present-key-2.png
# The trash: a bin with a lid and ribs, with paper inside when it holds
# something. Not read yet, it is the same bin in slate with light ribs and
# a dotted lid: dark like an unread folder, yet still a bin.
bin() { # file, body fill, stroke, ribs, paper or empty
  local extra=()
  [ "$5" = paper ] && extra=(-fill white -stroke '#8a8a8a' -strokewidth 2 -draw 'polygon 22,20 30,6 40,10 36,22' -draw 'polygon 34,22 44,8 50,14 42,24')
  "${c[@]}" "${extra[@]}" -strokewidth 3 -fill "$2" -stroke "$3" -draw 'polygon 14,22 50,22 46,58 18,58' \
    -draw 'roundrectangle 10,16 54,22 2,2' -fill none -stroke "$4" -draw 'line 26,28 27,52' -draw 'line 38,28 37,52' "$1"
}
bin trash_onyx.png '#5b646e' '#262b31' '#d3dae2' empty
convert trash_onyx.png -fill '#d3dae2' -stroke none -draw 'circle 22,19 22,18' -draw 'circle 32,19 32,18' \
  -draw 'circle 42,19 42,18' trash_onyx.png
bin trash_empty.png '#dfe5ec' '#5a6673' '#5a6673' empty
bin trash_full.png '#dfe5ec' '#5a6673' '#5a6673' paper
