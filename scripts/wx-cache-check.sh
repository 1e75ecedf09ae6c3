# The cached wxMSW's trust check, sourced by scripts/build-windows. The cache's libraries are
# linked into every exe, the signed release's too: only root may be able to change them, and
# they must be the files the build installed. Needs `sudo` (an array, empty for root) and `log`.

WX_LIST=.tamo-files.sha256
wx_no_list="it has no checksum list"

# Prints the first path at DIR, above it or below it that someone other than root could change
# (with its owner and mode), or nothing. Folders above may be world-writable when sticky (/tmp).
wx_not_root_only() {
  local dir p st
  dir=$(realpath -e "$1") || { echo "$1 does not exist"; return; }
  p=$(dirname "$dir")
  while :; do
    st=$(stat -c '%u %a' "$p")
    if [ "${st%% *}" != 0 ] || { (( 8#${st#* } & 8#022 )) && ! (( 8#${st#* } & 8#1000 )); }; then
      echo "$p (owner uid ${st%% *}, mode ${st#* })"
      return
    fi
    [ "$p" != / ] || break
    p=$(dirname "$p")
  done
  find "$dir" \( ! -uid 0 -o \( ! -type l -perm /022 \) \) -printf '%p (owner uid %U, mode %m)\n' -quit
}

# What the install holds, one line per entry in a fixed order: the checksum of each file, the
# target of each link, and any other kind of entry by name. The list itself is left out.
wx_manifest() {
  (cd "$1" &&
    find . -type f ! -path "./$WX_LIST" -print0 | LC_ALL=C sort -z | xargs -0r sha256sum -- &&
    find . -type l -printf 'link %p -> %l\n' | LC_ALL=C sort &&
    find . ! -type f ! -type l ! -type d -printf 'other %y %p\n' | LC_ALL=C sort)
}

# Why DIR cannot be trusted, or nothing when it can.
wx_cache_problem() {
  local dir=$1 who
  who=$(wx_not_root_only "$dir")
  if [ -n "$who" ]; then
    echo "someone other than root can change it: $who"
  elif [ ! -f "$dir/$WX_LIST" ]; then
    echo "$wx_no_list"
  elif ! wx_manifest "$dir" | cmp -s - "$dir/$WX_LIST"; then
    echo "its files differ from the checksums written when it was built:" \
      "$(wx_manifest "$dir" | diff "$dir/$WX_LIST" - | grep '^[<>]' | head -3 | tr '\n' ' ')"
  fi
}

wx_write_list() {
  wx_manifest "$1" | "${sudo[@]}" tee "$1/$WX_LIST" >/dev/null
}

# Installs the staged prefix STAGED with its stamp as DEST: owned by root, writable by root
# only, its checksum list written, and put in place with one rename.
wx_install_cache() {
  local staged=$1 stamp=$2 dest=$3
  "${sudo[@]}" rm -rf "$dest.new" "$dest"
  "${sudo[@]}" cp -a "$staged" "$dest.new"
  "${sudo[@]}" cp "$stamp" "$dest.new/.tamo-stamp"
  "${sudo[@]}" chown -R -h 0:0 "$dest.new"
  "${sudo[@]}" chmod -R go-w "$dest.new"
  wx_write_list "$dest.new"
  "${sudo[@]}" mv "$dest.new" "$dest"
}
