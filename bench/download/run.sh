#!/usr/bin/env bash
# Download bench, run by hand (not in CI). Serves a 1 GiB file from a private nginx
# on 127.0.0.1 and compares, over several runs, the medians of:
#   our download job (transfer only, with MD5 verification, and with MD5 and the signed
#   release's SHA-256)                                            vs  curl -o
#   Check::ComputeChecksum                                        vs  md5sum
#   Check::ComputeSha256                                          vs  sha256sum
# and the time of one release signature check (Ed25519), made before a download starts.
# and prints the download job's peak memory. Wall times are the targets; CPU times (user + sys)
# are printed beside them because the wall times suffer from whatever else the machine runs.
# Usage: bash bench/download/run.sh [BENCH_BINARY] [RUNS]
# Needs: nginx, curl, md5sum. Uses about 2 GiB of disk under $TMPDIR, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."

bench=${1:-build/bench/download/download_bench}
runs=${2:-5}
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
echo "creating the 1 GiB file..."
head -c 1073741824 /dev/urandom >"$work/www/big.bin"
chmod a+r "$work/www/big.bin"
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
url="http://127.0.0.1:$port/big.bin"
for _ in $(seq 100); do curl -sf -o /dev/null -r 0-0 "$url" && break; sleep 0.1; done
curl -sf -o /dev/null -r 0-0 "$url" || { echo "nginx does not serve $url" >&2; cat "$work/logs/error.log" >&2; exit 1; }

expected=$(md5sum "$work/www/big.bin" | cut -d' ' -f1)
expected_sha256=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
out="$work/out.bin"

# "wall user sys" seconds of one command, from a clean output file and flushed dirty pages.
timed() {
  rm -f "$out"; sync
  local TIMEFORMAT='%R %U %S'
  { time "$@" >"$work/last.txt" 2>/dev/null; } 2>&1
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

: >"$work/curl" ; : >"$work/job" ; : >"$work/verified" ; : >"$work/signed" ; : >"$work/md5sum" ; : >"$work/check"
: >"$work/sha256sum" ; : >"$work/sha256"
peak=0
base=0
for i in $(seq "$runs"); do
  timed curl -sf -o "$out" "$url" >>"$work/curl"
  timed "$bench" download "$url" "$out" >>"$work/job"
  kib=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' "$work/last.txt"); [ "$kib" -gt "$peak" ] && peak=$kib
  base=$(sed -n 's/.*baseline_rss_kib=\([0-9]*\).*/\1/p' "$work/last.txt")
  timed "$bench" download "$url" "$out" "$expected" >>"$work/verified"
  grep -q 'state=4' "$work/last.txt" || { echo "verified download failed: $(cat "$work/last.txt")" >&2; exit 1; }
  kib=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' "$work/last.txt"); [ "$kib" -gt "$peak" ] && peak=$kib
  timed "$bench" download "$url" "$out" "$expected" "$expected_sha256" >>"$work/signed"
  grep -q 'state=4' "$work/last.txt" || { echo "signed download failed: $(cat "$work/last.txt")" >&2; exit 1; }
  echo "run $i/$runs done"
done
rm -f "$out"
for i in $(seq "$runs"); do
  timed md5sum "$work/www/big.bin" >>"$work/md5sum"
  timed "$bench" checksum "$work/www/big.bin" >>"$work/check"
  grep -q "md5=$expected" "$work/last.txt" || { echo "checksum differs: $(cat "$work/last.txt")" >&2; exit 1; }
  timed sha256sum "$work/www/big.bin" >>"$work/sha256sum"
  timed "$bench" sha256 "$work/www/big.bin" >>"$work/sha256"
  grep -q "sha256=$expected_sha256" "$work/last.txt" || { echo "SHA-256 differs: $(cat "$work/last.txt")" >&2; exit 1; }
done
"$bench" signature 2000 >"$work/signature.txt"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# Medians of the wall time (column 1) and of the CPU time (user + sys).
m() { awk '{print $1}' "$work/$1" | median; }
cpu() { awk '{print $2 + $3}' "$work/$1" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
line() { printf '  %-18s %7.3f s  ratio %s   cpu %6.3f s  ratio %s%s\n' "$1" "$(m "$2")" "$(ratio "$(m "$2")" "$(m "$3")")" \
  "$(cpu "$2")" "$(ratio "$(cpu "$2")" "$(cpu "$3")")" "${4:-}"; }
echo
echo "1 GiB over loopback, medians of $runs runs (wall time; cpu = user + sys, less sensitive to other load):"
line "curl -o" curl curl
line "download job" job curl "   (target: wall ratio <= 1.0)"
line "job + MD5 verify" verified curl "   (for information)"
line "job + MD5 + SHA-256" signed curl "   (a signed release)"
printf '  %-18s %+7.3f s wall, %+7.3f s cpu over the MD5-only verified download\n' "SHA-256 costs" \
  "$(awk -v a="$(m signed)" -v b="$(m verified)" 'BEGIN { print a - b }')" \
  "$(awk -v a="$(cpu signed)" -v b="$(cpu verified)" 'BEGIN { print a - b }')"
line "md5sum" md5sum md5sum
line "ComputeChecksum" check md5sum "   (target: wall ratio <= 1.15)"
line "sha256sum" sha256sum sha256sum
line "ComputeSha256" sha256 sha256sum "   (the SHA-256 pass of a signed download)"
printf '  signature check: %s µs each (%s)\n' "$(sed -n 's/.*per_check_us=\([0-9.]*\).*/\1/p' "$work/signature.txt")" \
  "$(sed -n 's/.*\(accepted=[0-9/]*\).*/\1/p' "$work/signature.txt")"
echo "  load average (1, 5, 15 min): $load_before at the start, $load_after at the end; $(nproc) cores"
printf '  download job peak memory: %s KiB resident, whole process (%s KiB before the job started)\n' "$peak" "$base"
