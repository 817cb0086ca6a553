#!/usr/bin/env bash
# Runs a command inside a virtual machine on Debian's own kernel, for the tests that need the
# kernel's CAN stack (SocketCAN): vcan0 and vcan1 are up, /tmp is a fresh tmpfs, the host's root
# is seen read-only, and the checkout (with its build/) is writable at the same path as here.
#   scripts/vm.sh [--arm] [--controllers N] [--timeout S] [--] COMMAND...
#     --arm            the terminal's processor: qemu-system-arm -M virt, Debian's armhf kernel; COMMAND
#                      runs under the machine's armhf busybox shell (sh, timeout, sleep, uname, ...),
#                      with armhf stand-ins for the host's bash, python3 (python-can), tc, srec_cat,
#                      srec_cmp, zip, sqlite3, cansend and candump
#     --controllers N  N emulated SJA1000 boards (kvaser_pci) on each of the two CAN lines, one QEMU
#                      CAN bus per line: line 0 has can0..canN-1, line 1 has canN..can2N-1; the
#                      machine then has one processor and, under software emulation, a clock
#                      that counts its instructions (see the boards below)
#     --timeout S      bound of the whole run in seconds (default 900): qemu is killed at the bound
# The exit status is COMMAND's; 124 when the run hit the bound, 125 when the machine could not
# boot or ended without COMMAND's status. COMMAND's stdout and stderr are this script's; the
# kernel's console goes to build/vm/<arch>-console.log (and the run's own directory on failure).
# The kernel, busybox and the stand-ins' packages are fetched with apt-get download and unpacked
# under build/vm/, never installed; the initramfs is built there too, once.
set -euo pipefail

arch=amd64
controllers=0
bound=900
while [ $# -gt 0 ]; do
  case "$1" in
    --arm) arch=armhf; shift ;;
    --controllers) controllers=${2:-}; shift 2 || true ;;
    --controllers=*) controllers=${1#*=}; shift ;;
    --timeout) bound=${2:-}; shift 2 || true ;;
    --timeout=*) bound=${1#*=}; shift ;;
    --) shift; break ;;
    -*) echo "vm.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
usage="usage: scripts/vm.sh [--arm] [--controllers N] [--timeout S] [--] COMMAND..."
if [ $# -eq 0 ]; then echo "$usage" >&2; exit 2; fi
case "$controllers" in ''|*[!0-9]*) echo "vm.sh: --controllers needs a number of boards per line" >&2; exit 2 ;; esac
case "$bound" in ''|*[!0-9]*|0) echo "vm.sh: --timeout needs a number of seconds" >&2; exit 2 ;; esac
if [ "$controllers" -gt 8 ]; then echo "vm.sh: at most 8 boards per line" >&2; exit 2; fi

checkout=$(cd "$(dirname "$0")/.." && pwd -P)
cache=$checkout/build/vm
mkdir -p "$cache/$arch"
work=$cache/$arch

fail() { echo "vm.sh: $*" >&2; exit 125; }

