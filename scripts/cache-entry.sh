# A folder the test suites make once and keep under /var/cache/tamo-updater (the Wine root,
# the guest kernel), sourced by their scripts. Needs `sudo` (an array, empty for root) and `log`.
#
# An entry is FAMILY/<name>-<key>, the key naming what went into it. Each has a lock,
# FAMILY/<key>.lock: held shared while the entry is checked or used, alone while it is made.
# So two runs at once wait for each other instead of making it twice, an entry is never made
# again under a run that uses it, and an entry of an older key is removed once nobody uses it.

# The lock of the entry at DIR.
cache_lock_of() { echo "$(dirname "$1")/${1##*-}.lock"; }

# Removes the entries of FAMILY matching GLOB (a pattern of names) other than KEEP that nobody
# uses now (their lock is free). The locks stay: a run may be waiting on one.
cache_remove_older() {
  local family=$1 glob=$2 keep=$3 dir lock fd
  for dir in "$family"/$glob; do
    [ -d "$dir" ] && [ "$dir" != "$keep" ] && [[ $dir != *.new ]] || continue
    lock=$(cache_lock_of "$dir")
    [ -e "$lock" ] || continue
    exec {fd}<"$lock"
    if flock -n -x "$fd"; then
      log "removing $dir (made for another version or recipe)"
      "${sudo[@]}" rm -rf "$dir" "$dir.new"
    fi
    exec {fd}<&-
  done
}

# cache_entry DEST GLOB PROBLEM MAKE [ARGS...]: makes sure the entry DEST can be used and
# prints its folder. `PROBLEM DEST ARGS...` prints why it cannot be used, or nothing;
# `MAKE DEST ARGS...` makes it (writing its stamp last). When made, the other entries of its
# family matching GLOB that nobody uses are removed.
cache_entry() {
  local dest=$1 glob=$2 problem_fn=$3 make_fn=$4 lock problem lockfd
  shift 4
  "${sudo[@]}" mkdir -p -m 0755 "$(dirname "$dest")"
  lock=$(cache_lock_of "$dest")
  [ -e "$lock" ] || "${sudo[@]}" touch "$lock"
  exec {lockfd}<"$lock"
  flock -s "$lockfd"
  problem=$("$problem_fn" "$dest" "$@")
  if [ -n "$problem" ]; then
    # Made alone: runs that use it end first, a second run waits and then finds it made.
    flock -x "$lockfd"
    problem=$("$problem_fn" "$dest" "$@")
    if [ -n "$problem" ]; then
      [ ! -d "$dest" ] || log "$dest cannot be used ($problem): making it again"
      "$make_fn" "$dest" "$@"
      problem=$("$problem_fn" "$dest" "$@")
      [ -z "$problem" ] || { log "the new $dest fails its own check: $problem"; exit 1; }
      cache_remove_older "$(dirname "$dest")" "$glob" "$dest"
    fi
  fi
  flock -u "$lockfd"
  exec {lockfd}<&-
  echo "$dest"
}

# cache_hold DIR PROBLEM [ARGS...]: takes the entry's lock shared on a descriptor that stays
# open across exec (the caller execs what uses the entry, which holds it until it ends), then
# checks it once more; exits when it cannot be used.
cache_hold() {
  local dir=$1 problem_fn=$2 problem lock
  shift 2
  lock=$(cache_lock_of "$dir")
  [ -e "$lock" ] || { log "$dir has no lock: not an entry of the cache"; exit 1; }
  exec {cache_hold_fd}<"$lock"
  flock -s "$cache_hold_fd"
  problem=$("$problem_fn" "$dir" "$@")
  [ -z "$problem" ] || { log "$dir cannot be used: $problem"; exit 1; }
}
