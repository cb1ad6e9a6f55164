#!/usr/bin/env bash
# The end-to-end demo: publish release 2.0 of a demo product, signed with the maker's
# key, on a local server and let the updater download, verify, install and relaunch it;
# then serve a tampered image in its place and show the updater refusing it.
#
# Everything happens in a temporary folder: the platform root (where /Volumes and
# /Applications live for our platform stand-ins), a HOME whose Downloads folder receives
# the installer, the web server's files, the logs and the screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target updater publish platform_tools

publish=$repo/build/bin/publish
tools=$repo/build/platform/bin

work=$(mktemp -d /tmp/updater-demo.XXXXXX)
chmod 755 "$work"   # nginx's workers read the published files
mkdir -p "$work"/{root/Applications,home/Downloads,www,logs,screenshots,release,tampered,nginx,bin}
export UPDATER_PLATFORM_ROOT=$work/root
export HOME=$work/home
# Where the updater keeps its own log file (updater --help names it).
export XDG_STATE_HOME=$HOME/.local/state
# The privileged helper tool stops this long after its last connection (30 s by default).
export UPDATER_HELPER_IDLE_SECONDS=3
logs=$work/logs
shots=$work/screenshots

nginx_pid= xvfb_pid= shooter_pid=
cleanup() {
  [ -n "$shooter_pid" ] && kill "$shooter_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

product_name="Velmora Demo"
sku=VELMORA-DEMO
app="Applications/$product_name.app"

# make_bundle FOLDER VERSION: the demo product as an application bundle under FOLDER.
# Its executable reads its name and version from its own Info.plist.
make_bundle() {
  local contents="$1/$app/Contents"
  mkdir -p "$contents/MacOS" "$contents/Resources"
  cat >"$contents/Info.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleName</key><string>$product_name</string>
  <key>CFBundleIdentifier</key><string>com.velmora.demo</string>
  <key>CFBundleExecutable</key><string>$product_name</string>
  <key>CFBundleShortVersionString</key><string>$2</string>
  <key>CFBundleVersion</key><string>$2</string>
</dict>
</plist>
EOF
  cat >"$contents/MacOS/$product_name" <<'EOF'
#!/bin/sh
plist="$(dirname "$0")/../Info.plist"
value() { sed -n "s:.*<key>$1</key><string>\(.*\)</string>.*:\1:p" "$plist"; }
echo "$(value CFBundleName) $(value CFBundleShortVersionString) started with $# arguments:"
for argument in "$@"; do echo "  [$argument]"; done
EOF
  chmod 755 "$contents/MacOS/$product_name"
}

step "Installing release 1.0 of \"$product_name\" under the platform root $UPDATER_PLATFORM_ROOT"
make_bundle "$UPDATER_PLATFORM_ROOT" 1.0
product_exec="$UPDATER_PLATFORM_ROOT/$app/Contents/MacOS/$product_name"
"$product_exec" --before-update

step "Making the maker's signing key (publish keygen) and installing its public key beside the updater"
"$publish" keygen --out "$work/keys"
ls -l "$work/keys"
# The updater trusts the keys of the release-keys file beside its program, and blessing
# carries the file beside the helper tool to root: the demo runs its own copy of the
# updater with its helper and tools beside it, as installed, and the maker's key there.
updater=$work/bin/updater
cp "$repo/build/bin/updater" "$updater"
cp "$tools"/{UpdaterHelper,installer,hdiutil,umount,open} "$work/bin/"
install -m 644 "$work/keys/release-keys" "$work/bin/release-keys"
cat "$work/bin/release-keys"

step "Making release 2.0: application bundle, package (pkgbuild), disk image (hdiutil create)"
make_bundle "$work/release/payload" 2.0
# Some weight, so that the download takes a few seconds at the server's rate limit.
head -c 1500000 /dev/urandom >"$work/release/payload/$app/Contents/Resources/demo-data.bin"
mkdir -p "$work/release/image"
"$tools/pkgbuild" --root "$work/release/payload" "$work/release/image/VelmoraDemo-2.0.pkg"
"$tools/hdiutil" create -srcfolder "$work/release/image" "$work/release/VelmoraDemo-2.0.dmg"
ls -l "$work/release/image/VelmoraDemo-2.0.pkg" "$work/release/VelmoraDemo-2.0.dmg"

step "Starting nginx on loopback, rate-limited to 300 KB/s"
for _ in $(seq 20); do
  port=$((20000 + RANDOM % 40000))
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $logs/nginx-error.log;
events { worker_connections 64; }
http {
  access_log $logs/nginx-access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/octet-stream dmg; }
  default_type application/json;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    limit_rate 300k;
  }
}
EOF
  nginx -e "$logs/nginx-error.log" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>>"$logs/nginx-error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    [ -s "$work/nginx/nginx.pid" ] && break
    sleep 0.1
  done
  kill -0 "$nginx_pid" 2>/dev/null && [ -s "$work/nginx/nginx.pid" ] && break
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
[ -n "$nginx_pid" ] || { echo "demo: nginx did not start (see $logs/nginx-error.log)" >&2; exit 1; }
server=127.0.0.1:$port
echo "nginx serves $work/www at http://$server"