case "$arch" in
  amd64) kernel_meta=linux-image-amd64; busybox_pkg=busybox-static; qemu=qemu-system-x86_64
         modules=(virtio_pci 9pnet_virtio 9p virtio_console can_raw vcan sch_tbf) ;;
  armhf) kernel_meta=linux-image-armmp:armhf; busybox_pkg=busybox-static:armhf; qemu=qemu-system-arm
         # The host's programs the tests call, for the ARM machine's processor (the libraries they
         # need are the host's own armhf ones).
         tool_pkgs=(sqlite3:armhf can-utils:armhf bash:armhf); tools=(usr/bin/sqlite3 usr/bin/cansend usr/bin/candump bin/bash)
         # Those that need files or libraries the host's armhf multiarch lacks run from their own
         # unpacked tree (build/vm/armhf/userland) through a small wrapper of the same name:
         # python3 with python-can (pure Python; wrapt's and msgpack's armhf builds), iproute2's tc
         # (busybox's has no tbf), srecord's srec_cat and srec_cmp, and zip.
         userland_pkgs=(python3.11-minimal:armhf libpython3.11-minimal:armhf libpython3.11-stdlib:armhf
                        python3-can python3-wrapt:armhf python3-msgpack:armhf python3-packaging
                        python3-typing-extensions python3-pkg-resources python3-serial
                        iproute2:armhf libmnl0:armhf libbpf1:armhf libxtables12:armhf
                        srecord:armhf libsrecord0:armhf zip:armhf libbz2-1.0:armhf)
         wrapped=(python3=usr/bin/python3.11 python3.11=usr/bin/python3.11 tc=sbin/tc
                  srec_cat=usr/bin/srec_cat srec_cmp=usr/bin/srec_cmp srec_info=usr/bin/srec_info zip=usr/bin/zip)
         modules=(virtio_mmio 9pnet_virtio 9p virtio_console can_raw vcan sch_tbf) ;;
esac
controller_modules=(kvaser_pci)
command -v "$qemu" >/dev/null || fail "$qemu is missing (scripts/setup.sh installs qemu-system-x86 and qemu-system-arm)"
for tool in depmod modprobe cpio gzip apt-get dpkg-deb flock timeout; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs kmod and cpio)"
done

# The machine's first program: loads the modules in dependency order, mounts the host's root and
# the writable exports, brings the CAN interfaces up, runs COMMAND in a chroot of the host's root
# and leaves its exit status on the run's export.
init_script='#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
say() { echo "vm-init: $*"; }
die() { say "$*"; sync; poweroff -f; sleep 60; }
load() {
  while read -r m; do
    insmod "/lib/modules/$m" || die "cannot load $m"
  done < "$1"
}
load /etc/modules.base
cmdline=$(cat /proc/cmdline)
controllers=0
for word in $cmdline; do case "$word" in vm.controllers=*) controllers=${word#*=} ;; esac; done
[ "$controllers" -gt 0 ] && load /etc/modules.controllers
case " $cmdline " in *" vm.probe=1 "*) say "probe ok"; poweroff -f; sleep 60 ;; esac
opts=trans=virtio,version=9p2000.L,msize=524288
mkdir -p /mnt/root /vmrun
mount -t 9p -o "$opts,cache=mmap" vmrun /vmrun || die "cannot mount the run directory"
mount -t 9p -o "$opts,cache=loose,ro" hostroot /mnt/root || die "cannot mount the host root"
r=/mnt/root
mount -t proc proc $r/proc && mount -t sysfs sys $r/sys && mount -t devtmpfs dev $r/dev || die "cannot mount /proc, /sys, /dev"
mkdir -p $r/dev/pts $r/dev/shm
# What udev would make: the descriptors of a process as files (for process substitution).
ln -sf /proc/self/fd $r/dev/fd
mount -t devpts devpts $r/dev/pts
mount -t tmpfs shm $r/dev/shm
mount -t tmpfs tmp $r/tmp || die "cannot mount /tmp"
chmod 1777 $r/tmp
mount -t tmpfs run $r/run
# Writable exports are mounted without a cache (the host writes there too); read-only ones
# (the tree of the stand-ins) with the kernel cache, as the host root.
while read -r tag path mode; do
  case "$mode" in ro) o=cache=loose,ro ;; *) o=cache=mmap ;; esac
  mkdir -p "$r$path" && mount -t 9p -o "$opts,$o" "$tag" "$r$path" || die "cannot mount $path"
