#!/usr/bin/env bash
# The build root of ./dev: a Debian root made once in the system's cache folder from a package
# list, and a run of the clone's ./dev inside it, in a private mount and PID namespace, so that
# no mount or process outlives the run. ./dev decides what the root holds and what runs in it;
# this script owns making the root, what is seen inside, the environment and the signals.
#
#   tools/buildroot.sh SUITE PACKAGES NPM_PACKAGES COMMAND [ARGS...]
#
# runs ./dev COMMAND ARGS... inside the root of Debian SUITE with PACKAGES installed by apt and
# NPM_PACKAGES by npm (each a list separated by spaces). The root's folder is named by a hash of
# the three, so the same lists always find the same root. Messages begin "dev:", being ./dev's.
set -euo pipefail

# The Debian mirror this host's apt already uses; never written down anywhere.
debian_mirror() {
  {
    awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/) { print $i; break } }' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
  } | grep -v -e '-security' -e '^$' | awk '/\/debian\/?$/ { print; found = 1; exit } END { if (!found) exit 1 }'
}

root_dir() {
  local stamp
  stamp=$(printf '%s\n' "$suite" "${packages[@]}" "${npm_packages[@]}" | sort | sha256sum | cut -c1-16)
  echo "/var/cache/quilvane/root-$stamp"
}

# npm's own default registry, no lock file, no install scripts. npm trusts for this one run the
# certificate authorities that the host trusts (a proxy's own among them), not those of the root.
install_npm_packages() {
  local root=$1 status=0
  cp /etc/ssl/certs/ca-certificates.crt "$root/tmp/host-ca.crt" 2>/dev/null || : >"$root/tmp/host-ca.crt"
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root NODE_EXTRA_CA_CERTS=/tmp/host-ca.crt \
    npm install --prefix /opt/quilvane/npm --no-save --ignore-scripts --no-audit --no-fund "${npm_packages[@]}" ||
    status=$?
  rm -rf "$root/tmp/host-ca.crt" "$root/root/.npm"
  return "$status"
}

ensure_root() {
  local root=$1 cache mirror
  [ -f "$root/.complete" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "dev: this host lacks Python 3.14 and pybind11 3; creating the build root needs root (run as root or with sudo)" >&2
    exit 1
  fi
  command -v debootstrap >/dev/null 2>&1 || { apt-get update -qq && apt-get install -y -qq debootstrap; }
  cache=$(dirname "$root")
  mkdir -p "$cache"
  exec 9>"$cache/lock"
  flock 9
  if [ ! -f "$root/.complete" ]; then
    mirror=$(debian_mirror) || { echo "dev: no Debian mirror found in this host's apt sources" >&2; exit 1; }
    echo "dev: creating the Debian $suite build root in $root (once; about a minute)" >&2
    rm -rf "$root.partial"
    # Debian 12's debootstrap has no script for this suite; the sid script serves. Its resolver
    # cannot choose between alternatives (a D-Bus session bus, say), so apt installs the packages.
    # A mirror may serve a frozen snapshot whose Release file has expired; its signature still counts.
    debootstrap --variant=minbase "$suite" "$root.partial" "$mirror" /usr/share/debootstrap/scripts/sid \
      >"$cache/debootstrap.log" 2>&1 ||
      { tail -n 20 "$cache/debootstrap.log" >&2; echo "dev: debootstrap failed (log: $cache/debootstrap.log)" >&2; exit 1; }
    unshare --mount --propagation private -- /bin/bash -c '
      set -e
      root=$1; shift
      mount --rbind /dev "$root/dev"
      mount -t proc proc "$root/proc"
      chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        /bin/bash -c "apt-get -o Acquire::Check-Valid-Until=false update && apt-get install -y --no-install-recommends \"\$@\" && apt-get clean" _ "$@"
    ' _ "$root.partial" "${packages[@]}" >>"$cache/debootstrap.log" 2>&1 ||
      { tail -n 20 "$cache/debootstrap.log" >&2; echo "dev: installing the packages failed (log: $cache/debootstrap.log)" >&2; exit 1; }
    install_npm_packages "$root.partial" >>"$cache/debootstrap.log" 2>&1 ||
      { tail -n 20 "$cache/debootstrap.log" >&2; echo "dev: installing the npm packages failed (log: $cache/debootstrap.log)" >&2; exit 1; }
    touch "$root.partial/.complete"
    mv "$root.partial" "$root"
  fi
  exec 9>&-
}

# Roots of other package lists go once nothing runs in them: each run holds its root's shared
# lock until it ends, and a root is removed only under an exclusive one, so a run is never cut
# off by another clone's newer root. Skipped while a root is being made (its .partial is in use).
remove_unused_roots() {
  local root=$1 cache other
  cache=$(dirname "$root")
  [ "$(id -u)" -eq 0 ] && [ -w "$cache" ] || return 0
  (
    exec 9>"$cache/lock"
    flock -n 9 || exit 0
    for other in "$cache"/root-*; do
      [ "$other" != "$root" ] && [ -d "$other" ] || continue
      (exec 7<"$other" && flock -n -x 7 && rm -rf "$other") 2>/dev/null || true
    done
  )
}

# Makes the root if need be and holds its shared lock on descriptor 8, which the command inherits.
enter_root() {
  local root=$1
  until ensure_root "$root" && exec 8<"$root" && flock -s 8 && [ -f "$root/.complete" ]; do
    exec 8<&-
  done
  remove_unused_roots "$root"
}

# The root's own system: a host folder bound at or inside one of these would hide what the root
# holds there, so such paths are refused. /var/tmp holds nothing of the root's.
system_folders=(/bin /boot /etc /lib /lib32 /lib64 /libx32 /sbin /usr /var)

# The command's environment is made anew: PATH, HOME=/root, TERM, CI and TMPDIR, and of the
# user's variables only these, where they are set: AWS credentials, profile, region, endpoint,
# certificate bundle and the files that hold the rest; NO_COLOR; the proxies; the locale (LANG,
# LANGUAGE and every LC_ variable; LANG is C.UTF-8 when not set).
passed_variables=(
  AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN AWS_PROFILE AWS_REGION AWS_DEFAULT_REGION
  AWS_ENDPOINT_URL AWS_ENDPOINT_URL_S3 AWS_CA_BUNDLE AWS_CONFIG_FILE AWS_SHARED_CREDENTIALS_FILE
  NO_COLOR http_proxy https_proxy no_proxy all_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY ALL_PROXY
  LANG LANGUAGE
)
# Those that name a file: the file is seen inside, read-only, at its real path, or under
# host_files when that lies in the root's own folders; the variable names it there.
file_variables=(AWS_CA_BUNDLE AWS_CONFIG_FILE AWS_SHARED_CREDENTIALS_FILE)
host_files=/run/host

# True when path $1 is folder $2 or lies inside it.
is_inside() {
  case "$1/" in "${2%/}/"*) return 0 ;; esac
  return 1
}

