#!/usr/bin/env bash
# Download bench, run by hand (not in CI). Serves a file of random bytes from a private
# nginx on 127.0.0.1 and compares, in the same runs, the medians of:
#   our download job, transfer only                   vs  curl -o
#   our download job with MD5 verification            vs  curl -o followed by md5sum
#   our download job with MD5 verification and the signed release's SHA-256 checked
#                                                     vs  curl -o followed by md5sum
# (every download computes its SHA-256 while the file arrives, beside the MD5 when one is
# expected, each digest on a thread of its own: the three job runs differ in what is
# checked, not in what is hashed, but for the transfer only, which computes no MD5)
#   Check::ComputeDigest, MD5                         vs  md5sum
#   Check::ComputeDigest, SHA-256 (used by publish)   vs  sha256sum
# and prints the download job's peak memory, the load average before and after, the time
# of one release signature check (Ed25519, made before a download starts) and the speed of
# the MD5 and SHA-256 implementations at hand. Wall times are the targets; CPU times
# (user + sys) are printed beside them because wall times suffer from whatever else
# the machine runs.
# Usage: bash bench/download/run.sh [BENCH_BINARY] [RUNS] [SIZE_MIB...]   (defaults: 5 runs, 1024 MiB)
# Needs: nginx, curl, md5sum, sha256sum. Uses about twice the largest size of disk under $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/../.."