done < /vmrun/exports
mkdir -p $r/tmp/.vm/bin
cp /vmrun/command.sh $r/tmp/.vm/command.sh
shell=/bin/sh
if [ -f /etc/busybox-shell ]; then
  cp /bin/busybox $r/tmp/.vm/bin/busybox
  for a in $(busybox --list); do [ "$a" = busybox ] || ln -s busybox "$r/tmp/.vm/bin/$a"; done
  # Over a busybox applet of the same name (tc), without writing through its link into busybox.
  for t in /tools/*; do rm -f "$r/tmp/.vm/bin/${t##*/}"; cp "$t" $r/tmp/.vm/bin/; done
  # The host'"'"'s programs are of the other processor: where the machine has one of the same name,
  # it stands in at the host'"'"'s own path too (/usr/bin/env, /bin/sh of system() and popen()).
  for a in $(ls $r/tmp/.vm/bin); do
    for d in /usr/bin /usr/sbin; do
      [ -f "$r$d/$a" ] && mount --bind "$r/tmp/.vm/bin/$a" "$r$d/$a"
    done
  done
  shell=/tmp/.vm/bin/sh
fi
ip link set lo up
# The ARM machine emulates its processor, and its programs read a burst on vcan more slowly than
# the kernel delivers it: sockets get receive buffers of 8 MiB there (the default holds a few
# hundred frames), so that a capture beside a job loses none.
if [ -f /etc/busybox-shell ]; then
  echo 8388608 > /proc/sys/net/core/rmem_max
  echo 8388608 > /proc/sys/net/core/rmem_default
fi
for n in 0 1; do
  ip link add "vcan$n" type vcan && ip link set "vcan$n" up || die "cannot bring vcan$n up"
done
# The boards sit in PCI slots 0x10+i (line 0) and 0x18+i (line 1): named by slot, line 0 has
# can0..canN-1 and line 1 canN..can2N-1 whatever order the driver found them in.
if [ "$controllers" -gt 0 ]; then
  for dev in /sys/class/net/can*; do
    [ -e "$dev" ] || die "no CAN controller came up (kvaser_pci)"
    slot=$(basename "$(readlink "$dev/device")"); slot=${slot#*:*:}; slot=$((0x${slot%.*} - 0x10))
    ip link set "${dev##*/}" name "board$(( (slot / 8) * controllers + slot % 8 ))" || die "cannot name ${dev##*/}"
  done
  for dev in /sys/class/net/board*; do n=${dev##*/board}; ip link set "board$n" name "can$n" || die "cannot name can$n"; done
  [ -e /sys/class/net/can$((2 * controllers - 1)) ] || die "fewer CAN controllers than the $((2 * controllers)) asked for"
fi
out=/dev/null; err=/dev/null
for p in /sys/class/virtio-ports/*; do
  case "$(cat "$p/name" 2>/dev/null)" in
    stdout) out=/dev/${p##*/} ;;
    stderr) err=/dev/${p##*/} ;;
  esac
done
say "running the command"
chroot $r $shell /tmp/.vm/command.sh < /dev/null > "$out" 2> "$err"
status=$?
say "the command ended with status $status"
echo "$status" > /vmrun/status.tmp && mv /vmrun/status.tmp /vmrun/status
sync
poweroff -f
sleep 60
'

quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

# The stand-ins' tree: whole when every wrapped program is there and it holds the packages asked for.
userland=$work/userland
userland_whole() {
  [ -n "${userland_pkgs[*]:-}" ] || return 0
  [ "$(cat "$userland.stamp" 2>/dev/null)" = "${userland_pkgs[*]}" ] || return 1
  local entry
  for entry in "${wrapped[@]}"; do [ -x "$userland/${entry#*=}" ] || return 1; done
}
unpack_userland() {
  rm -rf "$userland" "$work/userland-debs" "$userland.stamp"
  mkdir -p "$userland" "$work/userland-debs"
  (cd "$work/userland-debs" && chmod 755 . && apt-get download -q "${userland_pkgs[@]}" >/dev/null 2>"$work/apt.log") ||
    fail "apt-get download ${userland_pkgs[*]} failed: $(grep -v '^W:' "$work/apt.log" | tail -3)"
  local deb entry
  for deb in "$work"/userland-debs/*.deb; do dpkg-deb -x "$deb" "$userland" || fail "cannot unpack $deb"; done
  for entry in "${wrapped[@]}"; do [ -x "$userland/${entry#*=}" ] || fail "no ${entry#*=} in the packages unpacked in $userland"; done
  # Debian compiles a package's Python modules when it installs it: done here once, with the
  # host's python3 when it is of the same version (the byte code is the same on both processors),
  # so that no run in the machine compiles the standard library again.
  local py
  py=$(ls "$userland"/usr/bin/python3.* 2>/dev/null | head -1)
  if [ -n "$py" ] && [ "$(python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "${py##*/}" ]; then
    python3 -m compileall -q -j 2 "$userland/usr/lib/${py##*/}" "$userland/usr/lib/python3/dist-packages" >/dev/null 2>&1 ||
      echo "vm.sh: python3 could not compile every module under $userland (the machine compiles them when they are first imported)" >&2
  fi
  echo "${userland_pkgs[*]}" > "$userland.stamp"
}
# A stand-in that runs its program in the tree, with the libraries unpacked there and, for
# python3, the tree's standard library and packages.
write_wrapper() {
  local name=$1 path=$2
  printf '#!/tmp/.vm/bin/sh\n# %s: %s from %s (scripts/vm.sh)\n' "$name" "$path" "$userland"
  printf 'export LD_LIBRARY_PATH=%s${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}\n' \
    "$(quote "$userland/lib/arm-linux-gnueabihf:$userland/usr/lib/arm-linux-gnueabihf")"
  case "$name" in python3*) printf 'export PYTHONHOME=%s\n' "$(quote "$userland/usr")" ;; esac
  printf 'exec %s "$@"\n' "$(quote "$userland/$path")"
}

