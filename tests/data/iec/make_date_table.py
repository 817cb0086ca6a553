#!/usr/bin/env python3
"""Writes date_ordinals.txt: dates and their day counts since 0001-01-01 (Python's ordinals)."""
import datetime
import random

dates = set()
one_day = datetime.timedelta(days=1)
# Every day of the first two years and of the last year.
for start, count in ((datetime.date(1, 1, 1), 730), (datetime.date(5000, 1, 1), 365)):
    for i in range(count):
        dates.add(start + i * one_day)
# Around the end of February in leap and non-leap century and ordinary years.
for year in (4, 100, 200, 400, 1600, 1700, 1800, 1900, 1970, 1999, 2000, 2001, 2004, 2100,
             2400, 4000, 4900, 5000):
    for i in range(-3, 4):
        dates.add(datetime.date(year, 3, 1) + i * one_day)
# The first of every month every 37 years.
for year in range(1, 5001, 37):
    for month in range(1, 13):
        dates.add(datetime.date(year, month, 1))
# Random dates over the whole range, fixed seed.
rng = random.Random(6113)
first, last = datetime.date(1, 1, 1).toordinal(), datetime.date(5000, 12, 31).toordinal()
for _ in range(2000):
    dates.add(datetime.date.fromordinal(rng.randint(first, last)))

with open("date_ordinals.txt", "w") as out:
    out.write("# date, days since 0001-01-01 (datetime.date.toordinal() - 1)\n")
    for d in sorted(dates):
        out.write("%04d-%02d-%02d %d\n" % (d.year, d.month, d.day, d.toordinal() - 1))
