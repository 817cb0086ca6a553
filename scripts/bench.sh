#!/usr/bin/env bash
# Runs the sample configuration archive on the simulated bench: the virtual CAN bus, the two
# controllers of the sample (unit A; unit B with its two CPUs), the cab display terminal and the
# station's local CAN service, each as its own process below a temporary terminal root, and the
# station's job: qx5_app, the terminal application, on the offscreen platform (or on the screen),
# started beside the archive on the USB drive; it runs the archive's autorun from start to
# verdict, prints its progress, saves the verdict screen as a PNG and ends. Afterwards the bench
# verifies what the job did: the flash of every CPU against the S19 file it was programmed from
# (srec_cmp), the parameters the scripts read back from the units against the files they loaded,
# the display terminal's application files against the update image by MD5 digest, and the
# station's production record of the run (eol-report show) against the archive's members; it
# prints the verdict, the job's time and the bus's own busy time. Every process it started is stopped, also
# on Ctrl-C or a failure.
#
#   scripts/bench.sh [--build DIR] [--arm DIR] [--quick] [--two-lines] [--runner qx5_app|eol-run] [--screen] [--socketcan] [--archive FILE [--entry E]]
#     --build DIR  the build tree with the tools and simulators (default build/release)
#     --arm DIR    the station's job (qx5_app or eol-run) from this armhf build tree
#                  (scripts/build.sh arm), run through qemu-arm against the native simulators
#     --archive F  any configuration archive (named marlin_vela_*_cfg.zip) instead of the sample:
#                  the bench is made from what its scripts talk to (eol-lint --devices: a kbt-sim
#                  per controller a BootLoader catches, one for both CPUs of a dual-CPU
#                  controller, a terminal-sim per display ProgramVELA updates); it runs the archive's autorun entry, or E (with --runner eol-run);
#                  the verification compares every programmed CPU's flash with its S19 file
#     --quick      small images, a bus without wire time and instant controllers (kbt-sim --timing
#                  zero; for tests); default: 16 KiB images, controllers with the datasheet timing
#                  on a 250 kbit/s bus
#     --two-lines  the sample's second layout (examples/make_archive.sh two-lines): unit B on CAN
#                  line 1, so that unit A and unit B are programmed at once
#     --runner R   the station's job: qx5_app (default) or eol-run (the same run control without
#                  the screens; no local CAN service is started for it)
#     --screen     qx5_app on the display (Qt's default platform) when one is available
#                  (DISPLAY or WAYLAND_DISPLAY); without one, or without this option, offscreen
#     --socketcan  the kernel's CAN bus instead of the virtual bus (inside scripts/vm.sh): every
#                  process opens its lines through QX5_SOCKETCAN. With SJA1000 boards (vm.sh
#                  --controllers N: line 0 on can0..canN-1, line 1 on canN..) the station takes
#                  can0 and canN and every simulator a board of its own (shared round the other
#                  boards when there are fewer), all taken down first, so each opener sets 250 kbit/s
#                  itself, and each paced to the line's 250 kbit/s by a token bucket (tc tbf; a
#                  board that counts a receive overrun fails the verification); without boards all
#                  share vcan0 and vcan1. candump -L captures line 0
#                  beside the job, and so does the station's can-dump: the capture converted with
#                  can-convert must equal the recording frame for frame.
# Exit status: 0 verified success, 1 the job failed or did not verify, 2 bad arguments.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/bench.sh [--build DIR] [--arm DIR] [--quick] [--two-lines] [--runner qx5_app|eol-run] [--screen] [--socketcan] [--archive FILE [--entry E]]" >&"$1"; }
build=build/release
arm=""
quick=0
layout=one-line
runner=qx5_app
screen=0
given_archive=""
entry=""
socketcan=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || { usage 2; exit 2; }; build=$2; shift 2 ;;
    --arm) [ $# -ge 2 ] || { usage 2; exit 2; }; arm=$2; shift 2 ;;
    --archive) [ $# -ge 2 ] || { usage 2; exit 2; }; given_archive=$2; shift 2 ;;
    --entry) [ $# -ge 2 ] || { usage 2; exit 2; }; entry=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --two-lines) layout=two-lines; shift ;;
    --runner)
      [ $# -ge 2 ] && { [ "$2" = qx5_app ] || [ "$2" = eol-run ]; } || { usage 2; exit 2; }
      runner=$2; shift 2 ;;
    --screen) screen=1; shift ;;
    --socketcan) socketcan=1; shift ;;
    -h|--help) usage 1; exit 0 ;;
    *) usage 2; exit 2 ;;
  esac
