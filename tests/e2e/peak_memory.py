#!/usr/bin/env python3
"""Runs a Wine program and prints its exit code and the highest VmHWM (KiB)
its process showed: peak_memory.py NAME COMMAND... COMMAND runs it (in a
32-bit prefix that process becomes the program; in a 64-bit one the
program is a process of its own). Wine names the program's process NAME,
the file's name cut to 15 characters. Reading starts before the program
does and goes on every few milliseconds until COMMAND ends; VmHWM only
grows, so the last reading is the peak but for the process's last
moments."""
import os
import subprocess
import sys
import time


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "gone"


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def high_water(pid):
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def main():
    name = sys.argv[1][:15]
    run = subprocess.Popen(sys.argv[2:])
    runner = str(run.pid)
    peak, found = 0, None
    while run.poll() is None:
        if read(f"/proc/{runner}/comm").strip() == name:
            found = runner
        if found is None or state(found) in ("Z", "gone"):
            found = next((pid for pid in filter(str.isdigit, os.listdir("/proc"))
                          if read(f"/proc/{pid}/comm").strip() == name), None)
        if found is not None:
            peak = max(peak, high_water(found))
        time.sleep(0.002)
    print(run.returncode, peak)


main()
