"""The single-file bundle container, version 2: the magic "PKV" and a zero
byte, u16 version, u16 member count, then per member a u16 name length, the
name, a u64 payload offset and a u64 payload size, then the payloads. All
integers little-endian. Members are written sorted by name."""
import os
import struct

MAGIC = b"PKV\0"
VERSION = 2


def container_bytes(members):
    """The container holding `members` ({name: bytes}) as one bytes value."""
    return b"".join(_chunks(members))


def _chunks(members):
    names = sorted(members, key=lambda n: n.encode())
    if len(names) > 0xFFFF:
        raise ValueError(f"a container holds at most 65535 members, got {len(names)}")
    encoded = [n.encode() for n in names]
    for n in encoded:
        if len(n) > 0xFFFF:
            raise ValueError(f"member name longer than 65535 bytes: {n[:40]!r}...")
    yield MAGIC + struct.pack("<HH", VERSION, len(names))
    offset = 8 + sum(2 + len(n) + 16 for n in encoded)
    for name, raw in zip(names, encoded):
        size = len(members[name])
        yield struct.pack("<H", len(raw)) + raw + struct.pack("<QQ", offset, size)
        offset += size
    for name in names:
        yield members[name]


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
