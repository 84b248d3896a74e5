#!/usr/bin/env bash
# The demo: the real launcher against local peers. Installs what it needs (tools/install-deps.sh
# demo), builds the `demo` preset, whose built-in addresses point at 127.0.0.1:18080, serves a
# generated file list, generated game files and the skin archive there with nginx, and runs the
# launcher. Everything it writes (downloads, settings, the library's files) goes to a scratch
# folder that is removed on exit (kept with TRX_DEMO_KEEP=1).
#
# With a display the window shows: press Start, watch the download, answer the run question.
# Without one it runs under Xvfb and xdotool presses Start and answers the boxes (at most
# TRX_DEMO_SECONDS, default 120), keeping pictures of the window in build/demo/screenshots/ when it
# is ready, while it downloads and when it asks to run the installer. Either way it reports what
# was fetched and what arrived, and ends with a one-line summary.
# TRX_DEMO_ENGINE=1 also publishes the fake engine as the engine update: the library fetches it,
# checks it against its block hashes, unpacks and starts it, and hands it the job once connected
# (the fake engine reports files done without fetching them, and the demo shows the jobs it
# answered); if the library gives the engine up, plain HTTP fetches the files. Without it the
# manifest is missing and plain HTTP fetches them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# nginx is in /usr/sbin, which Debian leaves out of a normal user's PATH.
export PATH=$PATH:/usr/sbin:/sbin
port=18080  # the demo preset's content port
engine=${TRX_DEMO_ENGINE:-}

# The fake engine and its update package come from the test build, which needs the test packages.
tools/install-deps.sh demo ${engine:+test}
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "127.0.0.1:$port is in use; the demo build's addresses need it" >&2
  exit 1
fi

cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)" --target trx_downloader trx_screenshot
if [ -n "$engine" ]; then
  # The fake engine listens where the demo build connects: its port comes from that build.
  engine_port=$(sed -n 's/^#define TRX_BUILT_IN_ENGINE_PORT \([0-9]*\)$/\1/p' build/demo/generated/trx/built_in_values.h)
  if [ -z "$engine_port" ]; then
    echo "the demo build names no engine port" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$engine_port") 2>/dev/null; then
    echo "127.0.0.1:$engine_port (the engine's port) is in use" >&2
    exit 1
  fi
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target fake_engine trx_demo_engine_update
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/trx-demo.XXXXXX")
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "${TRX_DEMO_KEEP:-}" ]; then echo "kept: $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT INT TERM

# The content server's files: three game files and an installer, the list naming them, the skin.
www=$scratch/www
mkdir -p "$www/Launcher" "$www/files" "$scratch/nginx/logs" "$scratch/nginx/tmp"
files=(data1.pak data2.pak movies.pak Setup.exe)
head -c $((24 * 1024 * 1024)) /dev/urandom >"$www/files/data1.pak"
head -c $((16 * 1024 * 1024)) /dev/urandom >"$www/files/data2.pak"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$www/files/movies.pak"
head -c $((2 * 1024 * 1024)) /dev/urandom >"$www/files/Setup.exe"
total=$(cat "${files[@]/#/$www/files/}" | wc -c)
{
  for f in "${files[@]}"; do printf 'http://127.0.0.1:%d/files/%s\r\n' "$port" "$f"; done
} >"$www/Launcher/filelist.txt"
cp build/demo/launcher/resources/skin/img.zip "$www/Launcher/img.zip"
if [ -n "$engine" ]; then
  build/default/testing/demo/trx_demo_engine_update build/default/testing/fake_engine/fake_engine "$www" \
    "http://127.0.0.1:$port"
fi

