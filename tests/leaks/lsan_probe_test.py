#!/usr/bin/python3
"""LeakSanitizer reports leaks of our own code that the GLib main loop called back, with
the project's suppressions in force, and the suppressions cover all that the toolkit
itself keeps in such a program.

The probe runs twice: with the fast unwinder the test runs use (its stacks stop in the
first library built without frame pointers) and with full stacks, which run through
GLib's and GTK's main loop, where a suppression naming a whole library would match.

Usage: lsan_probe_test.py WITH_DISPLAY PROBE SUPPRESSIONS
"""
import os
import re
import subprocess
import sys

# Leak size -> the function that leaked it (tests/leaks/lsan_probe.cpp).
LEAKS = {1111: "leakFromTimer", 2222: "leakFromIdle", 3333: "leakFromPostedEvent", 4444: "leakFromGLibIdle"}
BLOCK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in \d+ object\(s\) allocated from:\n"
                   r"((?:    #\d+ .*\n?)+)", re.M)
SUPPRESSED = re.compile(r"^Suppressions used:\n.*\n((?:\s+\d+\s+\d+ \S.*\n)*)", re.M)


def check(with_display, probe, suppressions, unwind):
    env = dict(os.environ, GDK_GL="disable", NO_AT_BRIDGE="1",
               ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
               LSAN_OPTIONS="suppressions=%s:print_suppressions=1:fast_unwind_on_malloc=%d"
               % (suppressions, unwind == "fast"))
    proc = subprocess.run([with_display, probe], env=env, capture_output=True, text=True, timeout=150)
    report = proc.stderr
    problems = []
    if "ERROR: LeakSanitizer: detected memory leaks" not in report:
        problems.append("LeakSanitizer reported no leak (exit status %d)" % proc.returncode)
    if proc.returncode == 0:
        problems.append("the probe ended with status 0 although it leaked")
    blocks = [(kind, int(size), stack) for kind, size, stack in BLOCK.findall(report)]
    for size, function in LEAKS.items():
        found = [stack for kind, got, stack in blocks if kind == "Direct" and got == size]
        if not found:
            problems.append("the %d bytes leaked in %s were not reported" % (size, function))
        elif not any(function in stack for stack in found):
            problems.append("the %d-byte leak was reported without %s in its stack" % (size, function))
    strangers = [(kind, size) for kind, size, _ in blocks if size not in LEAKS]
    if strangers:
        problems.append("leaks that are not the probe's (a missing suppression?): %r" % strangers)
    suppressed = SUPPRESSED.search(report)
    print("%s stacks: LeakSanitizer reported %d of %d leaks from main-loop handlers; suppressed:\n%s"
          % (unwind, len([b for b in blocks if b[1] in LEAKS]), len(LEAKS),
             suppressed.group(1) if suppressed else "    nothing\n"))
    if problems:
        sys.stdout.write(report[-20000:])
        for problem in problems:
            print("FAIL (%s stacks): %s" % (unwind, problem))
    return not problems


def main():
    with_display, probe, suppressions = sys.argv[1:4]
    results = [check(with_display, probe, suppressions, unwind) for unwind in ("fast", "full")]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