# Fetches and unpacks the packages and builds the initramfs, once per script version; the lock
# keeps parallel runs (ctest -j) from building the same cache at once.
prepare() {
  local stamp want kernel_pkg
  want=$(printf '%s\n' "$init_script" "${modules[*]}" "${controller_modules[*]}" "${tools[*]:-}" \
         "$work" "${userland_pkgs[*]:-}" "${wrapped[*]:-}" | md5sum | cut -d' ' -f1)
  stamp=$work/initramfs.stamp
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$work/initramfs.gz" ] && [ -f "$work/vmlinuz" ] &&
     userland_whole; then
    return 0
  fi
  echo "vm.sh: preparing the $arch machine under $work" >&2
  if [ ! -f "$work/vmlinuz" ]; then
    kernel_pkg=$(apt-cache depends "$kernel_meta" 2>/dev/null | awk '/Depends: linux-image-/{print $2; exit}')
    [ -n "$kernel_pkg" ] || fail "no kernel package behind $kernel_meta (apt-cache depends $kernel_meta finds none; is the package list current and armhf known to dpkg?)"
    rm -rf "$work/debs" "$work/root"
    mkdir -p "$work/debs" "$work/root"
    (cd "$work/debs" && chmod 755 . && apt-get download -q "$kernel_pkg" "$busybox_pkg" >/dev/null 2>"$work/apt.log") ||
      fail "apt-get download $kernel_pkg $busybox_pkg failed: $(grep -v '^W:' "$work/apt.log" | tail -3)"
    for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$work/root" || fail "cannot unpack $deb"; done
    local image
    image=$(ls "$work"/root/boot/vmlinuz-* 2>/dev/null | head -1)
    [ -n "$image" ] || fail "the package $kernel_pkg holds no kernel image"
    cp "$image" "$work/vmlinuz.tmp" && mv "$work/vmlinuz.tmp" "$work/vmlinuz"
  fi
  local missing_tool=0 t
  for t in ${tools[@]+"${tools[@]}"}; do [ -x "$work/root/$t" ] || missing_tool=1; done
  if [ "$missing_tool" = 1 ]; then
    mkdir -p "$work/tools"
    (cd "$work/tools" && chmod 755 . && apt-get download -q "${tool_pkgs[@]}" >/dev/null 2>"$work/apt.log") ||
      fail "apt-get download ${tool_pkgs[*]} failed: $(grep -v '^W:' "$work/apt.log" | tail -3)"
    for deb in "$work"/tools/*.deb; do dpkg-deb -x "$deb" "$work/root" || fail "cannot unpack $deb"; done
  fi
  userland_whole || unpack_userland
  [ -x "$work/root/bin/busybox" ] || fail "the busybox package was not unpacked in $work/root"
  local version
  version=$(basename "$(ls -d "$work"/root/lib/modules/* | head -1)")
  depmod -b "$work/root" "$version" || fail "depmod failed on $work/root"
  local ird=$work/initramfs
  rm -rf "$ird"
  mkdir -p "$ird"/{bin,dev,proc,sys,etc,mnt,lib/modules,tools}
  local tool
  for tool in ${tools[@]+"${tools[@]}"}; do cp "$work/root/$tool" "$ird/tools/" || fail "no $tool in $work/root"; done
  local entry
  for entry in ${wrapped[@]+"${wrapped[@]}"}; do write_wrapper "${entry%%=*}" "${entry#*=}" > "$ird/tools/${entry%%=*}"; done
  for tool in "$ird"/tools/*; do if [ -e "$tool" ]; then chmod 755 "$tool"; fi; done
  cp "$work/root/bin/busybox" "$ird/bin/busybox"
  printf '%s' "$init_script" > "$ird/init"
  chmod 755 "$ird/init"
  [ "$arch" = armhf ] && : > "$ird/etc/busybox-shell"
  # modprobe lists each module after the ones it needs: the order the machine loads them in.
  local list m line path
  for list in base controllers; do
    local -a names
    if [ $list = base ]; then names=("${modules[@]}"); else names=("${controller_modules[@]}"); fi
    : > "$ird/etc/modules.$list"
    for m in "${names[@]}"; do
      modprobe -d "$work/root" -S "$version" --show-depends "$m" > "$work/deps" 2>&1 || fail "the kernel has no module $m: $(cat "$work/deps")"
      while read -r line path _; do
        [ "$line" = insmod ] || continue
        local base=${path##*/}
        grep -qx "$base" "$ird/etc/modules.base" "$ird/etc/modules.$list" 2>/dev/null && continue
        cp "$path" "$ird/lib/modules/$base"
        echo "$base" >> "$ird/etc/modules.$list"
      done < "$work/deps"
    done
  done
  (cd "$ird" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.gz.tmp" || fail "cannot build the initramfs"
  mv "$work/initramfs.gz.tmp" "$work/initramfs.gz"
  echo "$want" > "$stamp"
}

