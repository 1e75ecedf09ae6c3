# Sourced by the scripts that build: how many jobs to run at once.
# TAMO_JOBS when set; otherwise one per core (nproc), as many as the available memory holds
# at ~1.5 GiB a job (a C++ compile of a wxWidgets file, or a GUI test with its own Xvfb,
# stays well below that), and at least one.
tamo_jobs() {
  if [ -n "${TAMO_JOBS:-}" ]; then
    echo "$TAMO_JOBS"
    return
  fi
  local cores avail_kib by_memory
  cores=$(nproc 2>/dev/null || echo 2)
  avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
  by_memory=$(( ${avail_kib:-3145728} / 1572864 ))
  [ "$by_memory" -lt "$cores" ] && cores=$by_memory
  [ "$cores" -lt 1 ] && cores=1
  echo "$cores"
}
