"""What the benchmarks read off a running service: its CPU time and resident
memory from /proc, and one value of its /metrics answer."""

import os


def proc_stat(pid):
    """(CPU seconds used so far, resident bytes) of process `pid`."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
    return cpu, rss


def metric(svc, name):
    """The value of the unlabelled series `name`, 0 when absent."""
    _, _, body = svc.request("GET", "/metrics")
    for line in body.decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return 0.0
