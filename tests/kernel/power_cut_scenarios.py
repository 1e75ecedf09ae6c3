"""The kernel suite's power-cut scenarios: a real update in the guest, recorded write by write.

The stick is plugged with qemu's blklogwrites filter under it (VM.plug(log=...)); the
program finds it, has udisksd mount it, replaces an old firmware of another size, and the
stick is then unmounted and pulled as a safe removal would. Every write of that whole life
(the mount's, the copy's, the writeback's and the unmount's) is in the log; power_cut.py
replays it onto the image the stick started from and checks every state. The scenario
fails when any state holds under the firmware's name anything but the old firmware, none
or the new one, whole, or holds another *.fup name; the states of a stick that wrote only a
part of what was sent since its last flush count too. The report goes to the artifacts
(NAME.powercut.txt), with the writes that led to each failing state.
"""

import os
import shutil

import power_cut
from e2e import slug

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
            report = power_cut.analyse(self.start, self.log, self.s.files[FW], self.firmware, FW)
            text = report.summary()
            for point, chosen, under, detail, others in report.reorder_failures[:2]:
                text += ("\nwrites after the flush at %d entries, only #%s of them written:\n  "
                         % (point, ",#".join(map(str, chosen))) + "\n  ".join(
                             "%s: %s" % (report.log.entries[i].describe(), report.regions.get(i, "")) for i in chosen))
            for state in report.failures[:3]:
                text += "\nwrites up to the state at %d entries:\n  " % state.n + "\n  ".join(report.writes_before(state))
            name = slug(self.s.name)
            with open(os.path.join(self.artifacts, name + ".powercut.txt"), "w") as f:
                f.write(text + "\n")
            print("      " + report.summary().split("\n", 1)[0], flush=True)
            failures = report.failures + report.reorder_failures
            if failures:  # what it takes to look again: power_cut.py START LOG OLD NEW
                shutil.copyfile(self.start, os.path.join(self.artifacts, name + ".start.img"))
                shutil.copyfile(self.log, os.path.join(self.artifacts, name + ".log"))
            check(not failures, "%d of %d cut states are broken:\n%s"
                  % (len(failures), len(report.states) + len(report.reordered), text))

    # A larger firmware over a smaller one everywhere; the other way round where the old
    # firmware's chain then outgrows the new one's (the FAT filesystems' freeing differs).
    bigger = OLD * 3
    out = []
    for fs, old, new in [("fat32", OLD, 3 * MiB), ("fat16", OLD, 3 * MiB), ("exfat", OLD, 3 * MiB),
                         ("ext4", OLD, 3 * MiB), ("fat32", bigger, MiB // 2), ("exfat", bigger, MiB // 2)]:
        s = Scenario("%s, a power cut at every write of an update, %s old firmware, %s new: under the name the "
                     "old firmware, none or the new one, whole"
                     % (fs, _size(len(old)), _size(new)), fs=fs, files={FW: old}, firmware=new, size=64 * MiB)
        s.run_class = PowerCutRun
        out.append(s)
    return out


def _size(n):
    return "%d MiB" % (n // MiB) if n % MiB == 0 else "%d KiB" % (n // 1024)
