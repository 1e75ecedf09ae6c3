"""What the suites that run the real binary share at their start: their arguments, and the
skip they report where they cannot run here."""

import argparse
import shutil
import os

SKIP = 77  # the exit status scripts/test reads as "could not run here"


def arguments(default_artifacts):
    """A parser that knows --updater (required), --artifacts and -k; a suite adds its own."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    parser.add_argument("--artifacts", default=default_artifacts)
    parser.add_argument("-k", action="append", default=[], help="run only scenarios whose name has this")
    return parser


def start(parser, label, skip_reason):
    """The parsed arguments, the updater's absolute path, and the exit status to return now
    (SKIP, with the reason printed, when `skip_reason(updater)` names one; else None)."""
    args = parser.parse_args()
    updater = os.path.abspath(args.updater)
    why = skip_reason(updater)
    if why:
        print("%s: skipped: %s" % (label, why), flush=True)
        return args, updater, SKIP
    os.makedirs(args.artifacts, exist_ok=True)
    return args, updater, None


def missing(updater, tools):
    """Why the suite cannot run the binary with these tools (None when it can): no
    executable at `updater`, or a tool (a name on the PATH or a full path) not there."""
    if not os.access(updater, os.X_OK):
        return "no tamo-updater binary at %r" % updater
    for tool in tools:
        if shutil.which(tool) is None:
            return "missing tool: " + tool
    return None
