#!/usr/bin/env python3
"""Build a character exchange table and write it to the printer: one item for emulation 1
with two entries that replace byte sequences, then read the printer's table back.

    python3 exchange_table.py [--virtual-printer]
"""
import sys

import korprn

if "--virtual-printer" in sys.argv:
    korprn.virtual_printer()

ACCEPTED, REFUSED = 2, 1


def step(result, what):
    if result != ACCEPTED:
        sys.exit("%s: %s" % (what, "refused" if result == REFUSED else "no answer"))


p = korprn.PrnCtrl()
p.Timeout = 2000
if not p.Connect(0):
    sys.exit("no printer answers on USB or LPT1")
try:
    step(p.setExchgTblInfo(-1, 0, ""), "new table")
    step(p.setExchgTblInfo(1, -1, ""), "item for emulation 1")
    step(p.setExchgTblInfo(1, -2, "494E564F494345"), "item name (\"INVOICE\" in hex)")
    # Entry text: key; F2; value; F4; F5; F6; F7; F8; F9; F10 (hex digit pairs). Keys go
    # in ascending order.
    step(p.setExchgTblInfo(1, -3, "A1A1;00;20;00;0000;0000;00;00;0000;00"), "entry 1")
    step(p.setExchgTblInfo(1, -3, "A1A2;00;2D;00;0000;0000;00;00;0000;00"), "entry 2")
    step(p.setExchgTblInfo(-2, 0, ""), "write to the printer")
    print("items on the printer (id;entries):", p.getEDS(44, 1))
except korprn.Error as e:
    sys.exit("%s (%s)" % (e, e.hresult_name))
