#!/usr/bin/env bash
# What an administrator does, end to end: build the Debian package, install it, run the
# installed daemon, and print through a real cupsd with the installed CUPS backend to a daemon
# on the simulator whose sink file must then hold the jobs byte for byte.
#
# Usage: bash tests/packaging/ci_packaging.sh
# Meant for CI, as root on a throwaway machine: it installs the package with dpkg -i (purged
# again at the end if it was not installed before) and Debian's cups with apt-get. Without root
# it unpacks the package into a scratch root and skips what needs root. Everything it starts
# (the daemons, cupsd) is stopped by process id before it exits. The last line is
# "N passed, M failed"; the exit status is non-zero when anything failed.
set -u
cd "$(dirname "$0")/../.."

pids=()
we_installed=0
work=$(mktemp -d /tmp/tessal-ci-XXXXXX)
chmod 755 "$work"  # cupsd runs the backend as "lp", which must reach the files in here

. tests/support/checks.sh

cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    if [ "$we_installed" = 1 ]; then
        dpkg -P tessal >/dev/null 2>&1 || echo "note: dpkg -P tessal failed"
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# A TCP port nothing listens on now, from the ephemeral range's upper end.
free_port() {
    local p
    for _ in $(seq 50); do
        p=$((40000 + RANDOM % 20000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

wait_port() {  # PORT: true once something accepts there, within 10 s
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

wait_size() {  # FILE BYTES SECONDS: true once FILE holds at least BYTES
    local end=$((SECONDS + $3))
    while [ "$SECONDS" -le "$end" ]; do
        [ -f "$1" ] && [ "$(stat -c %s "$1")" -ge "$2" ] && return 0
        sleep 0.2
    done
    return 1
}

# Starts the daemon ROOT/usr/sbin/tessal on the simulator with a sink; sets $daemon_port.
start_daemon() {  # ROOT SINK LOG [,MORE_SIM_WORDS]
    daemon_port=$(free_port) || return 1
    "$1/usr/sbin/tessal" -f -V 3 -p "$daemon_port" \
        "--sim=peer=sink,sink=$2,rate=0,clock=virtual${4:-}" >"$3" 2>&1 &
    pids+=($!)
    wait_port "$daemon_port"
}

# 1. The package: build, install, run.
echo "== make package"
if ! make package >"$work/package.log" 2>&1; then
    tail -30 "$work/package.log"
fi
deb=$(ls build/tessal_0.90.03_*.deb 2>/dev/null | head -1)
check "make package builds build/tessal_0.90.03_<arch>.deb" test -n "$deb"
if [ -z "$deb" ]; then
    echo "$passed passed, $failed failed"
    exit 1
fi
check "package is named tessal, version 0.90.03" \
    test "$(dpkg-deb -f "$deb" Package Version | tr '\n' ' ')" = "Package: tessal Version: 0.90.03 "
check "package depends on the C and C++ runtimes" \
    bash -c "dpkg-deb -f '$deb' Depends | grep -q libc6 && dpkg-deb -f '$deb' Depends | grep -q libstdc++6"

unpacked="$work/unpacked"
dpkg-deb -x "$deb" "$unpacked"
for page in usr/share/man/man8/tessal.8.gz usr/share/man/man1/tessal-client.1.gz; do
    check "$page renders without warnings" \
        bash -c "test -f '$unpacked/$page' && test -z \"\$(MANWIDTH=80 man -l -Tutf8 '$unpacked/$page' 2>&1 >/dev/null)\""
done
check "the unit runs the installed daemon with -f and the options file" \
    grep -q '^ExecStart=/usr/sbin/tessal -f \$TESSAL_OPTS$' "$unpacked/usr/lib/systemd/system/tessal.service"
check "the socket unit holds the request port" \
    grep -qx 'ListenStream=8822' "$unpacked/usr/lib/systemd/system/tessal.socket"
if [ -x build/printerapp/tessal-printer-app ]; then
    check "the printer application, its man page and its unit are in the package" \
        bash -c "test -x '$unpacked/usr/bin/tessal-printer-app' && test -z \"\$(MANWIDTH=80 man -l -Tutf8 '$unpacked/usr/share/man/man1/tessal-printer-app.1.gz' 2>&1 >/dev/null)\" &&
                 grep -q '^ExecStart=/usr/bin/tessal-printer-app server \$TESSAL_PRINTER_APP_OPTS$' '$unpacked/usr/lib/systemd/system/tessal-printer-app.service'"
fi
check "the CUPS backend is mode 0755" \
    test "$(stat -c %a "$unpacked/usr/lib/cups/backend/tessal")" = 755
check "the package holds the DNS-SD announcer in /usr/libexec/tessal, and the daemon links no Avahi library" \
    bash -c "test -x '$unpacked/usr/libexec/tessal/tessal-announce' && ! ldd '$unpacked/usr/sbin/tessal' | grep -q libavahi"
check "/etc/default/tessal is a conffile" \
    bash -c "dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./conffiles | grep -qx /etc/default/tessal"

check "the package holds the Debian copyright file (Apache-2.0)" \
    grep -q '^License: Apache-2.0' "$unpacked/usr/share/doc/tessal/copyright"
check "the package holds the client library, its headers and its pkg-config file" \
    test -f "$unpacked/usr/lib/libtessal-client.a" -a -f "$unpacked/usr/include/tessal/client/client.h" \
         -a -f "$unpacked/usr/include/tessal/wire/frame.h" -a -f "$unpacked/usr/lib/pkgconfig/tessal-client.pc"

if [ "$(id -u)" = 0 ]; then
    root=""
    dpkg-query -W -f='${Status}' tessal 2>/dev/null | grep -q 'ok installed' || we_installed=1
    if dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
        pass "dpkg -i installs the package"
    else
        cat "$work/dpkg.log"
        fail "dpkg -i installs the package"
        we_installed=0
    fi
    if command -v systemd-analyze >/dev/null; then
        out=$(systemd-analyze verify /usr/lib/systemd/system/tessal.service /usr/lib/systemd/system/tessal.socket 2>&1)
        check "systemd-analyze verify of the installed unit is clean" test -z "$out"
        [ -z "$out" ] || echo "$out"
    fi
    check "man finds the installed tessal(8)" bash -c "man -w 8 tessal >/dev/null 2>&1"
else
    echo "note: not root, so the package is only unpacked and the CUPS part is skipped"
    root=$unpacked
fi

check "tessal -v prints its version" \
    test "$("$root/usr/sbin/tessal" -v 2>&1)" = "tessal v.0.90.03"
# Its first line; daemons that DNS-SD finds, if an Avahi daemon runs here, follow it.
check "the backend reports its scheme" \
    test "$("$root/usr/lib/cups/backend/tessal" | head -1)" = 'network tessal "Unknown" "tessal MFP over TCP"'

head -c 300000 /dev/urandom >"$work/job1.bin"
if start_daemon "$root" "$work/sink1.prn" "$work/daemon1.log"; then
    pass "the installed daemon listens on the simulator"
    "$root/usr/bin/tessal-client" -q -p "$daemon_port" print "$work/job1.bin"
    check "tessal-client prints through the installed daemon byte for byte" \
        cmp -s "$work/job1.bin" "$work/sink1.prn"
else
    fail "the installed daemon listens on the simulator"
    cat "$work/daemon1.log"
fi

# The README's library example, built with pkg-config against the package, prints too.
sed -n '/^```cpp$/,/^```$/p' README.md | sed '1d;$d' | sed -n '/hello.cc/,$p' >"$work/hello.cc"
if [ -n "$root" ]; then
    pc_flags=$(PKG_CONFIG_PATH="$root/usr/lib/pkgconfig" pkg-config --define-variable=prefix="$root/usr" \
        --cflags --libs tessal-client 2>&1)
else
    pc_flags=$(pkg-config --cflags --libs tessal-client 2>&1)
fi
if g++ -o "$work/hello" "$work/hello.cc" $pc_flags >"$work/hello.log" 2>&1 &&
    start_daemon "$root" "$work/sink-hello.prn" "$work/daemon-hello.log"; then
    "$work/hello" "$daemon_port" >/dev/null
    check "the README's library example builds with pkg-config and prints" \
        bash -c "printf 'Hello from tessal\\f' | cmp -s - '$work/sink-hello.prn'"
else
    cat "$work/hello.log"
    fail "the README's library example builds with pkg-config and prints"
fi

# 2. Printing through a real cupsd on loopback, with a configuration of its own.
if [ "$(id -u)" = 0 ]; then
    echo "== cups"
    if ! command -v cupsd >/dev/null || ! command -v lpadmin >/dev/null; then
        (apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q cups) \
            >"$work/apt.log" 2>&1 || tail -20 "$work/apt.log"
    fi
    check "cups is installed" bash -c "command -v cupsd >/dev/null && command -v lpadmin >/dev/null"
    cups="$work/cups"
    mkdir -p "$cups"/{spool,cache,state,log,tmp}
    chmod -R 755 "$cups"
    chmod 1777 "$cups/tmp"
    cups_port=$(free_port)
    sock="$cups/cups.sock"
    . tests/support/cupsd.sh
    private_cupsd_conf "$cups" "" "$cups_port"
    cupsd -f -c "$cups/cupsd.conf" -s "$cups/cups-files.conf" >"$cups/log/cupsd.out" 2>&1 &
    pids+=($!)
    export CUPS_SERVER=$sock
    up=0
    for _ in $(seq 100); do
        lpstat -r 2>/dev/null | grep -q "is running" && { up=1; break; }
        sleep 0.1
    done
    check "cupsd runs on loopback with its own configuration" test "$up" = 1
    check "lpinfo -v discovers the tessal scheme" \
        bash -c "lpinfo --include-schemes tessal -v 2>/dev/null | grep -qx 'network tessal'"

    if start_daemon "" "$work/sink2.prn" "$work/daemon2.log"; then
        uri="tessal://127.0.0.1:$daemon_port"
        # A raw queue; should this CUPS refuse "-m raw", a queue with no driver is raw too.
        if lpadmin -p tessal -E -v "$uri" -m raw >"$work/lpadmin.log" 2>&1 ||
            lpadmin -p tessal -E -v "$uri" >>"$work/lpadmin.log" 2>&1; then
            pass "lpadmin adds a queue for $uri"
        else
            cat "$work/lpadmin.log"
            fail "lpadmin adds a queue for $uri"
        fi
        head -c 200000 /dev/urandom >"$work/job2.bin"
        printf 'tessal test page\f' >"$work/job3.txt"
        lp -d tessal -o raw "$work/job2.bin" >/dev/null
        check "lp prints a file to the queue" \
            wait_size "$work/sink2.prn" "$(stat -c %s "$work/job2.bin")" 60
        check "the sink holds the file byte for byte" cmp -s "$work/job2.bin" "$work/sink2.prn"
        lp -d tessal -o raw <"$work/job3.txt" >/dev/null 2>&1
        cat "$work/job2.bin" "$work/job3.txt" >"$work/both.bin"
        wait_size "$work/sink2.prn" "$(stat -c %s "$work/both.bin")" 60
        check "a job from standard input follows byte for byte" cmp -s "$work/both.bin" "$work/sink2.prn"
        done_jobs=0
        for _ in $(seq 50); do
            [ -z "$(lpstat -o tessal 2>/dev/null)" ] && { done_jobs=1; break; }
            sleep 0.2
        done
        check "cupsd sees both jobs completed" \
            bash -c "[ $done_jobs = 1 ] && [ \$(lpstat -W completed -o tessal | wc -l) -eq 2 ]"
        # Each raw job counts as one page; cupsd logs the job's total when it completes.
        check "the backend's page counts reached the page log" \
            test "$(grep -c '^tessal .* total 1 ' "$cups/log/page_log")" = 2

        # The backend's messages as cupsd shows them. A printer that stops taking data is
        # offline and retried (never a failed job) until the job is cancelled, and the
        # cancellation still gives the port back.
        if start_daemon "" "$work/sink-stall.prn" "$work/daemon-stall.log" ",fault=stall:1000"; then
            lpadmin -p stalled -E -v "tessal://127.0.0.1:$daemon_port" -m raw >/dev/null 2>&1
            head -c 100000 /dev/urandom >"$work/job-stall.bin"
            lp -d stalled -o raw "$work/job-stall.bin" >/dev/null
            offline=0
            for _ in $(seq 100); do
                lpstat -l -p stalled 2>/dev/null | grep -q 'offline-report' &&
                    lpstat -p stalled 2>/dev/null | grep -q 'printer not taking data, retrying' &&
                    { offline=1; break; }
                sleep 0.1
            done
            check "cupsd shows a stalled printer as offline-report, 'printer not taking data, retrying'" \
                test "$offline" = 1
            cancel -a stalled
            check "a cancelled job gives the port back: the next INIT is answered at once" \
                timeout 10 /usr/bin/tessal-client -q --timeout 5 -p "$daemon_port" init reset
            check "the backend logged the cancellation" \
                bash -c "for i in \$(seq 50); do grep -q 'Job cancelled after' '$cups/log/error_log' && exit 0; sleep 0.1; done; exit 1"
        else
            fail "the daemon for the stalled queue listens"
        fi
        # A URI with a password stops the queue, and the password is never in a backend line.
        lpadmin -p secret -E -v "tessal://alice:S3cret@127.0.0.1:$daemon_port" -m raw >/dev/null 2>&1
        lp -d secret -o raw "$work/job3.txt" >/dev/null 2>&1
        stopped=0
        for _ in $(seq 100); do
            lpstat -p secret 2>/dev/null | grep -q 'disabled' && { stopped=1; break; }
            sleep 0.1
        done
        check "a URI with user information stops the queue" test "$stopped" = 1
        check "the backend names the URI without the password" \
            grep -qF 'bad device URI \"tessal://***@127.0.0.1' "$cups/log/error_log"
        check "no backend line carries the password" \
            bash -c "! grep '\[Job [0-9]*\]' '$cups/log/error_log' | grep -v 'envp\|argv' | grep -q S3cret"

        # The printer's make, model and Device ID reach cupsd during each job: the ID into the
        # queue's PPD as 1284DeviceID (what CUPS matches drivers on), the make and model on the
        # queue's status line. A queue with a driver has a PPD to hold it (cups' own sample one).
        if lpadmin -p identified -E -v "$uri" -m drv:///sample.drv/epson9.ppd >"$work/lpadmin-id.log" 2>&1; then
            lp -d identified -o raw "$work/job3.txt" >/dev/null
            id_line='*1284DeviceID: "MFG:Tessaline;MDL:MFP-1284 Sim;CMD:PCL,PJL;CLS:PRINTER;DES:tessal simulated MFP;"'
            check "the job put the printer's Device ID into the queue's PPD" \
                bash -c "for i in \$(seq 100); do grep -qxF '$id_line' '$cups/ppd/identified.ppd' && exit 0; sleep 0.1; done; exit 1"
            check "the job named the printer on the queue's status line" \
                grep -q '\[Job [0-9]*\] Sending the print job to Tessaline MFP-1284 Sim$' "$cups/log/error_log"
        else
            cat "$work/lpadmin-id.log"
            fail "lpadmin adds a queue with cups' sample driver"
        fi

        if [ "$failed" -gt 0 ]; then
            echo "-- cupsd error_log, the backend's lines and cupsd's own messages"
            grep -E '^[EWI] |\[Job [0-9]+\] (DEBUG|STATE|ATTR|PPD|PAGE|INFO|ERROR|sent|Print)' "$cups/log/error_log" | tail -60
        fi
    else
        fail "the daemon for the CUPS queue listens"
        cat "$work/daemon2.log"
    fi
fi

# Purging takes the daemon's state folder (the unit's StateDirectory, a simulated printer's sink).
if [ "$we_installed" = 1 ]; then
    mkdir -p /var/lib/tessal
    touch /var/lib/tessal/sink.prn
    dpkg -P tessal >"$work/purge.log" 2>&1
    we_installed=0
    check "dpkg -P removes /var/lib/tessal" test ! -e /var/lib/tessal
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