# Common machine options; the caller adds the exports and the serial ports.
machine_args() {
  local console cpus=2
  # One processor with CAN boards: see the boards below.
  [ "$controllers" = 0 ] || cpus=1
  case "$arch" in
    amd64) console=ttyS0
           qemu_args=(-M pc -m 2048 -smp "$cpus" -nodefaults -no-user-config -display none -no-reboot)
           virtio9p=virtio-9p-pci; vserial=virtio-serial-pci ;;
    armhf) console=ttyAMA0
           qemu_args=(-M virt,highmem=off -cpu cortex-a15 -m 2048 -smp "$cpus" -nodefaults -no-user-config -display none -no-reboot)
           virtio9p=virtio-9p-device; vserial=virtio-serial-device ;;
  esac
  kernel_cmdline="console=$console panic=-1 loglevel=7${QX5_VM_KERNEL_ARGS:+ $QX5_VM_KERNEL_ARGS}"
  qemu_args+=(-kernel "$work/vmlinuz" -initrd "$work/initramfs.gz")
}

# KVM only where a machine really boots with it (probed once, the answer cached).
accel_args() {
  accel=(-accel tcg)
  [ "$arch" = amd64 ] || return 0
  local answer=$cache/amd64/kvm
  if [ ! -f "$answer" ]; then
    local verdict=no
    if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
      local log=$work/kvm-probe.log
      rm -f "$log"
      timeout -k 5 30 "$qemu" "${qemu_args[@]}" -enable-kvm -cpu host -serial "file:$log" \
        -append "$kernel_cmdline vm.probe=1" >/dev/null 2>&1 || true
      grep -q "vm-init: probe ok" "$log" 2>/dev/null && verdict=yes
    fi
    echo "$verdict" > "$answer"
  fi
  if [ "$(cat "$answer")" = yes ]; then accel=(-enable-kvm -cpu host); fi
}

