#!/usr/bin/env bash
# What ./dev does on the host around the build root, which ./dev test cannot see from inside it:
# signals that stop a run, the paths that are seen inside, the environment that reaches the
# command, and the cached root left as it was. Runs on the host (CI runs it from .ci/run) with
# bash, coreutils and util-linux only, mostly on a scratch clone that holds just ./dev, its
# tools/ and an empty CMake project, so that no real build is made; the runs of the command
# itself (a failed input among good ones, --credentials against a local S3 server) use this
# clone's ./dev and its build. The build root must exist already (./dev test makes it).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
failures=0

ok() { echo "ok - $1"; }
fail() {
  echo "FAIL - $1" >&2
  failures=$((failures + 1))
}
now_ms() { echo $((${EPOCHREALTIME//[!0-9]/} / 1000)); }

roots=()
for candidate in /var/cache/quilvane/root-*; do
  [ ! -f "$candidate/.complete" ] || roots+=("$candidate")
done
if [ "${#roots[@]}" -ne 1 ]; then
  echo "dev_test: want exactly one build root in /var/cache/quilvane, found ${#roots[@]}; run ./dev test first" >&2
  exit 1
fi
root=${roots[0]}

# The cached root, but for the folders where runs write on purpose.
root_listing() {
  find "$root" -xdev \( -path "$root/proc" -o -path "$root/sys" -o -path "$root/dev" -o -path "$root/tmp" \
    -o -path "$root/root" -o -path "$root/var/cache" -o -path "$root/var/log" \) -prune -o -print | sort
}
before=$(root_listing)

# The scratch layout: a clone in a temporary folder, ../shared beside it as a link to a folder in
# /var/tmp, which the build root has its own of, and more folders there, all outside the clone's
# parent folder and the temporary folder.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quilvane-dev-test.XXXXXX")
outside=$(mktemp -d /var/tmp/quilvane-dev-test.XXXXXX)
server=''
stop_server() {
  [ -n "$server" ] || return 0
  kill -s TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=''
}
trap 'stop_server; rm -rf "$scratch" "$outside"' EXIT
clone=$scratch/clone
mkdir -p "$clone/tools" "$outside/shared/data/volume-185" "$outside/in" "$outside/out" "$outside/linked" "$outside/work"
cp "$repo/dev" "$clone/dev"
cp "$repo/tools/buildroot.sh" "$repo/tools/buildroot_init.py" "$clone/tools/"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(scratch NONE)\noption(QUILVANE_TESTS "" OFF)\n' \
  >"$clone/CMakeLists.txt"
ln -s "$outside/shared" "$scratch/shared"
echo chunk >"$outside/shared/data/volume-185/chunk"
echo input >"$outside/in/file"
echo linked >"$outside/linked/file"
ln -s "$outside/linked/file" "$scratch/link"
# Links that lead nowhere: into the root folder, and into a system folder.
ln -s /quilvane-dev-test-gone "$scratch/dangling"
ln -s /usr/quilvane-dev-test-gone "$scratch/dangling-usr"
# Started: writes its marker, then waits for a signal. "count" counts the SIGINTs it gets and
# exits with 10 + their number a second after the first; "plain" leaves every signal to Python.
cat >"$scratch/payload.py" <<'PY'
import signal, sys, time
mode, marker = sys.argv[1], sys.argv[2]
hits = []
if mode == "count":
    signal.signal(signal.SIGINT, lambda *_: hits.append(1))
open(marker, "w").close()
deadline = time.monotonic() + 60
while not hits and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(1)
sys.exit(10 + len(hits))
PY
cd "$clone"
./dev shell -c true  # configures the scratch project, so that later runs start at once

# Starts ./dev ARGS... in the background in a session of its own, with SIGINT and SIGQUIT at
# their defaults whatever this script inherited, and waits for the marker $marker. Its output
# goes to $log.
log=$scratch/run.log
start() {
  rm -f "$marker"
  setsid env --default-signal=INT,QUIT ./dev "$@" >"$log" 2>&1 &
  pid=$!
  local waited=0
  until [ -e "$marker" ]; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$waited" -ge 300 ]; then
      echo "dev_test: ./dev $* did not start: $(tail -n 5 "$log")" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  # setsid made it the leader of its own process group, as a shell makes a job.
  read -r -a stat <"/proc/$pid/stat"
  [ "${stat[4]}" = "$pid" ] || { echo "dev_test: ./dev is not a process group leader" >&2; exit 1; }
}

# Sends signal $2 to $1 (the ./dev process, or -PID for its process group, as a terminal does),
# then checks the exit status and that the run ended within $4 ms.
expect_stop() {
  local target=$1 signal=$2 want=$3 limit=$4 what=$5 sent status elapsed
  sent=$(now_ms)
  kill -s "$signal" -- "$target"
  status=0
  wait "$pid" || status=$?
  elapsed=$(($(now_ms) - sent))
  if [ "$status" = "$want" ] && [ "$elapsed" -le "$limit" ]; then
    ok "$what: status $status after $elapsed ms"
  else
    fail "$what: status $status (want $want) after $elapsed ms (at most $limit): $(tail -n 5 "$log")"
  fi
}

marker=$scratch/started
start python "$scratch/payload.py" plain "$marker"
expect_stop "$pid" TERM 143 1000 "kill -TERM stops a Python command"
start shell -c "touch '$marker'; sleep 60; true"
expect_stop "$pid" TERM 143 1000 "kill -TERM stops a shell and its child"
start python "$scratch/payload.py" plain "$marker"
expect_stop "$pid" HUP 129 1000 "kill -HUP stops a Python command"
start python "$scratch/payload.py" plain "$marker"
expect_stop "-$pid" INT 130 1000 "SIGINT to the process group (Ctrl-C) stops a Python command"
# The command gets one SIGINT, whether the group got it (and ./dev's process with it) or only
# ./dev's process did.
start python "$scratch/payload.py" count "$marker"
expect_stop "-$pid" INT 11 2000 "SIGINT to the process group reaches the command once"
start python "$scratch/payload.py" count "$marker"
expect_stop "$pid" INT 11 2000 "kill -INT reaches the command once"

rm -f "$marker"
sent=$(now_ms)
status=0
timeout 5 env --default-signal=INT ./dev python "$scratch/payload.py" plain "$marker" || status=$?
elapsed=$(($(now_ms) - sent))
if [ "$status" = 124 ] && [ -e "$marker" ] && [ "$elapsed" -le 6000 ]; then
  ok "timeout 5 stops the run: status 124 after $elapsed ms"
else
  fail "timeout 5: status $status (want 124) after $elapsed ms (at most 6000)"
fi

# Paths outside the clone's parent folder: ../shared as a link, an argument elsewhere, an
# argument that is a link, a file still to be made, and the working directory.
check() {
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then ok "$what"; else fail "$what: $out"; fi
}
check "../shared is seen inside where it links to" \
  ./dev shell -c 'test "$(cat ../shared/data/volume-185/chunk)" = chunk'
check "an argument outside the clone's parent folder is seen inside" \
  ./dev shell -c 'test "$(cat "$0")" = input' "$outside/in/file"
check "an argument that is a link is seen inside with what it links to" \
  ./dev shell -c 'test "$(cat "$0")" = linked' "$scratch/link"
check "an output still to be made lands on the host" \
  ./dev shell -c 'echo made >"${0#--to=}"' "--to=$outside/out/new"
[ "$(cat "$outside/out/new" 2>/dev/null)" = made ] && ok "the output is on the host" || fail "the output is not on the host"
(cd "$outside/work" && "$clone/dev" shell -c 'touch here') &&
  [ -e "$outside/work/here" ] && ok "a working directory elsewhere is the host's" ||
  fail "a working directory elsewhere is not the host's"
check "/dev/null is seen inside as it is" ./dev shell -c 'test -c "$0"' /dev/null
# What names nothing is passed on as it is, for the command to find nothing there.
check "an argument that names nothing in / is passed on" \
  ./dev shell -c 'test ! -e "$0"' /quilvane-dev-test-nothing
check "a link that leads nowhere is passed on, and is a link inside" \
  ./dev shell -c 'test -L "$0" && test ! -e "$0"' "$scratch/dangling"
check "a file cannot be made in the view's own top, and is made nowhere" \
  ./dev shell -c '! : 2>/dev/null >/quilvane-dev-test-made'
[ ! -e /quilvane-dev-test-made ] && ok "nothing was made in the host's /" || fail "/quilvane-dev-test-made was made on the host"
# The clone's ../shared lies in /var/tmp, so /var is laid out anew: still writable, as in the root.
check "a root folder laid out anew stays writable" \
  ./dev shell -c 'touch /var/quilvane-dev-test && test -f /var/quilvane-dev-test'

# Paths that would hide the root's own folders are refused before anything runs.
refused() {
  local what=$1 out status=0
  shift
  out=$("$@" 2>&1) || status=$?
  if [ "$status" = 2 ] && [[ "$out" == "dev: "*"cannot be seen inside the build root"* ]]; then
    ok "refused: $what"
  else
    fail "not refused as it should be: $what (status $status): $out"
  fi
}
refused "an argument in /usr" ./dev shell -c true /usr/share
refused "a file in /etc" ./dev shell -c true /etc/hostname
refused "an option's value in /usr" ./dev shell -c true --sweep=/usr/sweep.png
refused "the root folder" ./dev shell -c true /
refused "a working directory in /etc" bash -c "cd /etc && '$clone/dev' shell -c true"
refused "a link that leads nowhere in /usr" ./dev shell -c true "$scratch/dangling-usr"

# A ../shared that leads into the root's own folders cannot be shown: said, and the run goes on.
mkdir -p "$scratch/second/clone"
cp -R "$clone/dev" "$clone/tools" "$clone/CMakeLists.txt" "$scratch/second/clone/"
ln -s /usr/share "$scratch/second/shared"
status=0
out=$("$scratch/second/clone/dev" shell -c 'test -L ../shared' 2>&1) || status=$?
if [ "$status" = 0 ] && [[ "$out" == *"dev: warning: ../shared"*"cannot be seen inside the build root"* ]]; then
  ok "a ../shared that leads into /usr is warned about"
else
  fail "a ../shared that leads into /usr (status $status): $out"
fi

# The environment: the user's AWS, NO_COLOR, proxy and locale variables reach the command, the
# rest stays out, a locale the root lacks is left out, and no value is on a command line inside.
mkdir -p "$scratch/home/.aws"
echo '[default]' >"$scratch/home/.aws/config"
passed=(AWS_ACCESS_KEY_ID=fake-key-id AWS_SECRET_ACCESS_KEY=fake-dev-test-secret AWS_SESSION_TOKEN=fake-token
  AWS_PROFILE=fake-profile AWS_REGION=us-east-1 AWS_DEFAULT_REGION=us-west-2 AWS_ENDPOINT_URL=http://127.0.0.1:9
  AWS_ENDPOINT_URL_S3=http://127.0.0.1:9 NO_COLOR=1 http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9
  all_proxy=http://127.0.0.1:9 no_proxy=localhost HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
  ALL_PROXY=http://127.0.0.1:9 NO_PROXY=localhost LANG=C.UTF-8 LANGUAGE=en LC_TIME=POSIX LC_MESSAGES=C)
# shellcheck disable=SC2016
expect='for item; do name=${item%%=*}; [ "${!name-unset}" = "${item#*=}" ] || { echo "$name=${!name-unset}"; exit 1; }; done'
check "the AWS, NO_COLOR, proxy and locale variables reach the command, no others" \
  env "${passed[@]}" QUILVANE_DEV_TEST_OTHER=1 AWS_EC2_METADATA_DISABLED=true LC_NUMERIC=xx_XX.UTF-8 \
  HOME="$scratch/home" ./dev shell -c "$expect" variables "${passed[@]}" QUILVANE_DEV_TEST_OTHER=unset \
  AWS_EC2_METADATA_DISABLED=unset LC_NUMERIC=unset
# shellcheck disable=SC2016
check "a secret is on no command line inside" env AWS_SECRET_ACCESS_KEY=fake-dev-test-secret ./dev shell -c \
  'for line in /proc/[0-9]*/cmdline; do [[ $(tr "\0" " " <"$line") != *"$AWS_SECRET_ACCESS_KEY"* ]] || exit 1; done'
check "~/.aws is seen inside, read-only" env HOME="$scratch/home" \
  ./dev shell -c 'test "$(cat ~/.aws/config)" = "[default]" && ! : 2>/dev/null >>~/.aws/config'
check "a file an AWS variable names is seen inside at its own path, read-only" env AWS_CONFIG_FILE="$outside/in/file" \
  ./dev shell -c 'test "$AWS_CONFIG_FILE" = "$0" && test "$(cat "$0")" = input && ! : 2>/dev/null >>"$0"' \
  "$(realpath "$outside/in/file")"
# The root has an os-release of its own, a testing one.
check "a file an AWS variable names in a system folder is the host's, under /run/host" \
  env AWS_CA_BUNDLE=/etc/os-release ./dev shell -c \
  '[[ $AWS_CA_BUNDLE == /run/host/* ]] && test "$(sha256sum <"$AWS_CA_BUNDLE")" = "$0"' "$(sha256sum </etc/os-release)"

# The command itself, with this clone's build: a dangling link among the inputs is one failed
# input, and the rest is drawn. The chunk comes from the tests' fixture builder.
"$repo/dev" python -c 'import sys; sys.path.insert(0, sys.argv[1]); import level2_builder as b
open(sys.argv[2], "wb").write(b.chunk([b.radial(0.0, [120] * 300)]))' "$repo/tests" "$outside/in/chunk" >"$log" 2>&1 ||
  { echo "dev_test: the build of this clone failed: $(tail -n 20 "$log")" >&2; exit 1; }
status=0
(cd "$repo" && ./dev render "$scratch/dangling" "$outside/in/chunk" -o "$outside/out/drawn") >"$log" 2>&1 || status=$?
if [ "$status" = 1 ] && [ -f "$outside/out/drawn/chunk.png" ] && grep -q "$scratch/dangling" "$log" &&
  ! grep -q "cannot be seen inside" "$log"; then
  ok "a dangling link among the inputs is one failed input"
else
  fail "a dangling link among the inputs (status $status): $(tail -n 5 "$log")"
fi

# --credentials against a local S3 server that checks every request: the fake key reaches the
# command through the AWS variables, through ~/.aws with a profile, and through a credentials
# file elsewhere; anonymous and wrongly signed reads are refused. The runs get only the
# variables given here, none of this host's.
mkdir -p "$scratch/s3" "$scratch/aws-home/.aws"
key=(AKIAQUILVANEFAKETEST quilvane-fake-secret-for-tests-only)  # as tests/host/s3_auth_server.py
printf '[quilvane-fake]\naws_access_key_id = %s\naws_secret_access_key = %s\n' "${key[@]}" \
  >"$scratch/aws-home/.aws/credentials"
cp "$scratch/aws-home/.aws/credentials" "$outside/in/credentials"
env -i PATH="$PATH" HOME="$scratch" "$repo/dev" python "$repo/tests/host/s3_auth_server.py" "$scratch/s3" \
  >"$scratch/s3/server.log" 2>&1 &
server=$!
waited=0
until [ -e "$scratch/s3/url" ]; do
  if ! kill -0 "$server" 2>/dev/null || [ "$waited" -ge 600 ]; then
    echo "dev_test: the S3 server did not start: $(tail -n 20 "$scratch/s3/server.log")" >&2
    exit 1
  fi
  sleep 0.1
  waited=$((waited + 1))
done
url=$(cat "$scratch/s3/url")
# s3_render WANT WHAT NAME VARIABLE=VALUE... -- OPTION...: renders the private chunk into
# out/s3-NAME with those variables and options, and wants status WANT, with a picture for 0.
s3_render() {
  local want=$1 what=$2 out=$outside/out/s3-$3 variables=() status=0 drawn=no
  shift 3
  while [ "$1" != -- ]; do variables+=("$1"); shift; done
  shift
  (cd "$repo" && env -i PATH="$PATH" HOME="$scratch" AWS_DEFAULT_REGION=us-east-1 "${variables[@]}" \
    ./dev render s3://quilvane-private/KTST/1/chunk -o "$out" "$@") >"$log" 2>&1 || status=$?
  [ ! -f "$out/chunk.png" ] || drawn=yes
  if [ "$status" = "$want" ] && [ "$drawn" = "$([ "$want" = 0 ] && echo yes || echo no)" ]; then
    ok "$what: status $status"
  else
    fail "$what: status $status (want $want), picture: $drawn: $(tail -n 3 "$log")"
  fi
}
s3_render 1 "an anonymous read of the private bucket is refused" anonymous -- --endpoint-url "$url"
s3_render 0 "--credentials with the AWS variables" variables \
  AWS_ACCESS_KEY_ID="${key[0]}" AWS_SECRET_ACCESS_KEY="${key[1]}" -- --endpoint-url "$url" --credentials
s3_render 1 "--credentials with a wrong secret is refused" wrong \
  AWS_ACCESS_KEY_ID="${key[0]}" AWS_SECRET_ACCESS_KEY=wrong -- --endpoint-url "$url" --credentials
s3_render 0 "--credentials with a profile of ~/.aws and AWS_ENDPOINT_URL" profile \
  HOME="$scratch/aws-home" AWS_PROFILE=quilvane-fake AWS_ENDPOINT_URL="$url" -- --credentials
s3_render 0 "--credentials with AWS_SHARED_CREDENTIALS_FILE elsewhere" file \
  AWS_SHARED_CREDENTIALS_FILE="$outside/in/credentials" AWS_PROFILE=quilvane-fake -- --endpoint-url "$url" --credentials
stop_server

# A root of another package list stays while a run holds it, and goes at the next run after.
other_root=$(dirname "$root")/root-0000devtestother
mkdir -p "$other_root" && touch "$other_root/.complete"
(exec 7<"$other_root" && flock -s 7 && exec sleep 30) &
holder=$!
sleep 0.5
(cd "$clone" && ./dev shell -c true) >"$log" 2>&1 || true
if [ -d "$other_root" ]; then ok "a root in use by another run is kept"; else fail "a root in use was removed"; fi
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
(cd "$clone" && ./dev shell -c true) >"$log" 2>&1 || true
if [ ! -d "$other_root" ]; then ok "a root of another package list goes once unused"; else
  fail "an unused root of another package list was left"; rm -rf "$other_root"
fi

after=$(root_listing)
if [ "$before" = "$after" ]; then
  ok "the build root is as it was"
else
  fail "the build root changed: $(diff <(echo "$before") <(echo "$after") | head -20)"
fi

if [ "$failures" -gt 0 ]; then
  echo "dev_test: $failures failed" >&2
  exit 1
fi
echo "dev_test: all passed"
