#!/bin/bash
# The Debian packages in dist/: lintian, their contents and Depends; then, as root with apt-get, apt-get install on
# this machine, the installed programs run from the installed files only, apt-get purge and nothing of theirs left.
# That part changes /usr, so the test command runs this last, and it purges on every exit.
set -u
root="$(cd "$(dirname "$0")/../.." && pwd)"
dist=${1:-$root/dist}

command -v dpkg-deb >/dev/null 2>&1 || { echo "package tests skipped: no dpkg-deb on this machine"; exit 0; }

# Which packages this tree makes: the libraries and tools always, the others when their folder is there.
packages="libtavlo1 libtavlo-dev tavlo-tools"
[ -d "$root/server" ] && packages="$packages tavlo-scpid"
[ -d "$root/python" ] && packages="$packages python3-tavlo"
has() { case " $packages " in *" $1 "*) return 0 ;; esac; return 1; }

# The install checks change /usr: root, apt-get, and none of the packages installed before (a lab's own install
# is left alone).
may_install=yes
if [ "$(id -u)" != 0 ]; then
  may_install="they install into /usr and need root"
elif ! command -v apt-get >/dev/null 2>&1; then
  may_install="no apt-get on this machine"
else
  for p in $packages; do
    if dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q installed; then
      may_install="$p is installed on this machine already; the test would replace and purge it"
    fi
  done
fi

work=$(mktemp -d /tmp/tavlo-packages.XXXXXX)
chmod 755 "$work"
shared_bus="pkgtest-$$"
passed=0
failed=0
to_purge=no
started=  # the ids of the servers this test started, ended on every exit

# stop PID: ends one process this test started and waits for it.
stop() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  started=$(echo "$started" | tr ' ' '\n' | grep -vx "$1" | xargs)
}

