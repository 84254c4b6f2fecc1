"""Where the inspector's outputs go: every file it writes is opened here.

- A regular file, or a path where nothing exists yet, is written beside its
  destination under a temporary name (".NAME.*.part") and renamed over it once
  complete, so a failure or a kill leaves the destination as it was. Through a
  symlink, the file written and replaced is the link's target; the link stays.
- Anything else that exists (a FIFO, a device node) is written in place:
  renaming a file over it would destroy it.
- Temporary files and directories are removed when their output is given up,
  on Ctrl-C by the unwinding, and on SIGTERM and SIGHUP by `install_signal_handlers`.
- Two outputs on one path are refused before anything is read (`check_distinct`).
"""

import errno
import importlib
import os
import secrets
import shutil
import signal
import stat
import sys
import tempfile

from .recording import InspectError

# Optional dependencies and the extra of kiv-native that brings each.
EXTRAS = {
    "matplotlib": "inspect",
    "numpy": "inspect",
    "pyarrow": "fleet",
    "msgspec": "fleet",
    "duckdb": "fleet",
}

_temporaries = {}  # path -> True for a directory, False for a file


def require(module, option):
    """Imports an optional dependency, or raises `InspectError` naming the extra that brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise InspectError(
            f"{option} needs {module}, which is not installed: pip install \"kiv-native[{EXTRAS[module]}]\""
        ) from None


def cannot_write(exc, path=None):
    """An `InspectError` for an output that failed with an `OSError`."""
    return InspectError(f"{exc.filename or path or 'output'}: cannot write: {exc.strerror or exc}")


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class _Counted:
    """A pipe or device written in place: counts the bytes, so that writers
    that ask where they are (`tell`) work on it too."""

    def __init__(self, file):
        self._file = file
        self._written = 0

    def write(self, data):
        self._file.write(data)
        self._written += memoryview(data).nbytes
        return memoryview(data).nbytes

    def tell(self):
        return self._written

    def flush(self):
        self._file.flush()

    def close(self):
        self._file.close()

    @property
    def closed(self):
        return self._file.closed

    def writable(self):
        return True

    def seekable(self):
        return False


class OutputFile:
    """A binary file being written for `path`; `file` is where to write.

    `commit()` completes it (renames the temporary file over the destination);
    `discard()` gives it up, leaving the destination as it was. A directory
    at `path` raises `IsADirectoryError`; other failures raise `OSError` with
    the destination's name.
    """

    def __init__(self, path):
        self.path = str(path)
        self.temporary = None
        self._done = False
        try:
            st = os.stat(self.path)  # through any symlinks
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise OSError(exc.errno, exc.strerror, self.path) from None
        if st is not None and stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), self.path)
        if st is not None and not stat.S_ISREG(st.st_mode):
            self.file = _Counted(open(self.path, "wb"))
            return
        target = os.path.realpath(self.path)
        directory, name = os.path.split(target)
        try:
            self.temporary, fd = _create(os.path.join(directory, f".{name}."), ".part", is_directory=False)
        except OSError as exc:
            raise OSError(exc.errno, exc.strerror, self.path) from None
        self._target = target
        try:
            # The finished file keeps the permissions of the one it replaces,
            # or gets those of any other new file.
            os.chmod(fd, stat.S_IMODE(st.st_mode) if st is not None else 0o666 & ~_umask())
            self.file = os.fdopen(fd, "wb")
        except BaseException:
            os.close(fd)
            self._remove()
            raise

    def commit(self):
        """Completes the output: closes it and, for a regular file, moves it into place."""
        if self._done:
            return
        self.file.close()
        if self.temporary is not None:
            try:
                os.replace(self.temporary, self._target)
            except OSError as exc:
                raise OSError(exc.errno, exc.strerror, self.path) from None
            _temporaries.pop(self.temporary, None)
        self._done = True

    def discard(self):
        """Gives the output up; what it wrote in place (a pipe, a device) stays written."""
        if self._done:
            return
        self._done = True
        try:
            self.file.close()
        except OSError:
            pass  # thrown away in any case
        self._remove()

    def _remove(self):
        if self.temporary is not None:
            _temporaries.pop(self.temporary, None)
            try:
                os.unlink(self.temporary)
            except FileNotFoundError:
                pass


def temporary_directory(prefix="kiv-inspect-"):
    """A new temporary directory, removed on the signals as the temporary files are."""
    return _create(os.path.join(tempfile.gettempdir(), prefix), "", is_directory=True)[0]


def _create(stem, suffix, is_directory):
    """Creates a new file (returning its descriptor) or directory named stem +
    random letters + suffix. The name is registered for removal before the
    file exists, so that a signal at any moment leaves nothing behind."""
    for _ in range(100):
        path = f"{stem}{secrets.token_hex(4)}{suffix}"
        _temporaries[path] = is_directory
        try:
            if is_directory:
                os.mkdir(path, 0o700)
                return path, None
            return path, os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            _temporaries.pop(path, None)
        except BaseException:
            _temporaries.pop(path, None)
            raise
    raise FileExistsError(errno.EEXIST, "no unused temporary name", stem)


def remove_temporary_directory(path):
    _temporaries.pop(path, None)
    shutil.rmtree(path, ignore_errors=True)


def remove_temporaries():
    """Removes every temporary file and directory of this process."""
    for path, is_directory in list(_temporaries.items()):
        _temporaries.pop(path, None)
        if is_directory:
            shutil.rmtree(path, ignore_errors=True)
        else:
            try:
                os.unlink(path)
            except OSError:
                pass


def _on_signal(signum, frame):
    # Worker processes first, so that none writes into a directory being removed.
    if "multiprocessing" in sys.modules:
        children = sys.modules["multiprocessing"].active_children()
        for child in children:
            child.terminate()
        for child in children:
            child.join(5)
    remove_temporaries()
    # Then end as the signal would have ended the process.
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def install_signal_handlers():
    """Makes SIGTERM and SIGHUP remove the temporary outputs before the
    process ends by them; returns the handlers they replace."""
    return {signum: signal.signal(signum, _on_signal) for signum in SIGNALS}


def restore_signal_handlers(handlers):
    for signum, handler in handlers.items():
        signal.signal(signum, handler)


def _same(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _key(path):
    # Two names of one place: through symlinks, and "." or ".." parts.
    return os.path.realpath(path)


def _inside(path, directory):
    path, directory = _key(path), _key(directory)
    return path != directory and os.path.commonpath([path, directory]) == directory


def check_distinct(outputs, inputs=()):
    """Refuses outputs that would write over each other or over an input.

    `outputs` holds (option, path, is_directory) triples; an output may not
    lie inside a directory output either.
    """
    for i, (option, path, is_directory) in enumerate(outputs):
        for source in inputs:
            if _same(path, source):
                raise InspectError(f"{path}: is the recording itself; {option} needs another file")
        for other_option, other_path, other_is_directory in outputs[:i]:
            if _key(path) == _key(other_path) or _same(path, other_path):
                raise InspectError(f"{path}: {other_option} and {option} would both write it; give each its own path")
            if other_is_directory and _inside(path, other_path):
                raise InspectError(f"{path}: {option} would write inside the {other_option} directory")
            if is_directory and _inside(other_path, path):
                raise InspectError(f"{other_path}: {other_option} would write inside the {option} directory")
