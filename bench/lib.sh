# Shared by the benchmark scripts that run servers: sourced, not run.
#
#   . "$(dirname "$0")/lib.sh"
#   bench_build            # sets bin, tools (BUILD=dir reuses a build)
#   bench_workdir NAME     # sets work; everything started is stopped on exit
#   start_registry VAR BASE  # the benchmark registry on a free port (its
#                            # package list goes to $work/packages.txt)
#   secs CMD...; minof N...  # wall time of one run; the least of several
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/bench/out"
mkdir -p "$out"

bench_build() {
  local build="${BUILD:-$root/build-bench}"
  if [ -z "${BUILD:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLATCH_BENCH=ON \
      -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" >/dev/null
  fi
  bin="$build/quenlatch"
  tools="$build/bench"
}

pids=()
bench_workdir() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# start_registry VAR PUBLIC_BASE: serves bench/out/tarballs; PUBLIC_BASE is
# written into the documents' tarball URLs ("" for the registry's own
# address). The port goes into VAR.
start_registry() {
  local var=$1 base=$2 port
  port=$(free_port)
  [ -n "$base" ] || base="http://127.0.0.1:$port/"
  "$tools/registry" "$port" "$out/tarballs" "$base" >"$work/packages.txt" 2>>"$work/registry.log" &
  pids+=($!)
  wait_port "$port"
  printf -v "$var" '%s' "$port"
}

# start_proxy VAR NAME UPSTREAM_PORT [flags...]: a proxy in a directory of
# its own under $work; its port goes into VAR, its log to $work/NAME.log.
start_proxy() {
  local var=$1 name=$2 upstream=$3 port
  shift 3
  port=$(free_port)
  mkdir -p "$work/$name"
  (cd "$work/$name" && exec "$bin" proxy start -port "$port" -upstream "http://127.0.0.1:$upstream" "$@" \
    >/dev/null 2>"$work/$name.log") &
  pids+=($!)
  wait_port "$port"
  printf -v "$var" '%s' "$port"
}

now() { date +%s.%N; }
secs() {  # wall time of one run of "$@"
  local s e
  s=$(now)
  "$@" >/dev/null 2>&1 || true
  e=$(now)
  echo "$s $e" | awk '{print $2 - $1}'
}
minof() { printf '%s\n' "$@" | sort -g | head -1; }