cleanup() {
  local pid
  for pid in $started; do stop "$pid"; done
  if [ "$to_purge" = yes ]; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $packages >/dev/null 2>&1 || true
  fi
  rm -f "/dev/shm/korvan-sim-$(id -u)-$shared_bus"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# check NAME COMMAND...: one counted check; its output is shown when it fails.
check() {
  local name=$1
  shift
  if "$@" >"$work/log" 2>&1; then
    passed=$((passed + 1))
    echo "ok      $name"
  else
    failed=$((failed + 1))
    echo "FAILED  $name"
    tail -40 "$work/log" | sed 's/^/        /'
  fi
}

# Runs a command as a lab's user would: installed programs only, no build tree on any path, a scratch folder.
# exec: started with &, $! is then the program itself, which the test can end by its id.
installed() {
  (cd "$work" && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work" LANG=C.UTF-8 "$@")
}

debs() {
  local p
  for p in $packages; do
    ls "$dist/${p}_"*.deb 2>/dev/null || { echo "no package $p in $dist" >&2; return 1; }
  done
}

# --- the package files -------------------------------------------------------------------------------------

check_built() {
  local deb
  debs >/dev/null || return 1
  for deb in "$dist"/*.deb; do
    has "$(dpkg-deb -f "$deb" Package)" || { echo "unexpected package: $deb"; return 1; }
  done
}
check "dist/ holds the packages: $packages" check_built

# Warnings are listed, not failed: docs/packaging.md says why each one stays (the one-entry changelog of a package
# not meant for Debian's archive closes no ITP bug).
check_lintian() {
  local status
  command -v lintian >/dev/null 2>&1 || { echo "lintian is not installed"; return 1; }
  # shellcheck disable=SC2046
  lintian --fail-on error --suppress-tags initial-upload-closes-no-bugs $(debs) >"$work/lintian.log" 2>&1
  status=$?
  grep -v 'running with root' "$work/lintian.log"
  ! grep -q '^E:' "$work/lintian.log" && [ "$status" = 0 ] || return 1
  # The one warning kept on purpose (docs/packaging.md says why); any other fails.
  if grep '^W:' "$work/lintian.log" | grep -v ': maintscript-calls-ldconfig '; then
    echo "lintian warnings beyond the one kept on purpose"
    return 1
  fi
}
check "lintian: no errors, no warning but the one kept" check_lintian
grep '^W:' "$work/lintian.log" | sed 's/^/        lintian /'

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
# Package and a path each must hold.
expected_files() {
  cat <<EOF
libtavlo1 usr/lib/$multiarch/libTAVLO.so.1
libtavlo1 usr/lib/$multiarch/libKORVAN.so.1
libtavlo1 usr/lib/$multiarch/libTAVLO.so.1.0.0
libtavlo1 usr/lib/$multiarch/libKORVAN.so.1.0.0
libtavlo1 usr/lib/$multiarch/libTAVLOBoard.so.1
libtavlo1 usr/lib/$multiarch/libTAVLOBoard.so.1.0.0
libtavlo-dev usr/include/tavlo.h
libtavlo-dev usr/include/korvan.h
libtavlo-dev usr/include/tavlo_board.h
libtavlo-dev usr/lib/$multiarch/libTAVLO.so
libtavlo-dev usr/lib/$multiarch/libKORVAN.so
libtavlo-dev usr/lib/$multiarch/libTAVLOBoard.so
libtavlo-dev usr/lib/$multiarch/pkgconfig/tavlo.pc
libtavlo-dev usr/lib/$multiarch/pkgconfig/korvan.pc
libtavlo-dev usr/lib/$multiarch/pkgconfig/tavlo-board.pc
libtavlo-dev usr/share/doc/libtavlo-dev/c-api.md
libtavlo-dev usr/lib/$multiarch/cmake/TAVLO/TAVLOConfig.cmake
libtavlo-dev usr/lib/$multiarch/cmake/TAVLO/TAVLOConfigVersion.cmake
libtavlo-dev usr/lib/$multiarch/cmake/TAVLO/TAVLOTargets.cmake
tavlo-tools usr/bin/TAVLO-Test
tavlo-tools usr/share/man/man1/TAVLO-Test.1.gz
tavlo-tools usr/lib/udev/rules.d/60-tavlo.rules
EOF
  if [ -d "$root/cli" ]; then
    cat <<EOF
tavlo-tools usr/bin/tavlo
tavlo-tools usr/share/man/man1/tavlo.1.gz
tavlo-tools usr/share/bash-completion/completions/tavlo
tavlo-tools usr/share/tavlo/schema/tavlo-info.schema.json
tavlo-tools usr/share/tavlo/schema/tavlo-get.schema.json
tavlo-tools usr/share/doc/tavlo-tools/cli.md
tavlo-tools usr/share/doc/tavlo-tools/console.md
tavlo-tools usr/share/doc/tavlo-tools/hardware.md
EOF
  fi
  has tavlo-scpid && cat <<EOF
tavlo-scpid usr/bin/tavlo-scpid
tavlo-scpid usr/share/man/man8/tavlo-scpid.8.gz
tavlo-scpid usr/lib/systemd/system/tavlo-scpid.service
tavlo-scpid usr/lib/systemd/system/tavlo-scpid.socket
tavlo-scpid usr/share/tavlo/schema/tavlo-scpid-board.schema.json
tavlo-scpid usr/share/doc/tavlo-scpid/scpi.md
tavlo-scpid usr/share/doc/tavlo-scpid/web.md
EOF
  has python3-tavlo && cat <<EOF
python3-tavlo usr/lib/python3/dist-packages/tavlo/__init__.py
python3-tavlo usr/lib/python3/dist-packages/tavlo/_version.py
python3-tavlo usr/lib/python3/dist-packages/tavlo/py.typed
python3-tavlo usr/share/doc/python3-tavlo/python.md
EOF
  local p
  for p in $packages; do
    echo "$p usr/share/doc/$p/copyright"
    echo "$p usr/share/doc/$p/changelog.Debian.gz"
  done
}

check_contents() {
  local p path deb bad=0
  for p in $packages; do
    deb=$(ls "$dist/${p}_"*.deb) || return 1
    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's,^\./,,' >"$work/$p.files"
  done
  while read -r p path; do
    grep -qxF "$path" "$work/$p.files" || { echo "$p lacks $path"; bad=1; }
  done < <(expected_files)
  for p in $packages; do
    # Only /usr (and the admin's /etc), no build tree paths, byte code or uncompressed man pages.
    if grep -v -E '^(usr/|etc/)' "$work/$p.files" | grep -v '^$'; then echo "$p: files outside /usr and /etc"; bad=1; fi
    if grep -E '/usr/local/|\.pyc$|__pycache__|/share/man/man[1-9]/[^/]*\.[1-9]$' "$work/$p.files"; then
      echo "$p: build leftovers or uncompressed man pages"
      bad=1
    fi
  done
  return $bad
}
check "dpkg-deb -c: each package holds its files" check_contents

check_depends() {
  local deb p field
  for p in libtavlo-dev tavlo-tools tavlo-scpid python3-tavlo; do
    has "$p" || continue
    deb=$(ls "$dist/${p}_"*.deb)
    field=$(dpkg-deb -f "$deb" Depends)
    echo "$p: Depends: $field"
    echo "$field" | grep -qE '(^|, )libtavlo1 \(= [0-9]' || { echo "$p does not depend on this build's libtavlo1"; return 1; }
  done
  deb=$(ls "$dist"/libtavlo1_*.deb)
  field=$(dpkg-deb -f "$deb" Depends)
  echo "libtavlo1: Depends: $field"
  echo "$field" | grep -q 'libc6 (>=' || { echo "libtavlo1 lacks the shlibs dependency on libc6"; return 1; }
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs >"$work/shlibs"
  grep -qx 'libTAVLO 1 libtavlo1 (>= [^)]*)' "$work/shlibs" &&
    grep -qx 'libTAVLOBoard 1 libtavlo1 (>= [^)]*)' "$work/shlibs"
}
check "Depends: shlibdeps and this build's libtavlo1" check_depends

# Discovery: the server links Avahi's client library (shlibdeps) and recommends the daemons it announces through.
check_discovery_relations() {
  has tavlo-scpid || return 0
  local deb field
  deb=$(ls "$dist"/tavlo-scpid_*.deb)
  field=$(dpkg-deb -f "$deb" Depends)
  echo "$field" | grep -qE '(^|, )libavahi-client3 \(>= ' || { echo "tavlo-scpid: Depends lacks libavahi-client3: $field"; return 1; }
  field=$(dpkg-deb -f "$deb" Recommends)
  echo "tavlo-scpid: Recommends: $field"
  [ "$field" = "rpcbind, avahi-daemon" ]
}
check "tavlo-scpid: Depends on libavahi-client3, Recommends rpcbind and avahi-daemon" check_discovery_relations

# --- installed ---------------------------------------------------------------------------------------------

if [ "$may_install" != yes ]; then
  echo "install checks skipped: $may_install"
  echo "packages: $passed passed, $failed failed"
  [ "$failed" = 0 ]
  exit
fi

check_install() {
  # shellcheck disable=SC2046
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $(debs | sed 's,^\([^/]\),./\1,')
}
to_purge=yes
check "apt-get install ./*.deb" check_install

check_from_usr() {
  local lib
  for p in TAVLO-Test $([ -d "$root/cli" ] && echo tavlo) $(has tavlo-scpid && echo tavlo-scpid); do
    [ "$(installed sh -c "command -v $p")" = "/usr/bin/$p" ] || { echo "$p is not /usr/bin/$p"; return 1; }
    # /lib is /usr/lib on a merged-/usr system: compare the files, not the names.
    lib=$(ldd "/usr/bin/$p" | awk '/libTAVLO.so.1/ {print $3}')
    if [ -z "$lib" ] || [ "$(readlink -f "$lib")" != "$(readlink -f "/usr/lib/$multiarch/libTAVLO.so.1")" ]; then
      echo "$p loads libTAVLO from '$lib'"
      return 1
    fi
  done
}
check "programs in /usr/bin use the installed libraries" check_from_usr

check_console() {
  local out
  out=$(printf 'oO7\noq\033' | installed KORVAN_PORT=sim:slot=7 TAVLO-Test -q)
  printf '%s\n' "$out"
  [ "$out" = "SLX slot number: 07h (7)
Enter the new SLX slot number: SLX slot number: 07h (7)
Device found" ]
}
check "TAVLO-Test: a scripted run on a simulated bus" check_console

port="sim:shared=$shared_bus"
if [ -d "$root/cli" ]; then
  check_tavlo() {
    local json
    installed tavlo --port "$port" --slot 5 info | tee /dev/stderr | grep -q 'TAVLO laboratory output board' || return 1
    installed tavlo --port "$port" --slot 5 set analog 2 volt=1.25 || return 1
    json=$(installed tavlo --port "$port" --slot 5 --json get analog 2) || return 1
    echo "$json"
    echo "$json" | jq -e '.analog | length == 1 and .[0].channel == 2 and .[0].volt == 1.25' 
  }
  check "tavlo info, set and --json get on a shared simulated bus" check_tavlo
fi

if has python3-tavlo; then
  check_python() {
    # The shared bus keeps the setpoint the command-line tool wrote (or writes its own without the tool).
    installed KORVAN_PORT="$port" TAVLO_SLOT=5 /usr/bin/python3 -c '
import os, sys, tavlo
assert tavlo.__file__.startswith("/usr/lib/python3/dist-packages/"), tavlo.__file__
with tavlo.open() as board:
    if not os.path.exists("/usr/bin/tavlo"):
        board.analog[2].voltage = 1.25
    print(board.identity.product_id, board.analog[2].voltage)
    sys.exit(0 if board.analog[2].voltage == 1.25 else 1)
'
  }
  check "python3: import tavlo and a read on the shared simulated bus" check_python
fi

# The packages' version is the build's single version; the programs and the Python package report the same.
check_versions() {
  local version
  version=$(dpkg-query -W -f '${Version}' libtavlo1) || return 1
  version=${version%-*}
  echo "upstream version $version"
  if [ -d "$root/cli" ]; then installed tavlo --version | tee /dev/stderr | grep -qF "$version" || return 1; fi
  if has tavlo-scpid; then installed tavlo-scpid --version | tee /dev/stderr | grep -qF "$version" || return 1; fi
  if has python3-tavlo; then
    [ "$(installed /usr/bin/python3 -c 'import tavlo; print(tavlo.__version__)')" = "$version" ] || return 1
  fi
}
check "versions: programs and Python package report the packages' version" check_versions

check_man() {
  local page
  for page in TAVLO-Test $([ -d "$root/cli" ] && echo tavlo); do
    installed man -w -s 1 "$page" | grep -x "/usr/share/man/man1/$page.1.gz" || return 1
  done
  ! has tavlo-scpid || installed man -w -s 8 tavlo-scpid | grep -x /usr/share/man/man8/tavlo-scpid.8.gz
}
check "man -w finds the pages" check_man

if [ -d "$root/cli" ]; then
  check_completion() {
    installed bash -c '. /usr/share/bash-completion/completions/tavlo && complete -p tavlo'
  }
  check "bash completion registers tavlo" check_completion
fi

check_pkgconfig() {
  local flags
  flags=$(installed pkg-config --cflags --libs tavlo | xargs) || return 1
  echo "pkg-config --cflags --libs tavlo: $flags"
  [ "$flags" = "-lTAVLO -lKORVAN" ] || return 1
  flags=$(installed pkg-config --cflags --libs tavlo-board | xargs) || return 1
  echo "pkg-config --cflags --libs tavlo-board: $flags"
  [ "$flags" = "-lTAVLOBoard" ]
}
check "pkg-config --cflags --libs: tavlo gives both libraries, tavlo-board libTAVLOBoard" check_pkgconfig

check_consumer() {
  local expected="TAVLO laboratory output board, 8 analog, 4 power, 8 digital outputs"
  cp "$root/tests/install/consumer/lab_program.c" "$root/tests/install/consumer/CMakeLists.txt" "$work/" || return 1
  # shellcheck disable=SC2016
  installed sh -c 'cc lab_program.c $(pkg-config --cflags --libs tavlo) -o pc_program' || return 1
  [ "$(installed ./pc_program)" = "$expected" ] || { echo "pkg-config build printed something else"; return 1; }
  installed cmake -S . -B cmake-build -G Ninja >/dev/null || return 1
  installed cmake --build cmake-build || return 1
  [ "$(installed ./cmake-build/lab_program)" = "$expected" ] || { echo "CMake build printed something else"; return 1; }
}
check "a C program built against the installed package (pkg-config and CMake)" check_consumer

check_group() {
  getent group i2c && grep -qxF 'KERNEL=="i2c-[0-9]*", GROUP="i2c", MODE="0660"' /usr/lib/udev/rules.d/60-tavlo.rules
}
check "udev rule installed and group i2c present" check_group

if has tavlo-scpid; then
  check_server_user() {
    id tavlo && id -nG tavlo | tr ' ' '\n' | grep -qx i2c || return 1
    # Installed, not enabled: no links in /etc/systemd.
    ! find /etc/systemd -name 'tavlo-scpid*' | grep .
  }
  check "tavlo-scpid: user tavlo in group i2c; units not enabled" check_server_user

  check_units() {
    local u
    for u in tavlo-scpid.service tavlo-scpid.socket; do
      grep -E '^(ExecStart|ListenStream|User|SupplementaryGroups)=' "/usr/lib/systemd/system/$u"
    done
    # The packaged unit keeps the loopback default.
    ! grep -E '^(ListenStream|ExecStart)=.*(0\.0\.0\.0|\[::\]:)' /usr/lib/systemd/system/tavlo-scpid.s* || return 1
    # Started after the portmapper and avahi-daemon where they are installed, never requiring them.
    grep -qx 'After=network.target rpcbind.socket rpcbind.service avahi-daemon.service' \
      /usr/lib/systemd/system/tavlo-scpid.service || { echo "tavlo-scpid.service: not ordered after rpcbind, avahi-daemon"; return 1; }
    grep -qx 'Wants=rpcbind.service avahi-daemon.service' /usr/lib/systemd/system/tavlo-scpid.service || return 1
    ! grep -E '^(Requires|Requisite|BindsTo)=' /usr/lib/systemd/system/tavlo-scpid.service || return 1
    if command -v systemd-analyze >/dev/null 2>&1; then
      installed systemd-analyze verify /usr/lib/systemd/system/tavlo-scpid.socket \
        /usr/lib/systemd/system/tavlo-scpid.service
    else
      echo "systemd-analyze missing: units not verified"
    fi
  }
  check "systemd units: loopback, systemd-analyze verify" check_units

  check_server_runs() {
    local scpi http pid reply
    scpi=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    http=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    # As installed() runs a program, but exec'd by the background subshell itself: $! is the server's own pid, so
    # stop ends the server and not only a shell around it.
    (cd "$work" && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work" LANG=C.UTF-8 \
      tavlo-scpid --listen "127.0.0.1:$scpi" --http "127.0.0.1:$http" --port "$port" --slot 5) \
      >"$work/server.log" 2>&1 &
    pid=$!
    started="$started $pid"
    # *IDN? over SCPI, then the web page (built into the program) and /api/board over HTTP.
    reply=$(/usr/bin/python3 - "$scpi" "$http" <<'EOF'
import json, socket, sys, time, urllib.request
scpi, http = int(sys.argv[1]), int(sys.argv[2])
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", scpi), timeout=5)
        break
    except OSError:
        time.sleep(0.05)
s.sendall(b"*IDN?\n")
print(s.makefile().readline().strip())
page = urllib.request.urlopen(f"http://127.0.0.1:{http}/", timeout=5).read().decode()
print("page:", "<html" in page.lower())
board = json.load(urllib.request.urlopen(f"http://127.0.0.1:{http}/api/board", timeout=5))
print("board slot:", board.get("slot"))
EOF
)
    stop "$pid"
    echo "$reply"
    cat "$work/server.log"
    [ "$(echo "$reply" | sed -n 2,3p)" = "page: True
board slot: 5" ] || return 1
    case $(echo "$reply" | head -1) in TAVLO,*) return 0 ;; esac
    return 1
  }
  check "tavlo-scpid from /usr/bin: *IDN?, the web page and /api/board on loopback" check_server_runs

  # As the unit runs it, in namespaces of the test's own with their own rpcbind and avahi-daemon.
  check_service_discovery() {
    /usr/bin/python3 "$root/tests/packages/service_discovery.py"
  }
  check "tavlo-scpid as its unit runs it: registers with rpcbind, announces over Avahi (network namespaces)" \
    check_service_discovery

  # The users' tools and the console meet the board the service serves, through its local socket.
  check_service_users() {
    /usr/bin/python3 "$root/tests/packages/service_users.py"
  }
  check "tavlo-scpid as its unit runs it: root's tavlo and Python, a group member through it; nobody refused" \
    check_service_users

  # An admin enables the socket (README); a purge must take the link away with the package.
  check_enable() {
    installed systemctl enable tavlo-scpid.socket || return 1
    [ -L /etc/systemd/system/sockets.target.wants/tavlo-scpid.socket ]
  }
  check "systemctl enable tavlo-scpid.socket (the link the purge must remove)" check_enable
fi

if [ -d "$root/cli" ]; then
  installed tavlo --port "$port" sim remove >/dev/null 2>&1 || true
fi

# --- purged ------------------------------------------------------------------------------------------------

check_purge() {
  local p path left=0
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $packages || return 1
  to_purge=no
  for p in $packages; do
    if dpkg-query -W -f '${Status}\n' "$p" 2>/dev/null | grep -q 'installed\|config-files'; then
      echo "$p is still known to dpkg"
      left=1
    fi
    while read -r path; do
      case $path in */) path=${path%/} ;; esac
      # Folders shared with the system (usr/lib/udev, usr/share/man/man1, ...) stay; everything named ours goes.
      [ -e "/$path" ] || [ -L "/$path" ] || continue
      [ -d "/$path" ] && ! echo "$path" | grep -qiE 'tavlo|korvan' && continue
      echo "left behind: /$path"
      left=1
    done <"$work/$p.files"
  done
  if find /etc /usr /var/lib/systemd /var/lib/dpkg/info \( -iname '*tavlo*' -o -iname '*korvan*' \) 2>/dev/null | grep .; then
    left=1
  fi
  # Group i2c stays: the system's i2c tools use it too.
  if getent passwd tavlo || getent group tavlo; then echo "user or group tavlo left behind"; left=1; fi
  return $left
}
check "apt-get purge leaves nothing behind" check_purge

echo "packages: $passed passed, $failed failed"
[ "$failed" = 0 ]
