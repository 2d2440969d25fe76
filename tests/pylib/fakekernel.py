# The fake i2c-dev kernel preloaded in front of libc (tests/fakekernel): the buses of one test, the KORVAN_PORT
# text and slot of each slot mapping, and the environment that puts a program on them.
import itertools
import os
import pathlib

PRELOAD = os.environ.get("TAVLO_FAKE_PRELOAD", "")

# name: (buses of the fake kernel, KORVAN_PORT, the slot the card answers in)
MAPPINGS = {
    # One bus, no slot switch: the only slot is 0.
    "default": ("/dev/i2c-0:card@0x40", "/dev/i2c-0", 0),
    # A kernel multiplexer: one bus per slot; the second slot's bus has no card.
    "slots": ("/dev/i2c-2:card@0x40;/dev/i2c-3:", "i2c:slots=1:i2c-2,2:i2c-3", 1),
    # A slot-switch register at 0x70 with the card in slot 3 (every slot 0..255 selectable).
    "slotreg": ("/dev/i2c-4:switch@0x70,card@0x40/3", "/dev/i2c-4,slotreg=0x70", 3),
}

_count = itertools.count(1)


class FakeKernel:
    """A board on the fake kernel, its state in a file of its own under directory (every program run with env()
    sees the same board, as on a powered backplane)."""

    def __init__(self, directory, mapping="default"):
        assert PRELOAD, "TAVLO_FAKE_PRELOAD is not set: the test runs outside CTest"
        self.buses, self.port, self.slot = MAPPINGS[mapping]
        self.mapping = mapping
        self.state = pathlib.Path(directory) / f"fake-i2c-{os.getpid()}-{next(_count)}.state"

    def env(self):
        return {"LD_PRELOAD": PRELOAD, "TAVLO_FAKE_I2C": self.buses, "TAVLO_FAKE_I2C_STATE": str(self.state),
                "KORVAN_PORT": self.port}

    def power_cycle(self):
        """The board as after power-up (the state file emptied)."""
        self.state.write_bytes(b"")


def loaded_here():
    """Whether the fake kernel is under this process (preloaded when it started)."""
    with open("/proc/self/maps") as maps:
        return "libtavlo_fake_kernel" in maps.read()
