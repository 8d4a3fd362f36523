"""The probe's counting signal ("play-count"): every frame spells its own
index, so any stretch of a clip or a recording says exactly which frames of
the signal it holds (see makeCount in tools/TestSignal.h)."""

from .runner import check

GRID = 0.05  # how far from the code grid a decoded frame may lie (24-bit files: 1/32)


def index_of(left, right):
    """The signal frame a (left, right) pair spells, or None for anything else (silence)."""
    lo, hi = (left - 0.25) * 2 ** 18, (right - 0.25) * 2 ** 10
    if lo < -GRID or hi < -GRID or lo > 65535 + GRID:
        return None
    if abs(lo - round(lo)) > GRID or abs(hi - round(hi)) > GRID:
        return None
    return round(lo) + (round(hi) << 16)


def indices(samples, scale=1.0):
    """Per frame of interleaved samples: its signal index, or None."""
    return [index_of(samples[i] / scale, samples[i + 1] / scale) for i in range(0, len(samples) - 1, 2)]


def consecutive_run(found, what):
    """The one run of signal frames in `found` (None elsewhere): (first frame
    of the run in `found`, first index, count). Every frame of it must follow
    on from the one before: nothing dropped, repeated or restarted."""
    heard = [i for i, v in enumerate(found) if v is not None]
    check(heard, f"{what}: no frame of the signal")
    first, last = heard[0], heard[-1]
    gaps = [i for i in range(first, last + 1) if found[i] is None]
    check(not gaps, f"{what}: {len(gaps)} frames inside it are not the signal (first at {gaps[0] if gaps else 0})")
    jumps = [i for i in range(first + 1, last + 1) if found[i] != found[i - 1] + 1]
    check(not jumps, f"{what}: the signal jumps at frame {jumps[0] if jumps else 0} "
                     f"({found[jumps[0] - 1] if jumps else 0} then {found[jumps[0]] if jumps else 0})")
    return first, found[first], last + 1 - first