done
[ -d "$build" ] || { echo "bench: $build is not a build tree" >&2; exit 2; }
if [ -n "$given_archive" ]; then
  [ -f "$given_archive" ] || { echo "bench: $given_archive is not a file" >&2; exit 2; }
  case "$(basename "$given_archive")" in
    marlin_vela_*_cfg.zip) ;;
    *) echo "bench: the station opens only an archive named marlin_vela_*_cfg.zip" >&2; exit 2 ;;
  esac
  given_archive=$(cd "$(dirname "$given_archive")" && pwd)/$(basename "$given_archive")
fi
if [ "$layout" = two-lines ] && [ -n "$given_archive" ]; then
  echo "bench: --two-lines is a layout of the sample, not of another archive" >&2; exit 2
fi
if [ -n "$entry" ] && { [ -z "$given_archive" ] || [ "$runner" != eol-run ]; }; then
  echo "bench: --entry goes with --archive and --runner eol-run (qx5_app runs the archive's autorun.txt)" >&2; exit 2
fi
tools=$(cd "$build" && pwd)/tools
sims=$(cd "$build" && pwd)/sim
app=$(cd "$build" && pwd)/project/qx5_app
runner_program=$tools/eol-run
# Programs built for the terminal's processor (scripts/build.sh arm) run through the emulator:
# the whole bench when --build names such a tree; with --arm only the station's job, against the
# machine's own simulators and tools (the virtual bus crosses processes).
# QX5_CROSS_EMULATOR, where set, gives the emulator's words instead; set empty on an ARM machine
# (scripts/vm.sh --arm), where those programs run as they are.
# Nanoseconds since the epoch, from bash's own clock (busybox's date has no %N).
now_ns() { local t=${EPOCHREALTIME/[.,]/}; echo "${t}000"; }
armhf_tree() { grep -qs '^CMAKE_TOOLCHAIN_FILE:.*armhf' "$1/CMakeCache.txt"; }
arm_runner=(qemu-arm -L /)
[ -z "${QX5_CROSS_EMULATOR+set}" ] || read -r -a arm_runner <<< "$QX5_CROSS_EMULATOR"
run=()
if armhf_tree "$build"; then run=("${arm_runner[@]}"); fi
emulator=("${run[@]}")
if [ -n "$arm" ]; then
  [ -d "$arm" ] || { echo "bench: $arm is not a build tree" >&2; exit 2; }
  if [ ${#arm_runner[@]} -gt 0 ]; then
    command -v "${arm_runner[0]}" > /dev/null || { echo "bench: ${arm_runner[0]} is not installed (scripts/setup.sh installs qemu-user)" >&2; exit 1; }
  fi
  app=$(cd "$arm" && pwd)/project/qx5_app
  runner_program=$(cd "$arm" && pwd)/tools/eol-run
  emulator=("${arm_runner[@]}")
fi
programs=("$tools/eol-lint" "$sims/canbus-sim" "$sims/kbt-sim" "$sims/terminal-sim")
if [ "$runner" = qx5_app ]; then programs+=("$app" "$sims/can-service-sim"); else programs+=("$runner_program"); fi
[ "$socketcan" = 0 ] || programs+=("$tools/can-dump" "$tools/can-convert")
for program in "${programs[@]}"; do
  [ -x "$program" ] || { echo "bench: $program is not built" >&2; exit 1; }
done
if [ "$quick" = 1 ]; then image_bytes=1024; bus=(); export QX5_SIM_TIMING=zero; else image_bytes=16384; bus=(--bitrate 250 --precise-us 60); fi

# The terminal below root: the application's "../qx5_data" (persistent memory) is
# usr/apps/qx5_data there, as seen from its directory usr/apps/8k2.
base=$(mktemp -d "${TMPDIR:-/tmp}/qx5-bench.XXXXXX")
root=$base/root
mkdir -p "$root/usr/apps/qx5_data"
pids=()
names=()

# The kernel's CAN bus: which interfaces each process maps its lines to (QX5_SOCKETCAN).
boards=0
next_board=1
line_kbit=250  # the lines' rate, which the station sets on its boards (no configuration file)
# Receive overruns of every board (the driver's rx_over_errors): frames a board lost.
board_overruns() {
  local k sum=0
  for ((k = 0; k < 2 * boards; k++)); do sum=$((sum + $(cat "/sys/class/net/can$k/statistics/rx_over_errors"))); done
  echo "$sum"
}
if [ "$socketcan" = 1 ]; then
  for dev in /sys/class/net/can*; do [ -e "$dev" ] && boards=$((boards + 1)); done
  boards=$((boards / 2))
  if [ "$boards" -gt 0 ]; then
    station_can="can0,can$boards"
    # The captures listen on another board of line 0 (the last), which sees the whole bus.
    capture_if=can$((boards > 1 ? boards - 1 : 0))
    # Down at another rate, so that every process brings its own board up at the line's rate
    # (libsocketcan); a board the machine left unconfigured stays so.
    for ((k = 0; k < 2 * boards; k++)); do
      ip link set "can$k" down
      if ip -details link show "can$k" | grep -q bitrate; then ip link set "can$k" type can bitrate 125000; fi
    done
    # QEMU's CAN bus has no bit timing: a board's transmission completes at once and its next
    # frame follows at the machine's speed. On a real bus every frame takes its wire time; a token
    # bucket on each board gives it that: 250 kbit/s, the line's rate, on the 16 bytes a frame is
    # to the kernel is at most one frame per 0.5 ms, with room for 10 frames (a board's transmit
    # queue) behind it; a full bucket is the full queue the station waits out. (That the boards'
    # 64-byte receive FIFOs keep up is the machine's part: scripts/vm.sh --controllers.)
    command -v tc > /dev/null || { echo "bench: tc (iproute2) is needed to pace the boards" >&2; exit 1; }
    for ((k = 0; k < 2 * boards; k++)); do
      tc qdisc replace dev "can$k" root tbf rate "${line_kbit}kbit" burst 16 limit 160 ||
        { echo "bench: cannot pace can$k (tc qdisc tbf; the kernel needs sch_tbf)" >&2; exit 1; }
    done
    overruns_before=$(board_overruns)
  else
    for vif in vcan0 vcan1; do
      [ -e "/sys/class/net/$vif" ] || { echo "bench: --socketcan needs $vif or SJA1000 boards (scripts/vm.sh)" >&2; exit 1; }
    done
    station_can="vcan0,vcan1"
    capture_if=vcan0
  fi
fi
# The interfaces of the next simulator: a board of its own, round the boards the station leaves.
sim_can() {
  if [ "$boards" = 0 ]; then echo "$station_can"; return; fi
  if [ "$boards" = 1 ]; then echo "$station_can"; return; fi
  echo "can$next_board,can$((boards + next_board))"
}
failed_sims=""
stop_all() {
  # Each process by its own id; a simulator prints its counters when it stops, and a clean stop
  # ends it with status 0.
  local i status
  for i in "${!pids[@]}"; do kill -TERM "${pids[$i]}" 2>/dev/null || true; done
  for i in "${!pids[@]}"; do
    status=0
    wait "${pids[$i]}" 2>/dev/null || status=$?
    [ "$status" = 0 ] || failed_sims+=" ${names[$i]}($status)"
  done
  pids=()
  names=()
}
job_pid=""
follow_pid=""
capture_pids=()
stop_captures() {
  local p
  for p in "${capture_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${capture_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  capture_pids=()
}
cleanup() {
  # A second Ctrl-C (or a signal to the whole group) must not cut the stopping short.
  trap '' INT TERM
  # The job first: it uses the bench until it ends.
  [ -z "$job_pid" ] || { kill -TERM "$job_pid" 2>/dev/null || true; wait "$job_pid" 2>/dev/null || true; }
  [ -z "$follow_pid" ] || { kill -TERM "$follow_pid" 2>/dev/null || true; wait "$follow_pid" 2>/dev/null || true; }
  stop_captures
  stop_all
  [ -n "${QX5_BENCH_KEEP:-}" ] || rm -rf "$base"
}
trap cleanup EXIT
trap 'echo "bench: interrupted" >&2; exit 130' INT TERM

# Starts a program in the background with its output in $root/NAME.out and waits for "ready".
start() {
  local name=$1; shift
  if [ "$socketcan" = 1 ]; then
    local ifs
    ifs=$(sim_can)
    [ "$boards" -le 1 ] || next_board=$((next_board % (boards - 1) + 1))
    echo "bench: $name on $ifs"
    set -- env QX5_SOCKETCAN="$ifs" "$@"
  fi
  "$@" > "$root/$name.out" 2> "$root/$name.err" &
  pids+=($!)
  names+=("$name")
  local tries=0
  until grep -q '^ready$' "$root/$name.out" 2>/dev/null; do
    if ! kill -0 "${pids[-1]}" 2>/dev/null || [ $tries -ge 100 ]; then
      echo "bench: $name did not start: $(cat "$root/$name.err")" >&2
      return 1
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
}

# The USB drive is /mnt/floppy: the archive at its top, the loader's working directory below it
# (qx5_app looks for the archive in its parent), where the scripts' read-back files land too.
usb=$root/mnt/floppy
work=$usb/marlin
mkdir -p "$work" "$root/dev" "$root/etc" "$root/proc" "$root/tmp" "$root/unpacked" "$root/display" "$root/old_app"
if [ -n "$given_archive" ]; then
  archive=$usb/$(basename "$given_archive")
  cp "$given_archive" "$archive"
else
  if [ "$layout" = two-lines ]; then archive=$usb/marlin_vela_two_lines_cfg.zip; else archive=$usb/marlin_vela_sample_cfg.zip; fi
  bash examples/make_archive.sh "$archive" "$image_bytes" "$layout"
fi
echo "== eol-lint $archive"
# A finding is shown; the run refuses such an archive before its first frame, as the station does.
"${run[@]}" "$tools/eol-lint" "$archive" || [ -n "$given_archive" ]
(cd "$root/unpacked" && unzip -q "$archive")
ini=$root/unpacked/memory.ini
a=$root/unpacked/devices/unit_a
b=$root/unpacked/devices/unit_b

echo "== bench below $root"
export QX5_ROOT=$root
if [ "$socketcan" = 0 ]; then
  start canbus-sim "${run[@]}" "$sims/canbus-sim" "${bus[@]}"
else
  bus=()  # the kernel's bus: no virtual wire time, no busy count
  : > "$root/canbus-sim.out"
fi
programmed=()  # "S19 member|flash dump" of every CPU programmed
if [ -n "$given_archive" ]; then
  # The bench of this archive: what its scripts talk to.
  "${run[@]}" "$tools/eol-lint" --devices "$archive" > "$root/devices.txt" || { echo "bench: $archive names no device" >&2; exit 1; }
  printf '#!/bin/sh\necho "display application"\n' > "$root/old_app/qx5_app"
  # A node with a CPU 1 is a dual-CPU controller: one kbt-sim for both CPUs, whichever is caught.
  dual_nodes=" $(awk '$1 == "kbt" && / cpu=1( |$)/ { for (i = 2; i <= NF; i++) if ($i ~ /^node=/) print substr($i, 6) }' \
                  "$root/devices.txt" | tr '\n' ' ') "
  started_nodes=" "
  while read -r kind fields; do
    node=""; unit=1; cpu=0; hwcode=18; cputype=5; erases=0; s19=""
    for field in $fields; do
      case "$field" in
        node=*) node=${field#node=} ;; unit=*) unit=${field#unit=} ;; cpu=*) cpu=${field#cpu=} ;;
        hwcode=*) hwcode=${field#hwcode=} ;; cputype=*) cputype=${field#cputype=} ;;
        erases-itself=*) erases=${field#erases-itself=} ;; s19=*) s19=${field#s19=} ;;
      esac
    done
    if [ "$kind" = display ]; then
      mkdir -p "$root/display_$node"
      start "display_$node" "${run[@]}" "$sims/terminal-sim" --node "$node" --files "$root/display_$node" --app-dir "$root/old_app"
      continue
    fi
    name=node${node}_cpu$cpu
    [ -z "$s19" ] || programmed+=("$root/unpacked/$s19|$root/$name.flash.s19")
    case "$started_nodes" in *" $node "*) continue ;; esac
    started_nodes+="$node "
    # The controller answers the login whose reset enters the boot loader at its node.
    mode=(--debug-front --dump-flash "$root/node${node}_cpu0.flash.s19")
    case "$dual_nodes" in *" $node "*) mode+=(--dual-cpu --dump-flash-cpu1 "$root/node${node}_cpu1.flash.s19") ;; esac
    [ "$erases" = 1 ] && mode+=(--erases-itself)
    start "node$node" "${run[@]}" "$sims/kbt-sim" --node "$node" --unit "$unit" --hwcode "$hwcode" --cpu-type "$cputype" \
      "${mode[@]}" --memory-ini "$ini"
  done < "$root/devices.txt"
