#!/usr/bin/env bash
# A whole scenario driven from outside through avmachine: boot a machine, plug a player,
# install and start a program, wait for it, check what it found; start a program with a
# window, wait for the window, read, type and click through it, answer its message box,
# check the result; stop.
#   scenario.sh AVMACHINE PROGRAM
set -euo pipefail
avmachine=$1
program=$2
state=$(mktemp -d)
trap '"$avmachine" stop --state "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
m() { "$avmachine" "$1" --state "$state" "${@:2}"; }

m boot --os 98 --virtual-clock
m plug --variant 7300 --flash-mb 64 --bad-blocks 5,9
m install "$program" 'C:\Program Files\AvTest\avtest.exe'
# The program opens the player through the device library; its exit code is the status.
set +e
m start --wait --timeout 60000 '"C:\Program Files\AvTest\avtest.exe"' player 'SOFTWARE\AvTest'
rc=$?
set -e
[ "$rc" -eq 1 ] || { echo "the program ended with $rc, not 1"; m log; exit 1; }
[ "$(m reg 'HKLM\SOFTWARE\AvTest' Status)" = 1 ]
chip=$(m reg 'HKLM\SOFTWARE\AvTest' ChipId)
[ "$chip" = $((0xA7C37300)) ] || { echo "chip id $chip"; exit 1; }
m ps | grep -q 'ended .* 1  "C:\\Program Files\\AvTest\\avtest.exe" player'
m wire | grep -q 'BulkOut'
m flash "$state/copy.img"
[ -s "$state/copy.img" ]
# A program with a window, driven as UI automation drives it.
pid=$(m start '"C:\Program Files\AvTest\avtest.exe"' dialog AvTest Dialog)
m wait-window --timeout 30000 AvTest Dialog
m windows | grep -q '"AvTest Dialog"'
m describe 'AvTest Dialog' | grep -q 'Finish'
[ "$(m read 'AvTest Dialog' 101)" = "Ready to finish" ]
m type 'AvTest Dialog' 102 hello
m click 'AvTest Dialog' Finish
m wait-window --timeout 30000 Finished
[ "$(m read Finished)" = "Finished" ]
m answer Finished OK
[ "$(m wait --timeout 30000 "$pid")" = "exit code 0" ]
[ "$(m reg 'HKLM\SOFTWARE\AvTest\Win' Typed)" = hello ]
if m click 'AvTest Dialog' Finish 2>/dev/null; then echo "a gone window was clicked"; exit 1; fi
# Errors are clear and fail.
if m start 'C:\nowhere\x.exe' 2>/dev/null; then echo "a missing program started"; exit 1; fi
if m plug --flash-mb 7 2>/dev/null; then echo "a bad flash size was taken"; exit 1; fi
m stop
if m status 2>/dev/null; then echo "the machine still answers"; exit 1; fi
echo "scenario passed"
