"""Ending the helper processes a test or benchmark started."""
import subprocess


def stop(proc, timeout=5):
    """Ends a child we started, by its own id: SIGTERM, then SIGKILL after `timeout` s."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def dump_stacks(pid, path):
    """Where the threads of process `pid` stand (gdb's backtraces), into the file `path`."""
    with open(path, "wb") as f:
        subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt"],
                       stdout=f, stderr=subprocess.STDOUT, timeout=60)
