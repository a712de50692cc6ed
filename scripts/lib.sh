# Shared helpers for scripts/run, scripts/test and bench/run-http. Source it; it defines functions only
# (plus VEMO_REPO and PY).

VEMO_REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

log() { printf '==> %s\n' "$*" >&2; }
die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

# The Debian python has the test modules (python3-pytest and friends); a python3 earlier in PATH, such
# as a pyenv shim, usually does not.
pick_python() {
  local c
  for c in /usr/bin/python3 python3; do
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import pytest, requests, pymysql, redis' 2>/dev/null; then
      echo "$c"
      return 0
    fi
  done
  echo /usr/bin/python3
}
export PY
PY="$(pick_python)"

# Ports already handed out by this shell, so two calls never return the same one before it is bound.
_VEMO_TAKEN_PORTS=" "

port_in_use() {
  # A connect that succeeds means something listens there.
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Prints a free loopback TCP port. Chosen below the kernel's ephemeral range so outgoing connections
# cannot grab it between the choice and the bind.
free_port() {
  local p i
  for ((i = 0; i < 500; i++)); do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 12000))
    [[ $_VEMO_TAKEN_PORTS == *" $p "* ]] && continue
    port_in_use "$p" && continue
    _VEMO_TAKEN_PORTS+="$p "
    echo "$p"
    return 0
  done
  die "no free port found"
}

# A random secret of hex digits (default 24 characters).
random_hex() {
  od -An -tx1 -N"$(((${1:-24} + 1) / 2))" /dev/urandom | tr -d ' \n' | cut -c1-"${1:-24}"
}

# Sends one POST to a GET-only route (answered without any I/O) and succeeds when the answer is HTTP 200.
http_ready() {
  local port=$1 status=""
  # The braces keep the 2>/dev/null from becoming permanent for the shell.
  { exec {fd}<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || return 1
  printf '%s\r\n' 'POST /vemo/admin/user/session HTTP/1.1' 'Host: 127.0.0.1' 'Content-Length: 0' \
    'Connection: close' '' 2>/dev/null 1>&"$fd"
  IFS= read -r -t 5 status <&"$fd" || true
  exec {fd}<&-
  [[ $status == "HTTP/1.1 200"* ]]
}

# wait_http PORT PID SECONDS: waits until the server answers; fails early when the process has gone.
wait_http() {
  local port=$1 pid=$2 limit=${3:-60} i
  for ((i = 0; i < limit * 10; i++)); do
    http_ready "$port" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop_pid PID [SECONDS]: TERM, wait, then KILL. Only for processes this shell started.
stop_pid() {
  local pid=$1 limit=${2:-10} i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

# configure_build DIR [cmake args...]: configures once; later calls reuse the cache.
configure_build() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$VEMO_REPO" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >&2
  fi
}

# Writes a stand-in for the nginx program: the service reloads nginx after blacklist changes, and
# outside a deployment that must never signal a system-wide nginx. Each call appends its arguments as
# one line to CALLS_FILE; the exit status is read from RC_FILE when it exists (default 0).
write_nginx_stub() {
  local path=$1 calls=$2 rcfile=$3
  mkdir -p "$(dirname "$path")"
  cat >"$path" <<EOF
#!/bin/sh
echo "\$*" >>'$calls'
[ -f '$rcfile' ] && exit "\$(cat '$rcfile')"
exit 0
EOF
  chmod 755 "$path"
}
