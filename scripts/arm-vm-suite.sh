#!/bin/sh
# The ARM build's tests that need a real ARM kernel, run inside the ARM virtual machine
# (scripts/vm.sh --arm): every test labelled socketcan, and the tests that
# tests/arm_emulation_excluded.txt leaves out of the run under qemu-user. ctest is a program of the
# host's processor and cannot run there, so the host writes the list of test programs and gtest
# filters from build/arm's ctest, and this same script (under the machine's busybox sh) runs it.
# tests/arm_vm_excluded.txt names those that cannot run there either, each with its reason.
#   scripts/arm-vm-suite.sh [ctest options for the listing, e.g. -R pattern]
#   scripts/arm-vm-suite.sh --run LIST   (inside the machine)
set -eu

if [ "${1:-}" = --run ]; then
  list=$2
  programs=0
  failed=""
  tab=$(printf '\t')
  while IFS="$tab" read -r dir exe filter; do
    programs=$((programs + 1))
    echo "arm machine: ${exe##*/} --gtest_filter=$filter"
    # A bound per program, so that a hang names its program before the machine's bound is hit.
    if ! (cd "$dir" && timeout 900 "$exe" "--gtest_filter=$filter"); then
      failed="$failed ${exe##*/}"
    fi
  done < "$list"
  if [ "$programs" -eq 0 ]; then
    echo "arm machine: the list $list names no test" >&2
    exit 1
  fi
  if [ -n "$failed" ]; then
    echo "arm machine: failed:$failed" >&2
    exit 1
  fi
  echo "arm machine: all $programs test programs passed"
  exit 0
fi

cd "$(dirname "$0")/.."
[ -f build/arm/CTestTestfile.cmake ] || { echo "arm-vm-suite: no ARM build (bash scripts/build.sh arm)" >&2; exit 1; }
list=build/arm/arm-vm-suite.list
ctest --test-dir build/arm --show-only=json-v1 "$@" > build/arm/arm-vm-suite.json
python3 - build/arm/arm-vm-suite.json tests/arm_emulation_excluded.txt tests/arm_vm_excluded.txt "$list" <<'EOF'
import json, os, re, sys
listing, excluded_file, left_out_file, out = sys.argv[1:5]

def patterns(path):
    with open(path) as f:
        return [line.split('#')[0].strip() for line in f if line.split('#')[0].strip()]

excluded = patterns(excluded_file)
left_out = patterns(left_out_file)
build = os.path.realpath('build/arm') + '/'
programs = {}
for test in json.load(open(listing)).get('tests', []):
    props = {p['name']: p['value'] for p in test.get('properties', [])}
    name = test['name']
    wanted = 'socketcan' in props.get('LABELS', []) or any(re.search(p, name) for p in excluded)
    if not wanted or any(re.search(p, name) for p in left_out):
        continue
    command = test.get('command', [])
    exe = next((w for w in command if os.path.realpath(w).startswith(build)), None)
    filt = next((w[len('--gtest_filter='):] for w in command if w.startswith('--gtest_filter=')), None)
    if exe is None or filt is None:
        sys.exit('arm-vm-suite: cannot tell the program and filter of ' + name)
    key = (props.get('WORKING_DIRECTORY', os.path.dirname(exe)), exe)
    programs.setdefault(key, []).append(filt)
with open(out, 'w') as f:
    for (wd, exe), filters in sorted(programs.items()):
        f.write('%s\t%s\t%s\n' % (wd, exe, ':'.join(filters)))
print('arm-vm-suite: %d tests in %d programs' % (sum(len(v) for v in programs.values()), len(programs)))
EOF
# The machine runs its programs five to twenty times slower than the host: a bound of its own.
exec bash scripts/vm.sh --arm --timeout 2700 -- sh scripts/arm-vm-suite.sh --run "$PWD/$list"