# Slow enough to watch the progress, fast enough to finish in about half a minute. The log keeps
# each request's end and duration, from which the summary takes the download's time.
cat >"$scratch/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/logs/error.log;
events { worker_connections 64; }
http {
  log_format demo '\$msec \$request_time \$status \$body_bytes_sent \$uri';
  access_log $scratch/nginx/logs/access.log demo;
  client_body_temp_path $scratch/nginx/tmp;
  proxy_temp_path $scratch/nginx/tmp;
  fastcgi_temp_path $scratch/nginx/tmp;
  uwsgi_temp_path $scratch/nginx/tmp;
  scgi_temp_path $scratch/nginx/tmp;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $www;
    location /files/ { limit_rate 2m; }
  }
}
CONF
[ "$(id -u)" -eq 0 ] && sed -i "1i user root;" "$scratch/nginx/nginx.conf"
nginx -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" &
nginx_pid=$!
up=""
for _ in $(seq 50); do
  kill -0 "$nginx_pid" 2>/dev/null || break
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "the content server (nginx) did not come up on 127.0.0.1:$port:" >&2
  cat "$scratch/nginx/logs/error.log" >&2 2>/dev/null || true
  exit 1
fi

# A user of our own: settings, download folder, library, skin and runtime folders in the scratch
# folder.
home=$scratch/home
downloads=$home/Downloads/frostgleam
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/run" "$home/Downloads"
chmod 700 "$home/cache" "$home/run"
printf 'XDG_DOWNLOAD_DIR="%s/Downloads"\n' "$home" >"$home/config/user-dirs.dirs"
run_env=(env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
         XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run")
if [ -n "$engine" ]; then
  # The library starts the engine with its own environment: the port, and a line per job answered.
  run_env+=(TRX_FAKE_ENGINE_PORT="$engine_port" TRX_FAKE_ENGINE_LOG="$scratch/engine.log")
fi
launcher=build/demo/launcher/trx_downloader

echo "content server: http://127.0.0.1:$port/ (file list, ${#files[@]} files, skin)"
echo "downloads go to: $downloads/"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  "${run_env[@]}" "$launcher" || true
else
  # No display: Xvfb, and xdotool plays the user: Start, then Yes to the run question, then OK to
  # what the installer check says (the demo's Setup.exe is not signed, so it is not started).
  seconds=${TRX_DEMO_SECONDS:-120}
  shots=$root/build/demo/screenshots
  mkdir -p "$shots"
  rm -f "$shots"/*.png
  echo "no display: running under Xvfb, xdotool presses the buttons (at most $seconds s)"
  cat >"$scratch/play.sh" <<'PLAY'
#!/usr/bin/env bash
# play.sh <seconds> <screenshot tool> <pictures folder> <downloads folder> <total bytes>
#         <engine log> <launcher...>
set -u
limit=$1 screenshot=$2 shots=$3 downloads=$4 total=$5 engine_log=$6
shift 6
"$@" &
launcher=$!
# The deadline is kept here, so the launcher is ended by its own pid and Xvfb by xvfb-run.
late() {
  if ((SECONDS > limit)); then
    echo "demo: $limit s are over; ending the launcher"
    kill $launcher 2>/dev/null
    wait $launcher
    exit 0
  fi
}
visible() { xdotool search --onlyvisible --name '^Frostgleam$' 2>/dev/null; }
press() {  # a key to the newest visible window of ours
  local w
  w=$(visible | tail -n 1)
  [ -n "$w" ] && xdotool windowfocus --sync "$w" key "$1" 2>/dev/null
}
# A picture of the part of the screen that our windows cover (a message box included).
shot() {
  local file=$shots/$1.png w x y width height left=100000 top=100000 right=0 bottom=0
  for w in $(visible); do
    read -r x y width height < <(xdotool getwindowgeometry --shell "$w" |
      awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ {printf "%s ", $2}')
    ((x < left)) && left=$x
    ((y < top)) && top=$y
    ((x + width > right)) && right=$((x + width))
    ((y + height > bottom)) && bottom=$((y + height))
  done
  ((right > left && bottom > top)) &&
    "$screenshot" "$file" "$left" "$top" $((right - left)) $((bottom - top)) &&
    echo "demo: $2: $file"
}
arrived() { find "$downloads" -maxdepth 1 -type f -printf '%s\n' 2>/dev/null | awk '{n += $1} END {print n + 0}'; }
# Done when every byte arrived, or when the engine answered the job (it fetches nothing itself).
finished() { (($(arrived) >= total)) || [ -s "$engine_log" ]; }

size() { xdotool getwindowgeometry --shell "$1" | awk -F= '/^(WIDTH|HEIGHT)=/ {printf "%s ", $2}'; }
# The skinned window is 640 x 380; a box before it says why the launcher stops.
main="" told=""
until [ -n "$main" ]; do
  kill -0 $launcher 2>/dev/null || exit 0
  late
  for w in $(visible); do [ "$(size "$w")" = "640 380 " ] && main=$w; done
  if [ -z "$main" ] && [ -z "$told" ] && [ -n "$(visible)" ]; then
    sleep 0.5
    told=1
    shot 1-message "the launcher stops before its window shows"
    press Return
  fi
  sleep 0.2
done
sleep 1  # its first paint
shot 1-ready "the window is ready"
echo "demo: pressing Start"
xdotool mousemove --window "$main" 222 346 click 1
started=$SECONDS
downloading="" asked=""
# Network notices may come and go meanwhile; the run question is the box open once all is done.
while kill -0 $launcher 2>/dev/null; do
  if [ "$(visible | wc -l)" -ge 2 ]; then
    sleep 0.5
    if [ -z "$asked" ] && finished; then
      asked=1
      shot 3-finished "finished, asking to run the installer"
      echo "demo: answering Yes"
    else
      echo "demo: a message box is open; answering with Enter"
    fi
    press Return
  elif [ -z "$downloading" ] && ! finished && (($(arrived) >= total / 4 || SECONDS - started >= 10)); then
    downloading=1
    shot 2-downloading "downloading"
  fi
  late
  sleep 0.5
done
[ -n "$downloading" ] || echo "demo: no picture while downloading: the job was done before"
wait $launcher
PLAY
  chmod +x "$scratch/play.sh"
  "${run_env[@]}" xvfb-run -a -s "-screen 0 1024x768x24" "$scratch/play.sh" "$seconds" \
    "$root/build/demo/tools/trx_screenshot" "$shots" "$downloads" "$total" "$scratch/engine.log" \
    "$launcher" || true
fi

log=$scratch/nginx/logs/access.log
service_log=$home/data/Halvo/rqDownloader/config/service.log
echo "--- what the launcher fetched (requests, address, status) ---"
awk '{print $5, $3}' "$log" | sort | uniq -c
echo "--- the library's service log ---"
tail -n "${TRX_DEMO_LOG_LINES:-20}" "$service_log" 2>/dev/null || echo "(none)"
if [ -n "$engine" ]; then
  echo "--- what the engine did (127.0.0.1:$engine_port) ---"
  cat "$scratch/engine.log" 2>/dev/null || echo "(no job reached the engine)"
  if grep -q "MaxTry Over" "$service_log" 2>/dev/null; then
    echo "the library gave the engine up: plain HTTP fetched the files"
  fi
else
  echo "(no engine update is published here, so the engine update was not offered: hence the 404s" \
    "and the \"Patch Fail\" line above, and plain HTTP fetches the files)"
fi
echo "--- what arrived ---"
if [ -s "$scratch/engine.log" ]; then echo "(the files the fake engine reported done were never fetched, so they are not here)"; fi
ls -l "$downloads/" 2>/dev/null || echo "(nothing: Start was not pressed)"

# A file counts when it arrived whole and equal to the server's; the time runs from the first
# ranged request for the files to the end of the last.
fetched=0 bytes=0
for f in "${files[@]}"; do
  if cmp -s "$www/files/$f" "$downloads/$f"; then
    fetched=$((fetched + 1))
    bytes=$((bytes + $(wc -c <"$downloads/$f")))
  fi
done
took=$(awk '$3 == 206 && $5 ~ /^\/files\// {
         start = $1 - $2; if (first == "" || start < first) first = start; if ($1 > last) last = $1 }
       END { if (first != "") printf " in %.1f s", last - first }' "$log")
answered=""
[ -s "$scratch/engine.log" ] && answered="; the fake engine reported the rest done"
echo "summary: $fetched of ${#files[@]} files fetched, $bytes bytes$took$answered"