exec 9>"$work/lock"
flock 9
prepare
machine_args
accel_args
flock -u 9
exec 9>&-

# The run's own directory: the command, its environment and working directory, the writable
# exports, and the exit status the machine writes back.
mkdir -p "$cache/runs"
# The directories of failed runs stay a day for their console logs.
find "$cache/runs" -mindepth 1 -maxdepth 1 -mmin +1440 -exec rm -rf {} + 2>/dev/null || true
run=$(mktemp -d "$cache/runs/$arch.XXXXXX")
cleanup() {
  [ -n "${qemu_pid:-}" ] && kill "$qemu_pid" 2>/dev/null || true
  [ -n "${keep_run:-}" ] || rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

{
  echo "# generated by scripts/vm.sh"
  while IFS= read -r name; do
    case "$name" in
      PATH|HOME|LANG|LC_ALL|QX5_*|ASAN_OPTIONS|UBSAN_OPTIONS|LSAN_OPTIONS|QT_QPA_PLATFORM|GTEST_*|CTEST_*)
        printf 'export %s=%s\n' "$name" "$(quote "${!name}")" ;;
    esac
  done < <(compgen -e)
  # The build's ARM programs run directly on the ARM machine, never through an emulator.
  [ "$arch" = armhf ] && printf '%s\n' 'export PATH="/tmp/.vm/bin:$PATH"' 'export QX5_CROSS_EMULATOR='
  printf 'cd -- %s || { echo "vm.sh: no directory %s in the virtual machine" >&2; exit 125; }\n' "$(quote "$PWD")" "$PWD"
  printf 'exec'
  for a in "$@"; do printf ' %s' "$(quote "$a")"; done
  printf '\n'
} > "$run/command.sh"

