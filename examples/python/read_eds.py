#!/usr/bin/env python3
"""Connect to the printer and show its EDS settings (the korprn demo script, demo.kps).

    python3 read_eds.py                     # the printer on USB or the parallel port
    python3 read_eds.py --virtual-printer   # a simulated printer, no hardware
"""
import sys

import korprn

if "--virtual-printer" in sys.argv:
    korprn.virtual_printer()

with korprn.PrnCtrl() as p:
    p.Timeout = 2000
    kind = p.Connect(0)                    # 0: USB, then the parallel port
    if not kind:
        sys.exit("no printer answers on USB or LPT1")
    print("connected by", {1: "USB", 2: "parallel port", 3: "serial port"}[kind])
    print("model:   ", p.getEDS(2, 2))     # text form 2: one character per byte
    print("firmware:", p.getEDS(1, 2))
    print("EDS block (hex):", p.getEDS(0, 1))
    print("EDS block (values):", p.getEDSVal(0))   # a safe array arrives as a list
    p.Disconnect()
