#!/usr/bin/env bash
# Web server throughput and tail latency against Debian's civetweb, in one
# run: wrk with keep-alive on a built-in file of 100 KB and on a small cgi
# reply (civetweb serves the same bytes from files), both servers with the
# same number of threads as wrk has connections and both with TCP_NODELAY
# (our server sets it on every connection). Samples alternate between
# the two servers; the medians, their ranges and the ratios are printed.
#
#   bench/bench_web.sh [build folder]   (default build/bench, a Release
#                                        build with -DQV_BUILD_BENCH=ON)
# Environment: CONNECTIONS (8), DURATION seconds per sample (5), SAMPLES (5),
# SERVER_CPUS, the processors both servers run on (the first two this script
# may use), CLIENT_CPUS, wrk's (the rest of those), CLIENT_THREADS, wrk's
# threads (one per client processor, at most CONNECTIONS). The servers and
# the client are kept apart because wrk itself is the limit otherwise:
# unpinned on 8 processors, 4 wrk threads receiving 100 KB replies peaked at
# about 49,000 requests/s from a server that only writes the file from
# memory, so the static case measured wrk and not the servers.
# SERVER_CPUS=all runs everything unpinned.
# Each server's processor time per request is printed beside its rate.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
host="$build/bench/webbenchhost"
connections="${CONNECTIONS:-8}"
duration="${DURATION:-5}"
samples="${SAMPLES:-5}"
# Splits the processors this script may use: the servers' (SERVER_CPUS, or
# the first two) and wrk's (CLIENT_CPUS, or the rest), as two lists.
split_cpus() {
  /usr/bin/python3 - "${SERVER_CPUS:-}" "${CLIENT_CPUS:-}" <<'PY'
import os, sys
def expand(spec):
    cpus = set()
    for part in filter(None, spec.split(",")):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus
allowed = sorted(os.sched_getaffinity(0))
try:
    server = sorted(expand(sys.argv[1])) if sys.argv[1] else allowed[:2]
    client = sorted(expand(sys.argv[2])) if sys.argv[2] else [c for c in allowed if c not in server]
except ValueError:
    sys.exit("SERVER_CPUS and CLIENT_CPUS are lists such as 0-1 or 2,4-7")
if not server or not client or set(server) & set(client) or not set(server + client) <= set(allowed):
    sys.exit("the servers and wrk need processors of their own among %s (or SERVER_CPUS=all)" % allowed)
print(",".join(map(str, server)), ",".join(map(str, client)))
PY
}
if [ "${SERVER_CPUS:-}" = all ]; then
  server_pin=(); client_pin=(); server_cpus=all; client_cpus=all
  client_threads="${CLIENT_THREADS:-4}"
else
  read -r server_cpus client_cpus < <(split_cpus) && [ -n "$client_cpus" ] || exit 1
  server_pin=(taskset -c "$server_cpus"); client_pin=(taskset -c "$client_cpus")
  client_threads="${CLIENT_THREADS:-$(awk -F, '{ print NF }' <<< "$client_cpus")}"
fi
[ "$client_threads" -le "$connections" ] || client_threads="$connections"
command -v wrk >/dev/null && command -v civetweb >/dev/null || { echo "needs wrk and civetweb"; exit 1; }
[ -x "$host" ] || { echo "build $host first (cmake -DQV_BUILD_BENCH=ON)"; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
ours_port="$(free_port)"
ref_port="$(free_port)"

"${server_pin[@]}" "$host" "$ours_port" "$work/www" > "$work/host.log" 2>&1 &
pids+=($!)
ours_pid=$!
for _ in $(seq 100); do grep -q ready "$work/host.log" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/host.log" || { echo "our server did not start:"; cat "$work/host.log"; exit 1; }
"${server_pin[@]}" civetweb -listening_ports "127.0.0.1:$ref_port" -document_root "$work/www" -num_threads "$connections" \
  -enable_keep_alive yes -tcp_nodelay 1 -access_log_file "" -error_log_file "$work/civetweb.err" > /dev/null 2>&1 &
pids+=($!)
ref_pid=$!
sleep 1
kill -0 "$ref_pid" 2>/dev/null || { echo "civetweb did not start:"; cat "$work/civetweb.err"; exit 1; }

# Processor time a process has used, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Prints "<requests per second> <p99 in ms> <server processor us per request>"
# for one wrk run against the server whose process is $2.
measure() {
  local before after
  before="$(ticks "$2")"
  "${client_pin[@]}" wrk -t"$client_threads" -c"$connections" -d"${duration}s" --latency "$1" > "$work/wrk.out"
  after="$(ticks "$2")"
  awk -v used=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { total = $1 }
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
                  if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; p99 = v }
    END { printf "%s %.3f %.1f\n", rps, p99, (total > 0 ? used / hz * 1e6 / total : 0) }' "$work/wrk.out"
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

run_case() {
  local name="$1" ours_url="$2" ref_url="$3"
  : > "$work/$name.ours"; : > "$work/$name.ref"
  for i in $(seq "$samples"); do
    if [ $((i % 2)) -eq 1 ]; then
      measure "$ours_url" "$ours_pid" >> "$work/$name.ours"; measure "$ref_url" "$ref_pid" >> "$work/$name.ref"
    else
      measure "$ref_url" "$ref_pid" >> "$work/$name.ref"; measure "$ours_url" "$ours_pid" >> "$work/$name.ours"
    fi
  done
  local our_rps our_p99 ref_rps ref_p99
  our_rps="$(cut -d' ' -f1 "$work/$name.ours" | median)"
  our_p99="$(cut -d' ' -f2 "$work/$name.ours" | median)"
  ref_rps="$(cut -d' ' -f1 "$work/$name.ref" | median)"
  ref_p99="$(cut -d' ' -f2 "$work/$name.ref" | median)"
  local our_cpu ref_cpu
  our_cpu="$(cut -d' ' -f3 "$work/$name.ours" | median)"
  ref_cpu="$(cut -d' ' -f3 "$work/$name.ref" | median)"
  printf '%-8s ours %10.0f req/s  p99 %7.3f ms | civetweb %10.0f req/s  p99 %7.3f ms\n' \
    "$name" "$our_rps" "$our_p99" "$ref_rps" "$ref_p99"
  printf '%-8s server processor time per request: ours %.1f us | civetweb %.1f us\n' "$name" "$our_cpu" "$ref_cpu"
  printf '%-8s range ours %s req/s | civetweb %s req/s\n' "$name" \
    "$(cut -d' ' -f1 "$work/$name.ours" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.0f-%.0f", lo, hi }')" \
    "$(cut -d' ' -f1 "$work/$name.ref" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.0f-%.0f", lo, hi }')"
  awk -v a="$our_rps" -v b="$ref_rps" -v c="$our_p99" -v d="$ref_p99" -v n="$name" 'BEGIN {
    printf "ratio %s requests/s ours/civetweb (higher is better): %.2f\n", n, a / b
    printf "ratio %s p99 ours/civetweb (lower is better): %.2f\n", n, c / d }'
}

echo "wrk: $connections connections, $client_threads threads on processors $client_cpus; servers on processors $server_cpus; ${duration}s per sample, $samples samples, medians"
run_case static "http://127.0.0.1:$ours_port/big.js" "http://127.0.0.1:$ref_port/big.js"
run_case cgi "http://127.0.0.1:$ours_port/small.cgi" "http://127.0.0.1:$ref_port/small.json"
