"""The package installs offline into a fresh environment, and its pytest plugin loads by entry point."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A user's test of a daemon, with no conftest: the fixtures come from the entry point.
USER_TEST = textwrap.dedent("""
    import quor

    def test_daemon_answers(quor_server):
        quor_server.handler = lambda req: b"pong" if req.payload == b"ping" else quor.error(1)
        with quor.Client(quor_server.address) as client:
            assert client.call(0x0101, b"ping").payload == b"pong"
            assert client.call(0x0101, b"other").status == 1
        assert len(quor_server.requests) == 2
""")


def test_offline_install_and_plugin(tmp_path):
    for module in ("venv", "setuptools", "wheel"):
        try:
            __import__(module)
        except ImportError:
            pytest.skip("%s is missing for %s (Debian: python3-venv, python3-setuptools, python3-wheel)"
                        % (module, sys.executable))
    source = tmp_path / "src"
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__",
                                                                   ".pytest_cache"))
    env = dict(os.environ)
    for name in ("PIP_FIND_LINKS", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PYTHONPATH"):
        env.pop(name, None)
    venv = tmp_path / "venv"
    # The system's site packages lend the build backend and pytest; nothing is downloaded.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    python = str(venv / "bin" / "python")
    done = subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation", "--quiet",
                           str(source)], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    work = tmp_path / "work"
    work.mkdir()
    (work / "test_daemon.py").write_text(USER_TEST)
    done = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_daemon.py"], cwd=work,
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "1 passed" in done.stdout
    where = subprocess.run([python, "-c", "import quor; print(quor.__file__)"], cwd=work, env=env,
                           capture_output=True, text=True, timeout=60).stdout
    assert where.startswith(str(venv)), where
