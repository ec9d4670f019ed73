"""A licensed program in Python: holds a seat of its product while it works.
    python3 licensed_program.py http://license-server:8848 my-product"""
import sys
import time

from calvorent import CalvorentError, Session


def main():
    if len(sys.argv) < 3:
        print("usage: licensed_program.py SERVER-URL PRODUCT", file=sys.stderr)
        return 2
    try:
        # on_event runs on the library's thread.
        with Session([sys.argv[1]], sys.argv[2],
                     on_event=lambda e, st: print("license: %s (%s)" % (e, st), file=sys.stderr),
                     checkout_timeout=10) as s:
            print("checked out lease %s (%s)" % (s.lease_id, s.lease_type))
            for _ in range(3):
                time.sleep(0.1)  # the program's work
        print("done")  # checked in when the with block ended
    except CalvorentError as e:
        print("no license: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
