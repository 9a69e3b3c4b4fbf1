#!/usr/bin/env python3
"""Copies the whole lines nginx appended to its access log since the offset kept in
OFFSET_FILE to standard output, each line's time set to the simulated clock, and keeps the
new offset in OFFSET_FILE.

  fleet_simtime.py REAL_LOG OFFSET_FILE ROUND_REAL_START SIM_ROUND_START >> SIM_LOG

A round of the fleet takes seconds of real time but stands for an hour: a line written
S seconds after the round began gets SIM_ROUND_START + S (kept below 50 minutes, so the
publisher's step at minute 55 comes after every run of its round). Everything but the time
field is nginx's own output, byte for byte; the time is written in UTC.
"""
import datetime
import re
import sys

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
TIME = re.compile(rb"\[(\d\d)/(\w{3})/(\d{4}):(\d\d):(\d\d):(\d\d) ([+-])(\d\d)(\d\d)\]")
LAST_SECOND_OF_ROUND = 2999


def real_seconds(m):
    day, mon, year, hh, mm, ss, sign, oh, om = m.groups()
    t = datetime.datetime(int(year), MONTHS.index(mon.decode()) + 1, int(day), int(hh), int(mm), int(ss),
                          tzinfo=datetime.timezone.utc)
    offset = (int(oh) * 3600 + int(om) * 60) * (1 if sign == b"+" else -1)
    return t.timestamp() - offset


def main():
    real_log, offset_file, round_real_start, sim_round_start = sys.argv[1:5]
    round_real_start = float(round_real_start)
    sim_round_start = int(sim_round_start)
    with open(offset_file) as f:
        offset = int(f.read().strip() or 0)
    with open(real_log, "rb") as f:
        f.seek(offset)
        data = f.read()
    # Only whole lines: a line nginx is still writing waits for the next round.
    end = data.rfind(b"\n") + 1
    out = sys.stdout.buffer
    for line in data[:end].splitlines(keepends=True):
        m = TIME.search(line)
        if not m:
            out.write(line)
            continue
        s = min(max(int(real_seconds(m) - round_real_start), 0), LAST_SECOND_OF_ROUND)
        sim = datetime.datetime.fromtimestamp(sim_round_start + s, datetime.timezone.utc)
        stamp = "[%02d/%s/%04d:%02d:%02d:%02d +0000]" % (sim.day, MONTHS[sim.month - 1], sim.year, sim.hour,
                                                        sim.minute, sim.second)
        out.write(line[:m.start()] + stamp.encode() + line[m.end():])
    with open(offset_file, "w") as f:
        f.write(str(offset + end))


if __name__ == "__main__":
    main()