else
# Unit A is programmed with ProgramFlash, whose boot loader erases its flash by itself.
start unit_a "${run[@]}" "$sims/kbt-sim" --node 5 --unit 2 --hwcode 18 --debug-front --erases-itself --memory-ini "$ini" \
  --dump-flash "$root/unit_a.flash.s19"
# Unit B is one dual-CPU controller: both CPUs share its reset (kbt-sim --help). In the second
# layout it hangs on line 1.
unit_b_line=0
[ "$layout" = two-lines ] && unit_b_line=1
start unit_b "${run[@]}" "$sims/kbt-sim" --line "$unit_b_line" --node 6 --unit 7 --hwcode 19 --debug-front --dual-cpu --memory-ini "$ini" \
  --dump-flash "$root/unit_b_cpu0.flash.s19" --dump-flash-cpu1 "$root/unit_b_cpu1.flash.s19"
# The display runs an older application, with a file that the new one no longer has.
printf '#!/bin/sh\necho "sample display application 0.9"\n' > "$root/old_app/qx5_app"
printf 'sample display application 0.9\n' > "$root/old_app/version.txt"
printf 'obsolete\n' > "$root/old_app/legacy.cfg"
start display "${run[@]}" "$sims/terminal-sim" --node 2 --files "$root/display" --app-dir "$root/old_app"
programmed=("$a/unit_a.s19|$root/unit_a.flash.s19" "$b/unit_b_cpu0.s19|$root/unit_b_cpu0.flash.s19"
            "$b/unit_b_cpu1.s19|$root/unit_b_cpu1.flash.s19")