bench=${1:-build/bench/download/download_bench}
runs=${2:-5}
shift $(($# < 2 ? $# : 2))
sizes=("${@:-1024}")
[ -x "$bench" ] || { echo "build it first: cmake --build build --target download_bench" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/download-bench.XXXXXX")
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs" "$work/temp"
chmod a+rx "$work" "$work/www"   # nginx's workers drop root
# A port nobody answers on.
port=$(( 20000 + RANDOM % 40000 ))
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$(( 20000 + RANDOM % 40000 )); done
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

out="$work/out.bin"
# "wall user sys" seconds of one command; its output goes to last.txt.
timed() {
  local TIMEFORMAT='%R %U %S'
  { time "$@" >"$work/last.txt" 2>/dev/null; } 2>&1
}
fresh() { rm -f "$out"; sync; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# Medians of the wall time (column 1) and of the CPU time (user + sys) of a result file,
# and of the sums of two result files run by run.
m() { awk '{print $1}' "$work/$1" | median; }
cpu() { awk '{print $2 + $3}' "$work/$1" | median; }
msum() { paste -d' ' "$work/$1" "$work/$2" | awk '{print $1 + $4}' | median; }
cpusum() { paste -d' ' "$work/$1" "$work/$2" | awk '{print $2 + $3 + $5 + $6}' | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
line() { # label wall cpu reference-wall reference-cpu [note]
  printf '  %-26s %7.3f s  ratio %s   cpu %6.3f s  ratio %s%s\n' "$1" "$2" "$(ratio "$2" "$4")" "$3" "$(ratio "$3" "$5")" "${6:-}"
}
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
rss() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" "$work/last.txt"; }

for size in "${sizes[@]}"; do
  echo "creating the $size MiB file..."
  rm -f "$work/www/big.bin"
  head -c $((size * 1048576)) /dev/urandom >"$work/www/big.bin"
  chmod a+r "$work/www/big.bin"
  url="http://127.0.0.1:$port/big.bin"
  for _ in $(seq 100); do curl -sf -o /dev/null -r 0-0 "$url" && break; sleep 0.1; done
  curl -sf -o /dev/null -r 0-0 "$url" || { echo "nginx does not serve $url" >&2; cat "$work/logs/error.log" >&2; exit 1; }
  expected=$(md5sum "$work/www/big.bin" | cut -d' ' -f1)
  expected_sha256=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)

  for f in curl md5sum job verified signed check sha256sum sha256; do : >"$work/$f"; done
  peak=0
  base=0
  load_before=$(loadavg)
  for i in $(seq "$runs"); do
    fresh
    timed curl -sf -o "$out" "$url" >>"$work/curl"
    timed md5sum "$out" >>"$work/md5sum"
    grep -q "$expected" "$work/last.txt" || { echo "curl's download differs" >&2; exit 1; }
    fresh
    timed "$bench" download "$url" "$out" >>"$work/job"
    grep -q 'state=4' "$work/last.txt" || { echo "download failed: $(cat "$work/last.txt")" >&2; exit 1; }
    fresh
    timed "$bench" download "$url" "$out" "$expected" >>"$work/verified"
    grep -q 'state=4' "$work/last.txt" || { echo "verified download failed: $(cat "$work/last.txt")" >&2; exit 1; }
    kib=$(rss peak_rss_kib); [ "$kib" -gt "$peak" ] && peak=$kib
    base=$(rss baseline_rss_kib)
    fresh
    timed "$bench" download "$url" "$out" "$expected" "$expected_sha256" >>"$work/signed"
    grep -q 'state=4' "$work/last.txt" || { echo "signed download failed: $(cat "$work/last.txt")" >&2; exit 1; }
    kib=$(rss peak_rss_kib); [ "$kib" -gt "$peak" ] && peak=$kib
    timed "$bench" checksum "$work/www/big.bin" >>"$work/check"
    grep -q "md5=$expected" "$work/last.txt" || { echo "checksum differs: $(cat "$work/last.txt")" >&2; exit 1; }
    timed sha256sum "$work/www/big.bin" >>"$work/sha256sum"
    timed "$bench" sha256 "$work/www/big.bin" >>"$work/sha256"
    grep -q "sha256=$expected_sha256" "$work/last.txt" || { echo "SHA-256 differs: $(cat "$work/last.txt")" >&2; exit 1; }
    echo "run $i/$runs done"
  done
  fresh

  echo
  echo "$size MiB over loopback, medians of $runs runs (wall time; cpu = user + sys, less sensitive to other load)"
  echo "  load average before: $load_before; after: $(loadavg)"
  line "curl -o" "$(m curl)" "$(cpu curl)" "$(m curl)" "$(cpu curl)"
  line "download job" "$(m job)" "$(cpu job)" "$(m curl)" "$(cpu curl)" "   (target: wall ratio <= 1.0)"
  line "curl -o + md5sum" "$(msum curl md5sum)" "$(cpusum curl md5sum)" "$(msum curl md5sum)" "$(cpusum curl md5sum)"
  line "download job + verify" "$(m verified)" "$(cpu verified)" "$(msum curl md5sum)" "$(cpusum curl md5sum)" \
    "   (unsigned; target: wall ratio <= 0.6)"
  line "job + verify + SHA-256" "$(m signed)" "$(cpu signed)" "$(msum curl md5sum)" "$(cpusum curl md5sum)" \
    "   (signed; target: wall ratio <= 0.65)"
  printf '  %-26s %+7.3f s wall, %+7.3f s cpu over the unsigned verified download\n' "signed costs" \
    "$(awk -v a="$(m signed)" -v b="$(m verified)" 'BEGIN { print a - b }')" \
    "$(awk -v a="$(cpu signed)" -v b="$(cpu verified)" 'BEGIN { print a - b }')"
  line "md5sum" "$(m md5sum)" "$(cpu md5sum)" "$(m md5sum)" "$(cpu md5sum)"
  line "ComputeDigest MD5" "$(m check)" "$(cpu check)" "$(m md5sum)" "$(cpu md5sum)"
  line "sha256sum" "$(m sha256sum)" "$(cpu sha256sum)" "$(m sha256sum)" "$(cpu sha256sum)"
  line "ComputeDigest SHA-256" "$(m sha256)" "$(cpu sha256)" "$(m sha256sum)" "$(cpu sha256sum)"
  printf '  verified download job peak memory: %s KiB resident, whole process (%s KiB before the job started)\n' \
    "$peak" "$base"
  echo
done

"$bench" signature 2000 >"$work/last.txt"
printf 'signature check: %s µs each (%s)\n' "$(sed -n 's/.*per_check_us=\([0-9.]*\).*/\1/p' "$work/last.txt")" \
  "$(sed -n 's/.*\(accepted=[0-9/]*\).*/\1/p' "$work/last.txt")"

# Binaries older than the engines mode skip this part.
if "$bench" engines >"$work/last.txt" 2>/dev/null; then
  echo "MD5 and SHA-256 implementations, 1 GiB from memory (load average $(loadavg)):"
  cat "$work/last.txt"
fi
