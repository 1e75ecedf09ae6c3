#!/usr/bin/python3
"""Device mounted -> firmware on it, for the real updater against the simulated TAMO device.

    sudo tests/tools/with-display bench/latency.py BUILD/app/tamo-updater [--runs N] [--size-mib M]

Root only (a private mount namespace, loop devices). The measurement is the latency row of
bench/run (bench/device_rows.py), alone: per run the updater is started and left waiting,
a disk with vendor "Ardento" is plugged in, and the clock runs from the mount of its
partition until the whole firmware file is on it under its own name. Also printed: the
copy's own time for that size on the same kind of device (the probe in BUILD/bench)."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import benchlib as bl  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--size-mib", type=int, default=4)
    args = ap.parse_args()
    exe = os.path.abspath(args.exe)
    probe = os.path.join(os.path.dirname(os.path.dirname(exe)), "bench", "tamo_bench_probe")
    with tempfile.TemporaryDirectory(prefix="tamo-latency-") as folder:
        out = os.path.join(folder, "rows.json")
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "device_rows.py"), "--only", "latency",
                        "--probe", probe, "--updater", exe, "--out", out,
                        "--latency-runs", str(args.runs), "--latency-mib", str(args.size_mib)], check=True)
        with open(out) as f:
            lat = json.load(f)["latency"]
    if "skipped" in lat:
        raise SystemExit("latency: skipped: " + lat["skipped"])
    times = lat["ms"]
    print("mount to firmware on the device (%d MiB, ext4 on loop, %d runs): median %.0f ms, "
          "p95 %.0f ms, min %.0f ms, max %.0f ms; the copy alone: %.0f ms"
          % (lat["mib"], len(times), bl.median(times), bl.quantile(times, 0.95), min(times), max(times),
             bl.median(lat["copy_ms"])))


if __name__ == "__main__":
    main()