fi

screenshot=$root/verdict.png
if [ "$runner" = qx5_app ]; then
  # The station's own terminal: its GPIO device, its display mode, and the local CAN service
  # whose shared block the runtime attaches before it opens its CAN devices.
  head -c 32 /dev/zero > "$root/dev/brio_gpio"
  echo "console=ttymxc0 video=mxcfb0:800x600M-16" > "$root/proc/cmdline"
  start can-service "${run[@]}" "$sims/can-service-sim" --bitrate 250
  if [ "$screen" = 1 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    platform=${QT_QPA_PLATFORM:-}
  else
    [ "$screen" = 0 ] || echo "bench: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); qx5_app runs offscreen" >&2
    platform=offscreen
  fi
  # Qt's runtime directory below the root when the session has none.
  runtime_dir=${XDG_RUNTIME_DIR:-$root/tmp/xdg-runtime}
  mkdir -p -m 0700 "$runtime_dir"
  job_command=(env ${platform:+QT_QPA_PLATFORM=$platform} ${station_can:+QX5_SOCKETCAN=$station_can} XDG_RUNTIME_DIR="$runtime_dir" "${emulator[@]}" "$app" --progress
               --exit-after-verdict --screenshot "$screenshot")
else
  job_command=(env ${station_can:+QX5_SOCKETCAN=$station_can} "${emulator[@]}" "$runner_program" "$archive" ${entry:+"$entry"} --root "$root")
fi

# On the kernel's bus, line 0 is captured beside the job twice: by candump -L and by the
# station's own can-dump. Both are listening once a probe frame (the one frame with identifier
# 1FFFFFFE, which no job sends) shows in both; the probes are left out of the comparison.
if [ "$socketcan" = 1 ]; then
  probe_id=1FFFFFFE
  env QX5_SOCKETCAN="$capture_if" "${run[@]}" "$tools/can-dump" 250 > "$root/can-dump.rec" 2> "$root/can-dump.err" &
  capture_pids+=($!)
  # candump with a receive buffer of 8 MiB (the kernel's default holds a few hundred frames):
  # in a software-emulated machine it may write its file more slowly than a burst comes.
  candump -r 8388608 -L "$capture_if" > "$root/candump.log" 2> "$root/candump.err" &
  capture_pids+=($!)
  # Both listen (or, at the end, have taken every frame before it) once the probe shows in both.
  probe_both() {
    local tries=0
    until grep -qi "$probe_id.*$1" "$root/candump.log" && grep -qi "$probe_id.*$1" "$root/can-dump.rec"; do
      [ $tries -lt 300 ] || { echo "bench: candump or can-dump does not capture $capture_if" >&2; return 1; }
      cansend "$capture_if" "$probe_id#$1" 2> /dev/null || true
      tries=$((tries + 1))
      sleep 0.1
    done
  }
  probe_both A1
fi

echo "== $runner $archive"
started=$(now_ns)
# The job in the background, so that Ctrl-C reaches the trap at once; its output goes through a
# pipe to the terminal and to a file, complete once the job has closed it. A job that hangs
# (waiting for an operator nobody is) is ended.
mkfifo "$root/job.pipe"
tee "$root/job.out" < "$root/job.pipe" &
follow_pid=$!
(cd "$work" && exec timeout 900 "${job_command[@]}") > "$root/job.pipe" 2>&1 &
job_pid=$!
job=0
wait "$job_pid" || job=$?
job_pid=""
ended=$(now_ns)
wait "$follow_pid" || true
follow_pid=""
if [ "$socketcan" = 1 ]; then probe_both B2 || true; stop_captures; fi
stop_all

echo "== verification"
verified=1
if [ -n "$failed_sims" ]; then
  echo "simulators that did not stop cleanly:$failed_sims"
  verified=0
fi
compare() {  # S19 file programmed, flash dump of the simulator
  # The file as it is: the dump has its start address; erased bytes that were never written (the
  # all-0xFF lines programming does not send) are left out on both sides (kbt-sim --help).
  if srec_cmp "$1" -unfill 0xFF 1 "$2" -unfill 0xFF 1 > "$root/cmp.out" 2>&1; then
    echo "flash $(basename "$1"): identical to the simulated flash"
  else
    echo "flash $(basename "$1"): DIFFERS: $(head -3 "$root/cmp.out")"
    verified=0
  fi
}
for pair in "${programmed[@]}"; do compare "${pair%%|*}" "${pair#*|}"; done
# Uxx entries "PO...n: value" as "n value" lines, sorted.
uxx_values() { grep -o 'P[A-Z0-9][. ]*[0-9]*: *-\{0,1\}[0-9]*' "$1" | sed 's/^P[A-Z0-9][. ]*\([0-9]*\): */\1 /' | sort; }
readback_uxx() {  # file loaded, file read back
  if [ -f "$2" ] && diff <(uxx_values "$1") <(uxx_values "$2") > /dev/null; then
    echo "parameters $(basename "$1"): read back equal ($(uxx_values "$2" | wc -l) values)"
  else
    echo "parameters $(basename "$1"): read back DIFFERENT or missing"; verified=0
  fi
}
# "NAME=value" lines without comments and blanks, numbers in one form (1.25 = 1.25000000e+00), sorted.
txt_values() {
  grep -v '^[[:space:]]*;' "$1" | sed 's/[[:space:]]//g' | grep '=' |
    awk -F= '{ v = $2; if (v ~ /^-?[0-9.]+([eE][-+]?[0-9]+)?$/) v = sprintf("%.9g", v + 0); print $1 "=" v }' | sort
}
readback_txt() {
  if [ -f "$2" ] && diff <(txt_values "$1") <(txt_values "$2") > /dev/null; then
    echo "parameters $(basename "$1"): read back equal ($(txt_values "$2" | wc -l) variables)"
  else
    echo "parameters $(basename "$1"): read back DIFFERENT or missing"; verified=0
  fi
}
if [ -z "$given_archive" ]; then
readback_uxx "$a/unit_a.U02" "$work/unit_a_readback.U02"
readback_txt "$a/unit_a.txt" "$work/unit_a_readback.txt"
readback_uxx "$b/unit_b.U07" "$work/unit_b_readback.U07"
readback_txt "$b/unit_b.txt" "$work/unit_b_readback.txt"
readback_txt "$root/unpacked/devices/vela/vela.txt" "$work/vela_readback.txt"
# The terminal's application directory holds exactly the image's files.
mkdir -p "$root/image"
(cd "$root/image" && unzip -q "$root/unpacked/devices/vela/vela_image.zip")
if diff <(cd "$root/image" && find . -type f | sort | xargs md5sum) \
        <(cd "$root/display/usr/apps/8k2" && find . -type f | sort | xargs md5sum) > "$root/md5.diff"; then
  echo "display: $(find "$root/image" -type f | wc -l) application files equal to the update image by MD5"
else
  echo "display: application files DIFFER from the update image:"; cat "$root/md5.diff"; verified=0
fi
fi
# The station's production record of the run: shown as eol-report shows it, then checked against
# independent tools: the archive's and every file's SHA-256 against sha256sum of the members, the
# flash bytes against the S19 files' data bytes, the parameter counts against the files.
db=$usb/marlin_runs.db
s19_data_bytes() {  # data bytes of the S1/S2 lines that are sent (all-0xFF lines are not)
  tr -d '\r' < "$1" | awk 'function digit(c) { return index("0123456789ABCDEF", toupper(c)) - 1 }
    function hex(h) { return 16 * digit(substr(h, 1, 1)) + digit(substr(h, 2, 1)) }
    /^S[12]/ { n = hex(substr($0, 3, 2)); a = substr($0, 2, 1) == "1" ? 2 : 3
    d = substr($0, 5 + 2 * a, 2 * (n - a - 1)); if (d !~ /^(FF)+$/) sum += n - a - 1 } END { print sum + 0 }'
}
member_of() { find "$root/unpacked" -type f -name "$1" | head -1; }
if [ ! -s "$db" ]; then
  echo "record: no record at $db"; verified=0
else
  run_id=$(sqlite3 "$db" "SELECT max(run_id) FROM runs")
  echo "== record of run $run_id ($db)"
  "${run[@]}" "$tools/eol-report" show "$run_id" "$db" || verified=0
  echo "== record verification"
  record_ok=1
  check() {  # what, recorded, expected
    if [ "$2" = "$3" ]; then echo "record $1: $2"; else echo "record $1: $2 DIFFERS from $3"; record_ok=0; fi
  }
  [ "$(sqlite3 "$db" "SELECT state || ' ' || verdict_code FROM runs WHERE run_id = $run_id")" = "ended 0" ] ||
    { echo "record: the run is not recorded as a success"; record_ok=0; }
  check "archive $(basename "$archive") SHA-256" "$(sqlite3 "$db" "SELECT archive_sha256 FROM runs WHERE run_id = $run_id")" \
    "$(sha256sum < "$archive" | cut -c1-64)"
  while IFS='|' read -r kind name sha bytes entries; do
    member=$(member_of "$name")
    [ -n "$member" ] || { echo "record $kind $name: no such member"; record_ok=0; continue; }
    check "$kind $name SHA-256" "$sha" "$(sha256sum < "$member" | cut -c1-64)"
    case "$kind:$name" in
      flash:*) check "flash $name data bytes" "$bytes" "$(s19_data_bytes "$member")" ;;
      param_load:*.U[0-9][0-9]) check "parameters $name entries" "$entries" "$(uxx_values "$member" | wc -l)" ;;
      param_load:*) check "parameters $name entries" "$entries" "$(txt_values "$member" | wc -l)" ;;
    esac
  done < <(sqlite3 "$db" "SELECT kind, file_name, file_sha256, data_bytes, entries FROM steps WHERE run_id = $run_id AND
                          kind IN ('flash', 'param_load', 'calibration_upload', 'display_update') ORDER BY seq")
  [ "$record_ok" = 1 ] && echo "record: verified against the archive's members" || verified=0
fi
if [ "$socketcan" = 1 ]; then
  # candump's capture, converted to the record file, against the station's can-dump recording.
  # The capture's board is line 0 whatever its name.
  sed "s/) $capture_if /) can0 /" "$root/candump.log" > "$root/candump.line0.log"
  "${run[@]}" "$tools/can-convert" "$root/candump.line0.log" "$root/candump.rec" 2> "$root/can-convert.err" || verified=0
  grep -vi "$probe_id" "$root/candump.rec" > "$root/candump.job.rec" || true
  grep -vi "$probe_id" "$root/can-dump.rec" > "$root/can-dump.job.rec" || true
  frames=$(wc -l < "$root/can-dump.job.rec")
  if [ "$frames" -gt 0 ] && cmp -s "$root/candump.job.rec" "$root/can-dump.job.rec"; then
    echo "capture: candump -L $capture_if equals the station's can-dump frame for frame ($frames frames)"
  else
    echo "capture: candump -L $capture_if and the station's can-dump differ ($frames frames recorded):"
    diff "$root/candump.job.rec" "$root/can-dump.job.rec" | head -20 || true
    verified=0
  fi
  if [ "$boards" -gt 0 ]; then
    echo "bit rate: $(ip -details link show can0 | grep -o 'bitrate [0-9]*' | head -1) on can0 (set by the station)"
    # A frame a board lost is a frame a real bus would have delivered: the run did not see the
    # bus it claims to have passed on.
    overruns=$(( $(board_overruns) - overruns_before ))
    if [ "$overruns" = 0 ]; then
      echo "boards: no receive overrun on can0..can$((2 * boards - 1)) (each paced by tbf at $line_kbit kbit/s)"
    else
      echo "boards: $overruns receive overruns on can0..can$((2 * boards - 1)): frames were lost"
      verified=0
    fi
  fi
fi
line_busy_us() { sed -n "s/^line $1: .* busy_us \\([0-9]*\\) .*/\\1/p" "$root/canbus-sim.out"; }
busy0_us=$(line_busy_us 0)
busy1_us=$(line_busy_us 1)
busy_us=$(( ${busy0_us:-0} + ${busy1_us:-0} ))
awk -v job_ns=$((ended - started)) -v busy_us="${busy_us:-0}" -v timed="${#bus[@]}" 'BEGIN {
  printf "time: job %.2f s", job_ns / 1e9
  if (timed > 0) printf ", bus busy %.2f s (%.0f%% of the job)", busy_us / 1e6, 100 * busy_us * 1000 / job_ns
  printf "\n" }'
