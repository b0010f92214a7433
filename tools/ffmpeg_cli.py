"""The ffmpeg CLI as every tool here calls it: no banner, errors only, never
reading the terminal and overwriting its output. A failure is a RuntimeError
that names the command and carries ffmpeg's own message."""
import shlex
import subprocess
import tempfile

HEAD = ("-hide_banner", "-loglevel", "error", "-nostdin", "-y")


def command(*args, ffmpeg="ffmpeg"):
    """The full command line: `ffmpeg` (a name on PATH or a path), the common
    head, then `args`."""
    return [ffmpeg, *HEAD, *args]


def _failure(cmd, status, err):
    text = err.decode(errors="replace").strip() if err else ""
    return RuntimeError(f"ffmpeg failed with exit status {status} ({shlex.join(cmd)})"
                        + (f": {text}" if text else ""))


def _start(cmd, **kwargs):
    try:
        return subprocess.Popen(cmd, **kwargs)
    except FileNotFoundError:
        raise RuntimeError(f"cannot run {cmd[0]!r}: not found (is ffmpeg installed and on PATH?)") from None


def run(cmd):
    """Runs `cmd` (from command()) to the end; returns what it wrote to
    standard output."""
    proc = _start(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise _failure(cmd, proc.returncode, err)
    return out


def feed(cmd, chunks):
    """Runs `cmd` (from command()), writing each of `chunks` (bytes-like) to
    its standard input as it comes, so no more than one is held at a time;
    returns how many were written before ffmpeg stopped reading."""
    # Its messages go to a file, not a pipe: a pipe nobody reads while the
    # input is being written could fill and stall ffmpeg.
    with tempfile.TemporaryFile() as errors:
        proc = _start(cmd, stdin=subprocess.PIPE, stderr=errors)
        written = 0
        try:
            for chunk in chunks:
                proc.stdin.write(chunk)
                written += 1
            proc.stdin.close()
        except BrokenPipeError:
            pass
        except BaseException:
            proc.kill()
            proc.wait()
            raise
        if proc.wait() != 0:
            errors.seek(0)
            raise _failure(cmd, proc.returncode, errors.read())
    return written