step "Publishing release 2.0 with the publish tool, signed with the maker's key"
"$publish" --root "$work/www" --base-url "http://$server" --sku "$sku" --name "$product_name" \
  --version 2.0 --installer "$work/release/VelmoraDemo-2.0.dmg" --os-min 3.0 --os-display "Linux 3.0 or later" \
  --sign-key "$work/keys/release-signing-key.pem"
echo "GET http://$server/api/resources/soft/$sku/mac/latest:"
curl -s "http://$server/api/resources/soft/$sku/mac/latest"

if [ -z "${DISPLAY:-}" ]; then
  step "No display: starting Xvfb"
  display=:$((90 + RANDOM % 400))
  Xvfb "$display" -screen 0 1024x600x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi

# Screenshots of the updater's window twice a second while it runs, named after the
# prefix given; identical consecutive pictures are dropped.
take_screenshots() {
  local prefix=$1 n=0 last= window sum
  while true; do
    window=$(xdotool search --name '^Auto Update$' 2>/dev/null | head -1 || true)
    if [ -n "$window" ] && xwd -silent -id "$window" -out "$shots/shot.xwd" 2>/dev/null &&
      /usr/bin/convert "$shots/shot.xwd" "$shots/shot.png" 2>/dev/null; then
      sum=$(md5sum <"$shots/shot.png" | cut -d' ' -f1)
      if [ "$sum" != "$last" ]; then
        n=$((n + 1))
        mv "$shots/shot.png" "$(printf '%s/%s-%02d.png' "$shots" "$prefix" "$n")"
        last=$sum
      fi
    fi
    sleep 0.5
  done
}

# Runs the updater with screenshots named prefix-NN.png taken meanwhile; its output goes
# to the log file, its exit status to $run_status.
run_updater() {
  local prefix=$1 log=$2
  shift 2
  take_screenshots "$prefix" &
  shooter_pid=$!
  set +e
  UPDATER_LOG='*=info' "$updater" --product-sku "$sku" --server "$server" -- "$@" >"$log" 2>&1
  run_status=$?
  set -e
  kill "$shooter_pid" 2>/dev/null || true
  wait "$shooter_pid" 2>/dev/null || true
  shooter_pid=
  rm -f "$shots/shot.xwd" "$shots/shot.png"
}

step "Running the updater: it downloads, verifies, installs and relaunches the product"
echo "$updater --product-sku $sku --server $server -- \"$product_exec\" --updated-by updater \"two words\""
run_updater window "$logs/updater.log" "$product_exec" --updated-by updater "two words"
status=$run_status

step "Updater output (log lines, then the relaunched product)"
cat "$logs/updater.log"

step "Result"
echo "exit status of the updater process (the relaunched product): $status"
echo "installed version: $(sed -n 's:.*<key>CFBundleShortVersionString</key><string>\(.*\)</string>.*:\1:p' \
  "$UPDATER_PLATFORM_ROOT/$app/Contents/Info.plist")"
downloads=$(ls -A -I ".updater-*.lock" -I ".updater@*.lock" "$HOME/Downloads")
echo "Downloads folder: ${downloads:-empty (the installer and its confirm file were removed after the install)}"
echo "release keys root checked its copy of the image against: $(grep -hv '^#' \
  "$UPDATER_PLATFORM_ROOT/Library/PrivilegedHelperTools/release-keys" 2>/dev/null || echo none)"