echo "bus: $(grep -m1 '^line 0:' "$root/canbus-sim.out" || true)"
# Line 1, when anything went over it.
[ "$(sed -n 's/^line 1: frames \([0-9]*\) .*/\1/p' "$root/canbus-sim.out")" = 0 ] ||
  echo "bus: $(grep -m1 '^line 1:' "$root/canbus-sim.out" || true)"
# The controllers' own work (erasing, programming, answering: kbt-sim --timing), which the bus
# waits for and no station can shorten.
# Each controller's line: unit B's is line 1 in the two-line layout, every other one line 0.
work0_us=0
work1_us=0
for out in "$root"/unit_*.out "$root"/node*.out; do
  [ -f "$out" ] || continue
  name=$(basename "$out" .out)
  sed -n "s/^boot loader busy_us \\([0-9]*\\) frames lost \\([0-9]*\\)/controller $name: busy \\1 us, frames lost \\2/p" "$out"
  work_us=$(sed -n 's/^boot loader busy_us \([0-9]*\) .*/\1/p' "$out")
  if [ "$name" = unit_b ] && [ "${unit_b_line:-0}" = 1 ]; then work1_us=$((work1_us + ${work_us:-0}))
  else work0_us=$((work0_us + ${work_us:-0})); fi
done
# Where the job's time went: the record's timeline of the run (bus busy, prescribed waits and the
# rest of every step; both lines side by side in a two-line run, also drawn as an SVG picture),
# and the job around the run (the process's start and end).
if [ -s "$db" ] && [ -n "${run_id:-}" ]; then
  echo "== timeline of the job"
  "${run[@]}" "$tools/eol-report" timeline "$run_id" "$db" --svg "$root/timeline.svg" || true
  epoch_ms() { sqlite3 "$db" "SELECT CAST(round((julianday($1) - 2440587.5) * 86400000) AS INTEGER) FROM runs WHERE run_id = $run_id"; }
  run_started_ms=$(epoch_ms started_utc)
  run_ended_ms=$(epoch_ms ended_utc)
  # Each line's prescribed waits (a record without the line column has every step on line 0).
  line_of_step=0
  [ -n "$(sqlite3 "$db" "SELECT 1 FROM pragma_table_info('steps') WHERE name = 'line'")" ] && line_of_step="coalesce(line, 0)"
  line_waits() { sqlite3 "$db" "SELECT coalesce(sum(waits_s), 0) FROM steps WHERE run_id = $run_id AND $line_of_step = $1"; }
  awk -v started_ns="$started" -v ended_ns="$ended" -v run_started_ms="${run_started_ms:-0}" -v run_ended_ms="${run_ended_ms:-0}" \
      -v busy0_us="${busy0_us:-0}" -v busy1_us="${busy1_us:-0}" -v waits0_s="$(line_waits 0)" -v waits1_s="$(line_waits 1)" \
      -v work0_us="$work0_us" -v work1_us="$work1_us" -v timed="${#bus[@]}" 'BEGIN {
    job = (ended_ns - started_ns) / 1e9
    before = run_started_ms / 1e3 - started_ns / 1e9; after = ended_ns / 1e9 - run_ended_ms / 1e3
    printf "job %.3f s = before the run %.3f s (process start, screens, archive opened and checked, the next period of the project task) + the run %.3f s + after it %.3f s (verdict shown, exit)\n",
      job, before, job - before - after, after
    need0 = busy0_us / 1e6 + waits0_s; need1 = busy1_us / 1e6 + waits1_s
    line = need1 > need0 ? 1 : 0; busy = line ? busy1_us / 1e6 : busy0_us / 1e6; waits = line ? waits1_s : waits0_s
    if (timed > 0 && busy1_us > 0) printf "line 0 needs bus busy %.3f s + prescribed waits %.3f s, line 1 %.3f s + %.3f s\n", busy0_us / 1e6, waits0_s, busy1_us / 1e6, waits1_s
    if (timed > 0) printf "job / (line %d: bus busy %.3f s + prescribed waits %.3f s) = %.2f\n", line, busy, waits, job / (busy + waits)
    # What a line needs with its controllers'"'"' own work (erasing, programming, answering), which
    # the station waits for as it waits for the bus: the bound a job on real controllers meets.
    full0 = need0 + work0_us / 1e6; full1 = need1 + work1_us / 1e6
    wline = full1 > full0 ? 1 : 0; full = wline ? full1 : full0
    if (timed > 0 && (work0_us > 0 || work1_us > 0))
      printf "job / (line %d: bus busy + prescribed waits + controllers'"'"' work %.3f s) = %.2f\n", wline, full, job / full }'
