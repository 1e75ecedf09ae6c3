"""The kernel suite's power-cut scenarios: a real update in the guest, recorded write by write.

The stick is plugged with qemu's blklogwrites filter under it (VM.plug(log=...)); the
program finds it, has udisksd mount it, replaces an old firmware of another size, and the
stick is then unmounted and pulled as a safe removal would. Every write of that whole life
(the mount's, the copy's, the writeback's and the unmount's) is in the log; power_cut.py
replays it onto the image the stick started from and checks every state. The scenario
fails when any state holds under the firmware's name anything but the old firmware, none
or the new one, whole, or holds another *.fup name. The report goes to the artifacts
(NAME.powercut.txt), with the writes that led to each failing state.
"""

import os
import shutil

import power_cut

MiB = 1 << 20


def scenarios(Scenario, Run, check, FW, OLD):
    """Scenario objects for kernel_suite.SCENARIOS, each with the Run class that records
    and checks it (`run_class`)."""

    class PowerCutRun(Run):
        def __init__(self, *args):
            super().__init__(*args)
            self.start = os.path.join(self.work, "start.img")
            self.log = os.path.join(self.work, "stick.log")
            self.recording = False

        def plug(self, image, id, **kw):
            if id == "tamo" and not self.recording:
                shutil.copyfile(image, self.start)
                kw["log"] = self.log
                self.recording = True
            return super().plug(image, id, **kw)

        def check_stick(self, before_hash, before_files):
            super().check_stick(before_hash, before_files)
            report = power_cut.analyse(self.start, self.log, OLD, self.firmware, FW)
            text = report.summary()
            for state in report.failures[:3]:
                text += "\nwrites up to the state at %d entries:\n  " % state.n + "\n  ".join(report.writes_before(state))
            name = "".join(c if c.isalnum() else "-" for c in self.s.name.lower()).strip("-")[:60]
            with open(os.path.join(self.artifacts, name + ".powercut.txt"), "w") as f:
                f.write(text + "\n")
            print("      " + report.summary().split("\n", 1)[0], flush=True)
            failures = report.failures
            if failures:  # what it takes to look again: power_cut.py START LOG OLD NEW
                shutil.copyfile(self.start, os.path.join(self.artifacts, name + ".start.img"))
                shutil.copyfile(self.log, os.path.join(self.artifacts, name + ".log"))
            check(not failures, "%d of %d cut states are broken:\n%s" % (len(failures), len(report.states), text))

    out = []
    for fs in ("fat32", "fat16", "exfat", "ext4"):
        s = Scenario("%s, a power cut at every write of an update over an old firmware of another size: "
                     "under the name the old firmware, none or the new one, whole" % fs,
                     fs=fs, files={FW: OLD}, firmware=3 * MiB, size=64 * MiB)
        s.run_class = PowerCutRun
        out.append(s)
    return out
