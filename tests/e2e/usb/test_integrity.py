"""Large transfers arrive intact: 64 MiB through a loopback device from heap
buffers (model 295) and from the mapping pool (model 307), and 10 000
random mass-storage blocks."""

import random
import time

import pytest

import urbkit

pytestmark = pytest.mark.integrity


@pytest.mark.parametrize("model", [pytest.param(295, marks=pytest.mark.appliance), 307])
def test_64mib_loopback(usbsrv, model):
    h = usbsrv(model=model)
    slot = urbkit.plug(h, "id=a model=loop")
    with h.client() as c:
        urbkit.connect(c, slot)
        out, back, rate = urbkit.loopback_64mib(c, slot)
        print("model %d: 64 MiB each way, %.1f MB/s" % (model, rate))
        assert out == back
        c.release(slot, 1)


def test_10000_random_mass_storage_blocks(usbsrv):
    h = usbsrv()
    slot = urbkit.plug(h, "id=d model=msc size=16")
    rnd = random.Random(10000)
    with h.client() as c:
        urbkit.connect(c, slot)
        disk = urbkit.uc.MassStorage(c, slot, 1, 0x02, 0x81)
        blocks, size = disk.read_capacity()
        assert size == 512
        shadow = {}
        start = time.monotonic()
        for _ in range(10000):
            n = rnd.randint(1, 32)
            lba = rnd.randrange(0, blocks - n)
            data = rnd.randbytes(n * 512)
            disk.write10(lba, data)
            for k in range(n):
                shadow[lba + k] = data[k * 512:(k + 1) * 512]
            # Read back a random region: overlaps of older writes too.
            n = rnd.randint(1, 32)
            lba = rnd.randrange(0, blocks - n)
            got = disk.read10(lba, n)
            for k in range(n):
                want = shadow.get(lba + k)
                if want is not None:
                    assert got[k * 512:(k + 1) * 512] == want, lba + k
        c.release(slot, 1)
        print("10000 writes and reads in %.1f s" % (time.monotonic() - start))