[ "$status" -eq 0 ] && grep -q "$product_name 2.0 started" "$logs/updater.log" ||
  { echo "demo: the signed update did not go through" >&2; exit 1; }

step "Serving a tampered image: other bytes, their size and MD5 in the list, the maker's signature kept"
make_bundle "$work/tampered/payload" 2.0
printf '#!/bin/sh\necho "this is not what the maker shipped"\n' >"$work/tampered/payload/$app/Contents/MacOS/$product_name"
mkdir -p "$work/tampered/image"
"$tools/pkgbuild" --root "$work/tampered/payload" "$work/tampered/image/VelmoraDemo-2.0.pkg"
"$tools/hdiutil" create -srcfolder "$work/tampered/image" "$work/tampered/VelmoraDemo-2.0.dmg"
served=$work/www/api/resources/soft/$sku/mac
cp "$work/tampered/VelmoraDemo-2.0.dmg" "$served/VelmoraDemo-2.0.dmg"
sed -i -e "s/\"size\": \"[0-9]*\"/\"size\": \"$(stat -c %s "$served/VelmoraDemo-2.0.dmg")\"/" \
  -e "s/\"checksum\": \"[0-9a-f]*\"/\"checksum\": \"$(md5sum <"$served/VelmoraDemo-2.0.dmg" | cut -d' ' -f1)\"/" \
  "$served/latest"
curl -s "http://$server/api/resources/soft/$sku/mac/latest"

step "Running the updater against the tampered image: it refuses it before downloading"
image_requests=$(grep -c 'VelmoraDemo-2.0.dmg' "$logs/nginx-access.log" || true)
run_updater refused "$logs/updater-tampered.log" "$product_exec" --updated-by updater
tampered_status=$run_status
cat "$logs/updater-tampered.log"

step "Result of the tampered run"
echo "exit status: $tampered_status (1: the update failed)"
grep -h "refused" "$logs/updater-tampered.log" || true
echo "requests for the image during that run: $(( $(grep -c 'VelmoraDemo-2.0.dmg' "$logs/nginx-access.log" || true) - image_requests ))"
echo "installed version: $(sed -n 's:.*<key>CFBundleShortVersionString</key><string>\(.*\)</string>.*:\1:p' \
  "$UPDATER_PLATFORM_ROOT/$app/Contents/Info.plist"), its program says: $("$product_exec")"
downloads=$(ls -A -I ".updater-*.lock" -I ".updater@*.lock" "$HOME/Downloads")
echo "Downloads folder: ${downloads:-empty}"
kill "$nginx_pid" 2>/dev/null || true
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=
echo "nginx stopped."
# The helper tool that ran the package installer as root stops by itself soon after its
# last connection; the demo waits for it so that it leaves nothing running.
helper_pids=$(pgrep -f "^$UPDATER_PLATFORM_ROOT/Library/PrivilegedHelperTools/" || true)
if [ -n "$helper_pids" ]; then
  echo "Waiting for the helper tool (pid $(echo $helper_pids)) to stop by itself..."
  for _ in $(seq 400); do
    kill -0 $helper_pids 2>/dev/null || break
    sleep 0.1
  done
fi
updater_log=$("$updater" --help | sed -n 's/^Log file: //p')
root_log=$UPDATER_PLATFORM_ROOT/var/log/UpdaterHelper.log
step "What the root side did and refused ($root_log)"
cat "$root_log" 2>/dev/null || echo "(none)"
echo "Screenshots: $shots ($(ls "$shots" | wc -l) pictures)"
echo "Logs:        $logs"
echo "Updater log: $updater_log ($(grep -c ' | Updater .* started ' "$updater_log" || true) runs)"
echo "Root log:    $root_log"
grep -q ") refused: signature does not verify" "$logs/updater-tampered.log" &&
  [ "$tampered_status" -eq 1 ] &&
  ! grep -q "not what the maker shipped" "$logs/updater-tampered.log" &&
  "$product_exec" | grep -q "^$product_name 2.0 started"
