#!/usr/bin/env python3
"""Send a print file to the printer and follow its progress (updateState).

    python3 print_file.py invoice.prn
    python3 print_file.py --virtual-printer invoice.prn
"""
import sys
import time

import korprn

args = [a for a in sys.argv[1:] if a != "--virtual-printer"]
if len(args) != 1:
    sys.exit("usage: print_file.py [--virtual-printer] FILE")
if "--virtual-printer" in sys.argv:
    korprn.virtual_printer(time_scale=20)  # the pause before sending passes quickly

p = korprn.PrnCtrl()
p.Timeout = 2000                           # also the pause before the download starts
if not p.Connect(0):
    sys.exit("no printer answers on USB or LPT1")
try:
    if not p.printData(args[0]):
        sys.exit("cannot send " + args[0])
    # The component sends on its own thread: poll until the last progress value or -1.
    last = None
    while True:
        state = p.updateState
        if state != last:
            print("sent %5.1f %%" % (state / 10) if state >= 0 else "port error")
            last = state
        if state < 0 or state == 1000:
            break
        time.sleep(0.05)
except korprn.Error as e:
    sys.exit("%s (%s)" % (e, e.hresult_name))