# Sets refusal to why folder $1 may not be bound at its own path inside the root, or to nothing.
bind_refusal() {
  local folder=$1 system
  refusal=''
  [ "$folder" != / ] || { refusal="it is the root folder"; return; }
  ! is_inside "$folder" /var/tmp || return 0
  for system in "${system_folders[@]}"; do
    if is_inside "$folder" "$system"; then refusal="it lies in $system, which the build root has its own of"; return; fi
  done
}

# Adds to binds the folders through which path $1 must be seen inside: the folder that it names
# or lies in (for a file still to be made, the folder that exists), and the same for where its
# links lead. $2 says what the path is, for a refusal; with $3 = warn a refusal only warns.
# Nothing directly in / can be shown, but what names nothing there (a missing file, where a
# dangling link leads) is passed on unbound: the command finds nothing, as it would outside,
# and cannot make it either, the view's top being read-only.
bind_path() {
  local path=$1 what=$2 mode=${3:-} lexical real folder refusal
  lexical=$(realpath -m -s -- "$path")
  real=$(realpath -m -- "$path")
  for folder in "$lexical" "$real"; do
    if [ ! -e "$folder" ] && [ -z "${folder%/*}" ]; then continue; fi
    [ -d "$folder" ] || { folder=${folder%/*}; folder=${folder:-/}; }
    [ -d "$folder" ] || continue
    # The host's own /dev and /sys are bound whole, and /proc is the namespace's.
    if is_inside "$folder" /dev || is_inside "$folder" /proc || is_inside "$folder" /sys; then continue; fi
    bind_refusal "$folder"
    if [ -z "$refusal" ]; then
      binds+=("$folder")
    elif [ "$mode" = warn ]; then
      echo "dev: warning: $what ($path) cannot be seen inside the build root: $folder: $refusal" >&2
    else
      echo "dev: $what ($path) cannot be seen inside the build root: $folder: $refusal" >&2
      exit 2
    fi
  done
}

# Runs the clone's ./dev inside the root. Paths mean the same inside as outside: the clone's
# parent folder, the temporary folder, the working directory, ../shared (also where it links to)
# and every argument that names a path are bound at their own paths. The bound folders' mount
# points are made in the run's own view of the root (see lay_out), so nothing is left behind in it.
run_in_root() {
  local self repo root parent view arg binds=() kept=() read_only=() folder other name file target refusal
  self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/${BASH_SOURCE[0]##*/}"
  repo=$(dirname "$(dirname "$self")")
  suite=$1
  read -r -a packages <<<"$2"
  read -r -a npm_packages <<<"$3"
  shift 3
  root=$(root_dir)
  enter_root "$root"
  parent=$(dirname "$repo")
  if [ "$parent" = / ]; then bind_path "$repo" "the clone"; else bind_path "$parent" "the clone's parent folder"; fi
  bind_path "${TMPDIR:-/tmp}" "the temporary folder TMPDIR"
  bind_path "$PWD" "the working directory"
  [ ! -e "$parent/shared" ] || bind_path "$parent/shared" "../shared" warn
  for arg in "${@:2}"; do
    case $arg in --*=*) arg=${arg#*=} ;; -*) continue ;; esac
    [ -z "$arg" ] || bind_path "$arg" "the argument $arg"
  done
  # A folder inside another one is seen through it.
  while IFS= read -r folder; do
    [ -n "$folder" ] || continue
    for other in "${kept[@]}"; do ! is_inside "$folder" "$other" || continue 2; done
    kept+=("$folder")
  done < <(printf '%s\n' "${binds[@]}" | sort -u)
  # ~/.aws at the root's home, and the files that the AWS variables name, read-only.
  [ ! -d "${HOME:-/nonexistent}/.aws" ] || show_read_only "$(realpath -- "$HOME/.aws")" /root/.aws "~/.aws"
  for name in "${file_variables[@]}"; do
    [ -f "${!name:-}" ] || continue
    file=$(realpath -- "${!name}")
    folder=${file%/*}
    bind_refusal "${folder:-/}"
    target=$file
    [ -z "$refusal" ] || target=$host_files$file
    show_read_only "$file" "$target" "$name (${!name})" && export "$name=$target"
  done
  view="$(dirname "$root")/view"
  mkdir -p "$view"
  exec unshare --mount --pid --propagation private -- /bin/bash "$self" relay \
    "$root" "$view" "$PWD" "${#kept[@]}" "${kept[@]}" "${#read_only[@]}" "${read_only[@]}" \
    "$repo/tools/buildroot_init.py" "$repo/dev" "$@"
}

# Adds host file or folder $1 to read_only, to be seen inside at $2, unless $2 lies in a host
# folder that is bound and lacks it: its mount point would be made on the host. $3 says what it is.
show_read_only() {
  local other
  for other in "${kept[@]}"; do
    if is_inside "$2" "$other" && [ ! -e "$2" ]; then
      echo "dev: warning: $3 cannot be seen inside the build root: $other is the host's there" >&2
      return 1
    fi
  done
  read_only+=("$1" "$2")
}

# ./dev's own process, in the new mount namespace but outside the new PID namespace, whose first
# process is the one it starts here: it forks nothing else before that, since that first process
# is the namespace's init (dev_init) and the namespace ends with it. Signals sent to ./dev's
# process are relayed to the init as real-time signals, so that it can tell them from those sent
# to the whole process group (a Ctrl-C, timeout), which the command gets directly.
dev_relay() {
  local init
  ( trap - INT QUIT; exec setpriv --pdeathsig KILL -- /bin/bash "$0" init "$@" ) <&0 &
  init=$!
  trap 'kill -s RTMIN+1 "$init" 2>/dev/null' HUP
  trap 'kill -s RTMIN+2 "$init" 2>/dev/null' INT
  trap 'kill -s RTMIN+15 "$init" 2>/dev/null' TERM
  # A trap cuts wait short; bash keeps the status of a child that has ended.
  while kill -0 "$init" 2>/dev/null; do wait "$init"; done
  wait "$init"
}

# PID 1 of the run's PID namespace, at first: it makes the run's view of the root, then becomes
# the init (buildroot_init.py) inside it. A signal that comes before the command starts stops
# the run.
dev_init() {
  local root=$1 view=$2 cwd=$3 n=$4
  shift 4
  local binds=("${@:1:n}") folder stopped='' i from to name environment
  shift "$n"
  n=$1
  local read_only=("${@:2:n}")
  shift $((n + 1))
  local init_python=$1 targets=("${binds[@]}")
  shift
  for ((i = 1; i < ${#read_only[@]}; i += 2)); do targets+=("${read_only[i]}"); done
  trap 'stopped=HUP' HUP RTMIN+1
  trap 'stopped=INT' INT RTMIN+2
  trap 'stopped=TERM' TERM RTMIN+15
  shopt -s nullglob dotglob
  mount -t tmpfs -o mode=0755 quilvane-view "$view" && lay_out "" &&
    mount --rbind /dev "$view/dev" && mount -t proc proc "$view/proc" && mount --rbind /sys "$view/sys" ||
    exit 1
  for folder in "${binds[@]}"; do
    mkdir -p "$view$folder" && mount --rbind "$folder" "$view$folder" || exit 1
  done
  for ((i = 0; i < ${#read_only[@]}; i += 2)); do
    from=${read_only[i]} to=$view${read_only[i + 1]}
    if [ -d "$from" ]; then mkdir -p "$to"; else mkdir -p "${to%/*}" && { [ -e "$to" ] || : >"$to"; }; fi &&
      mount --bind "$from" "$to" && mount -o remount,bind,ro "$to" || exit 1
  done
  # A file made in the view's own top would be lost with it: there it fails instead.
  mount -o remount,ro "$view" || exit 1
  [ -z "$stopped" ] || exit $((128 + $(kill -l "$stopped")))
  environment=(PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}"
    TMPDIR="${TMPDIR:-/tmp}" QUILVANE_DEV_INSIDE=1)
  for name in "${passed_variables[@]}" "${!LC_@}"; do
    [ -n "${!name+set}" ] || continue
    # A locale that the root lacks would only make each program warn and fall back to C.
    if [ "$name" != LANGUAGE ] && [[ $name == LANG || $name == LC_* ]] && ! root_has_locale "${!name}"; then continue; fi
    environment+=("$name=${!name}")
  done
  # The command's environment reaches the init on descriptor 3, not on a command line, where
  # anyone could read the secrets in it.
  exec 3< <(printf '%s\0' "${environment[@]}")
  exec chroot "$view" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 /usr/bin/python3 -I -S "$init_python" "$cwd" "$@"
}

# True when the root has locale $1, which glibc names with its codeset in lower case without
# dashes (C.UTF-8 is C.utf8). An empty value is no locale, and serves anywhere.
root_has_locale() {
  local wanted=${1,,} known
  wanted=${wanted//-/}
  case $wanted in '' | c | posix | c.utf8) return 0 ;; esac
  [ -n "${root_locales+set}" ] || root_locales=$(chroot "$view" /usr/bin/locale -a 2>/dev/null)
  while IFS= read -r known; do
    known=${known,,}
    [ "${known//-/}" != "$wanted" ] || return 0
  done <<<"$root_locales"
  return 1
}

# Lays out the root's folder $1 ("" for the top) in the run's view, a memory file system: each
# entry is bound as it is, but a folder that a bound folder lies in is made anew, a memory file
# system of its own that stays writable as the root's folder was, and laid out a level deeper,
# so that every mount point is made in the view, none in the root.
lay_out() {
  local dir=$1 entry path folder inside
  for entry in "$root$dir"/*; do
    path=$dir/${entry##*/}
    inside=''
    for folder in "${targets[@]}"; do
      [ "$folder" != "$path" ] || continue 2
      ! is_inside "$folder" "$path" || inside=$folder
    done
    case $path in
      /dev|/proc|/sys) mkdir "$view$path" ;;
      *)
        if [ -n "$inside" ]; then
          if [ -L "$entry" ]; then
            echo "dev: $inside cannot be seen inside the build root: $path is a link there" >&2
            return 1
          fi
          mkdir "$view$path" && { [ ! -d "$entry" ] || {
            mount -t tmpfs -o mode="$(stat -c %a "$entry")" quilvane-view "$view$path" && lay_out "$path"; }; }
        elif [ -L "$entry" ]; then
          cp -P -- "$entry" "$view$path"
        elif [ -d "$entry" ]; then
          mkdir "$view$path" && mount --rbind "$entry" "$view$path"
        else
          : >"$view$path" && mount --bind "$entry" "$view$path"
        fi
        ;;
    esac || return 1
  done
}

# The steps inside the new namespaces run as they always have, without errexit: a command's
# status is what they report.
case ${1:-} in
  relay) set +euo pipefail; shift; dev_relay "$@" ;;
  init) set +euo pipefail; shift; dev_init "$@" ;;
  *) run_in_root "$@" ;;
esac
