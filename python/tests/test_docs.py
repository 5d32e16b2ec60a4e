"""What the package's README and help promise, tried as a user would: the example, the by-hand run, fixtures, types."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from quor.testing import find_tool

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(PACKAGE, "README.md")

# The daemon of the README's example, on plain sockets: it takes a while to
# start listening, then answers "state?" from what its upstream says.
STATUSD = textwrap.dedent(r'''
    import socket, struct, sys, time
    H = struct.Struct(">HBBBBB7sB5sIIQII")
    args = dict(zip(sys.argv[1::2], sys.argv[2::2]))

    def exactly(s, n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def message(s):
        head = exactly(s, 44)
        if head is None:
            return None
        fields = list(H.unpack(head))
        return fields, exactly(s, fields[9]) if fields[9] else b""

    def send(s, fields, payload, status=0):
        fields = list(fields)
        fields[7], fields[9] = status, len(payload)
        s.sendall(H.pack(*fields) + payload)

    time.sleep(0.03)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(args["--listen"])
    listener.listen(8)
    while True:
        conn, _ = listener.accept()
        conn.sendall(b"\x01")
        while True:
            got = message(conn)
            if got is None:
                break
            fields, payload = got
            if fields[0] != 0x0101:
                send(conn, fields, b"", status=0x10)
                continue
            up = socket.socket(socket.AF_UNIX)
            up.connect(args["--upstream"])
            exactly(up, 1)
            ask = list(fields)
            ask[0] = 0x0201
            send(up, ask, b"")
            answer = message(up)
            up.close()
            send(conn, fields, b"running" if answer and answer[1] == b"\x01" else b"stopped")
        conn.close()
''')


def readme_example():
    text = open(README).read()
    section = text[text.index("## Testing a daemon with pytest"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def pytest_env():
    env = dict(os.environ, PYTHONPATH=PACKAGE, PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTEST_ADDOPTS", None)
    return env


def test_readme_example_passes_as_copied(tmp_path, quor_socket_dir):
    statusd = tmp_path / "statusd"
    statusd.write_text("#!%s\n%s" % (sys.executable, STATUSD))
    statusd.chmod(0o755)
    (tmp_path / "test_statusd.py").write_text(readme_example())
    # The example's socket lies in the inner run's tmp_path: under our own, whose
    # name grows with pytest's run counter, it passed the 107-byte limit once that
    # counter reached three digits.
    basetemp = os.path.join(quor_socket_dir, "t")
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "quor.testing",
                           "--basetemp", basetemp, "test_statusd.py"], cwd=tmp_path, env=pytest_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "1 passed" in done.stdout


def test_by_hand_run_takes_paths_relative_to_where_it_starts():
    tool = find_tool()
    if tool is None:
        pytest.skip("the quor program was not found: set QUOR_TOOL or put quor on PATH")
    top = os.path.dirname(PACKAGE)
    env = dict(os.environ, QUOR_TOOL=os.path.relpath(tool, top), QUOR_PYTHON=sys.executable)
    env.pop("PYTEST_ADDOPTS", None)
    done = subprocess.run(["sh", "python/run_tests.sh", "-q", "tests/test_c_server.py", "-k",
                           "rejected_and_never_accepted"], cwd=top, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.search(r"\b4 passed", done.stdout) and "skipped" not in done.stdout, done.stdout


def test_every_fixture_says_what_it_gives(tmp_path):
    done = subprocess.run([sys.executable, "-m", "pytest", "--fixtures", "-p", "no:cacheprovider", "-p",
                           "quor.testing"], cwd=tmp_path, env=pytest_env(), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    ours = re.findall(r"^(quor_\w+).*\n(.*)$", done.stdout, re.M)
    assert sorted(name for name, _ in ours) == ["quor_c_server", "quor_c_server_factory", "quor_daemon",
                                                "quor_server", "quor_server_factory", "quor_socket_dir"]
    assert [name for name, doc in ours if "no docstring" in doc or not doc.strip()] == []


def test_package_passes_mypy_strict():
    mypy = shutil.which("mypy", path="/usr/bin")
    if mypy is None:
        pytest.skip("Debian's mypy is not installed (apt-get install mypy)")
    done = subprocess.run([mypy, "--strict", "--python-version", "3.9", "--cache-dir", os.devnull, "-p", "quor"],
                          cwd=PACKAGE, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
