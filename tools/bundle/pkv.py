"""The single-file bundle container, version 2: the magic "PKV" and a zero
byte, u16 version, u16 member count, then per member a u16 name length, the
name, a u64 payload offset and a u64 payload size, then the payloads. All
integers little-endian. Members are written sorted by name.

The writer also makes the containers a reader must cope with: another
version number, or members in the order given rather than sorted."""
import os
import struct
from collections.abc import Mapping

MAGIC = b"PKV\0"
VERSION = 2


def container_bytes(members, version=VERSION, sort=True):
    """The container holding `members` as one bytes value. `members` is
    {name: bytes} or a sequence of (name, bytes) pairs (which may repeat a
    name); with sort=False they are written in the order given."""
    return b"".join(_chunks(members, version, sort))


def _chunks(members, version=VERSION, sort=True):
    items = list(members.items() if isinstance(members, Mapping) else members)
    encoded = [(name.encode(), data) for name, data in items]
    if sort:
        encoded.sort(key=lambda member: member[0])
    if len(encoded) > 0xFFFF:
        raise ValueError(f"a container holds at most 65535 members, got {len(encoded)}")
    for raw, _ in encoded:
        if len(raw) > 0xFFFF:
            raise ValueError(f"member name longer than 65535 bytes: {raw[:40]!r}...")
    yield MAGIC + struct.pack("<HH", version, len(encoded))
    offset = 8 + sum(2 + len(raw) + 16 for raw, _ in encoded)
    for raw, data in encoded:
        yield struct.pack("<H", len(raw)) + raw + struct.pack("<QQ", offset, len(data))
        offset += len(data)
    for _, data in encoded:
        yield data


def write_container(members, path):
    """Writes the container to `path`, under a temporary name first, so a
    reader never sees a partial file."""
    tmp = f"{path}.tmp.{os.getpid()}"
    try:
        with open(tmp, "wb") as f:
            for chunk in _chunks(members):
                f.write(chunk)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def unwrap_marker(container, root=None):
    """The marker beside the directory the library unpacks `container` into
    (under `root`, default LE_PKV_UNWRAP_ROOT or the container's directory)."""
    name = os.path.basename(container.rstrip("/"))
    if name.endswith(".pkv"):
        name = name[:-len(".pkv")]
    if not name.endswith(".lebundle"):
        name += ".lebundle"
    root = root or os.environ.get("LE_PKV_UNWRAP_ROOT") or os.path.dirname(container.rstrip("/")) or "."
    return os.path.join(root.rstrip("/") or "/", name) + ".pkv_unwrapped"