# Exports: the host's root read-only, the run's directory, and writable the checkout and, where
# it lies elsewhere, its build directory.
exports=()
add_export() {
  local tag=$1 path=$2 extra=${3:-}
  exports+=(-fsdev "local,id=fs_$tag,path=$path,security_model=none,multidevs=remap$extra"
            -device "$virtio9p,fsdev=fs_$tag,mount_tag=$tag")
}
add_export hostroot / ,readonly=on
add_export vmrun "$run"
: > "$run/exports"
add_export rw0 "$checkout"
echo "rw0 $checkout" >> "$run/exports"
build_real=$(cd "$checkout/build" && pwd -P)
case "$build_real/" in
  "$checkout"/*) ;;
  *) add_export rw1 "$build_real"; echo "rw1 $build_real" >> "$run/exports" ;;
esac
# The stand-ins' tree read-only over its place in the checkout: the machine caches its files
# (python3 reads hundreds of them at each start, each a round trip to the host without the cache).
if [ -n "${userland_pkgs[*]:-}" ]; then
  add_export ro0 "$(cd "$userland" && pwd -P)" ,readonly=on
  echo "ro0 $userland ro" >> "$run/exports"
fi

# COMMAND's stdout and stderr reach this script's through two virtio ports and fifos.
mkfifo "$run/stdout" "$run/stderr"
cat "$run/stdout" &
out_pid=$!
cat "$run/stderr" >&2 &
err_pid=$!
serial=(-device "$vserial,id=vser"
        -chardev "file,id=cout,path=$run/stdout" -device "virtserialport,bus=vser.0,chardev=cout,name=stdout"
        -chardev "file,id=cerr,path=$run/stderr" -device "virtserialport,bus=vser.0,chardev=cerr,name=stderr")
can=()
if [ "$controllers" -gt 0 ]; then
  kernel_cmdline+=" vm.controllers=$controllers"
  # QEMU's CAN bus has no bit timing and no flow control: a frame lands in every receiving
  # board's 64-byte FIFO the moment it is sent, and the machine's interrupt handler must take it
  # out before the FIFO fills. With two processors on the host's clock, the host stalling the
  # one that takes the interrupt (a loaded host does, for milliseconds) while the other goes on
  # sending overruns the FIFO, which a real bus never does. So the machine has one processor
  # (machine_args): a board's interrupt is taken before its sender runs again. Under software
  # emulation its clock also counts the instructions it runs (one per nanosecond; while idle it
  # follows the host's clock): time the host does not give the machine does not pass for it, and
  # the deadlines of the station and of the simulated devices (the display's answer to a shell
  # command within 1.5 s) see a 1 GHz machine, not the host's load. The wire time of the boards'
  # frames is the bench's (scripts/bench.sh --socketcan paces each board to its line's rate).
  if [ "${accel[*]}" = "-accel tcg" ]; then accel+=(-icount shift=0,sleep=on); fi
  for line in 0 1; do
    can+=(-object "can-bus,id=line$line")
    for ((i = 0; i < controllers; i++)); do
      can+=(-device "kvaser_pci,canbus=line$line,addr=$(printf '0x%x' $((0x10 + line * 8 + i)))")
    done
  done
fi

console=$run/console.log
timeout -k 10 "$bound" "$qemu" "${qemu_args[@]}" "${accel[@]}" -serial "file:$console" -append "$kernel_cmdline" \
  "${exports[@]}" "${serial[@]}" "${can[@]}" </dev/null >"$run/qemu.log" 2>&1 &
qemu_pid=$!
qemu_status=0
wait "$qemu_pid" || qemu_status=$?
qemu_pid=
# A qemu that never opened the fifos leaves their readers waiting: an open for reading and
# writing (which never blocks) releases them.
for f in stdout stderr; do exec 3<>"$run/$f"; exec 3>&-; done
wait "$out_pid" "$err_pid" 2>/dev/null || true
cp "$console" "$cache/$arch-console.log" 2>/dev/null || true

last_lines() {
  echo "vm.sh: the console's last lines ($console):" >&2
  tail -n 25 "$console" >&2 2>/dev/null || true
  if [ -s "$run/qemu.log" ]; then echo "vm.sh: qemu said:" >&2; tail -n 10 "$run/qemu.log" >&2; fi
}
if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
  keep_run=1
  echo "vm.sh: the $arch virtual machine did not finish within $bound s (--timeout); qemu was killed" >&2
  last_lines
  exit 124
fi
if [ ! -f "$run/status" ]; then
  keep_run=1
  if grep -q "Kernel panic" "$console" 2>/dev/null; then
    echo "vm.sh: the $arch virtual machine's kernel panicked" >&2
  elif grep -q "vm-init: " "$console" 2>/dev/null; then
    echo "vm.sh: the $arch virtual machine stopped before COMMAND's exit status: $(grep 'vm-init: ' "$console" | tail -1)" >&2
  else
    echo "vm.sh: the $arch virtual machine did not boot (qemu exit status $qemu_status)" >&2
  fi
  last_lines
  exit 125
fi
exit "$(cat "$run/status")"
