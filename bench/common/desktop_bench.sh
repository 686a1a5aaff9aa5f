# Shared by the benches that run the real desktop program: the folder for the
# files, clean-up, figures and a headless desktop of its own. Sourced after
# $bin and $mb are set.

# bench_work NAME COPIES: a work folder in memory when there is room for
# COPIES copies of the file, so that disk writeback, which hits whichever side
# happens to be writing, does not decide the ratios; TW_BENCH_TMP picks it.
bench_work() {
  tmp=${TW_BENCH_TMP:-}
  if [ -z "$tmp" ]; then
    tmp=/tmp
    local shm_kib
    shm_kib=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
    [ -n "$shm_kib" ] && [ "$shm_kib" -gt $(($2 * mb * 1024 + 65536)) ] && tmp=/dev/shm
  fi
  work=$(mktemp -d "$tmp/$1.XXXXXX")
}

desk_pid=""
cleanup() {
  if [ -n "$desk_pid" ]; then
    kill "$desk_pid" 2>/dev/null || true
    wait "$desk_pid" 2>/dev/null || true
  fi
  [ -n "${work:-}" ] && rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
field() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'; }
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# user + system CPU seconds of a running process
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); split($0, f, " "); printf "%.2f", (f[12] + f[13]) / hz }' "/proc/$1/stat"; }
# Waits until something listens on 127.0.0.1:$1.
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
# median (mean of the middle two for an even count), min and max of a file of numbers
summary() {
  sort -g "$1" | awk 'NF { v[n++] = $1 } END {
    m = n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
    printf "median %.2f  min %.2f  max %.2f", m, v[0], v[n - 1] }'
}

# start_desktop PORT: the desktop program with a home of its own and no
# display, waited for on PORT. The bench's client connects from loopback,
# which is asked about like any phone, so it is trusted first.
start_desktop() {
  local home=$work/home
  mkdir -p "$home/run" && chmod 700 "$home/run"
  local desk_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$home" XDG_CONFIG_HOME="$home/config"
    XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run")
  "${desk_env[@]}" "$bin/tarnwick" --trust 127.0.0.1 >/dev/null
  "${desk_env[@]}" "$bin/tarnwick" --headless >"$work/desktop.log" 2>&1 &
  desk_pid=$!
  wait_port "$1" || { echo "the desktop did not start:"; cat "$work/desktop.log"; exit 1; }
  desk_idle=$(status_kib "$desk_pid" VmRSS)
}
