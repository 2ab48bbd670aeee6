#!/usr/bin/python3
# A sine tone as raw signed 16-bit mono samples, and the check that a recording holds it.
#
#   tone.py make <hz> <seconds> <rate>        writes the tone to standard output
#   tone.py find <hz> <rate> < recording      exits 0 when the tone stands out of the recording's spectrum
import math
import struct
import sys


def power(samples, hz, rate):
    # Goertzel: the energy of one frequency, without a library.
    k = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2


def main(args):
    if args[0] == "make":
        hz, seconds, rate = float(args[1]), float(args[2]), int(args[3])
        n = int(seconds * rate)
        data = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * hz * i / rate))) for i in range(n))
        sys.stdout.buffer.write(data)
        return 0
    if args[0] == "find":
        hz, rate = float(args[1]), int(args[2])
        raw = sys.stdin.buffer.read()
        samples = struct.unpack("<%dh" % (len(raw) // 2), raw[: len(raw) // 2 * 2])
        # The loudest second of the recording.
        best = max((samples[i : i + rate] for i in range(0, max(1, len(samples) - rate + 1), rate // 4)),
                   key=lambda part: sum(abs(x) for x in part), default=())
        if len(best) < rate // 2:
            print("recording too short", file=sys.stderr)
            return 1
        tone = power(best, hz, rate)
        others = [power(best, f, rate) for f in (220, 330, 550, 660, 880, 1000)]
        loudness = max(abs(x) for x in best)
        print(f"peak {loudness}, {hz:.0f} Hz against the loudest other: {tone / max(max(others), 1e-9):.1f}x",
              file=sys.stderr)
        return 0 if loudness > 500 and tone > 20 * max(others) else 1
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