fi
if [ "$runner" = qx5_app ]; then
  # The exit status alone would also be 0 after a stop by a signal: the verdict must have been shown.
  if [ "$job" = 0 ] && grep -q '^verdict: 3lf script executed successfully$' "$root/job.out"; then
    echo "station: qx5_app showed \"3lf script executed successfully\""
  else
    echo "station: qx5_app did not show a success (exit status $job)"; verified=0
  fi
  [ -s "$screenshot" ] || { echo "station: no screenshot of the verdict"; verified=0; }
fi
# The station's log, the job's output and the verdict screen outlive the temporary root.
kept=$(cd "$build" && pwd)/bench-last-run
rm -rf "$kept" && mkdir -p "$kept"
cp "$root/job.out" "$kept/$runner.out"
[ -f "$usb/marlin.log" ] && cp "$usb/marlin.log" "$kept/"
[ -f "$db" ] && cp "$db" "$kept/"
[ -f "$root/timeline.svg" ] && cp "$root/timeline.svg" "$kept/"
echo "log: $kept/marlin.log (the job's output: $kept/$runner.out; the record: $kept/marlin_runs.db)"
if [ -s "$screenshot" ]; then
  cp "$screenshot" "$kept/"
  echo "screenshot: $kept/verdict.png"
fi
if [ "$job" = 0 ] && [ "$verified" = 1 ]; then
  echo "VERDICT: success, verified"
  exit 0
fi
echo "VERDICT: FAILED ($runner exit status $job; the bench's root $root is kept)"
QX5_BENCH_KEEP=1
exit 1
