"""The package installs offline into a fresh environment, and its pytest plugin loads by entry point."""

import glob
import os
import re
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
    # The type hints are installed with the package.
    assert os.path.isfile(os.path.join(os.path.dirname(where.strip()), "py.typed"))


def other_interpreters():
    """Every python3.X on PATH that is a different program from this one, once each."""
    found = {os.path.realpath(sys.executable)}
    others = []
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        for name in sorted(glob.glob(os.path.join(directory, "python3.*"))):
            if not re.fullmatch(r"python3\.\d+", os.path.basename(name)) or not os.access(name, os.X_OK):
                continue
            done = subprocess.run([name, "-c", "import os, sys; print(os.path.realpath(sys.executable))"],
                                  capture_output=True, text=True, timeout=60)
            real = done.stdout.strip()
            if done.returncode == 0 and real not in found:
                found.add(real)
                others.append(name)
    return others


# Works in an interpreter that has nothing but pip: no setuptools, no wheel.
SMOKE = textwrap.dedent("""
    import os, quor
    with quor.serve_in_thread("tcp:127.0.0.1:0") as address:
        with quor.Client(address) as client:
            assert client.call(1, b"ping").payload == b"ping"
    assert os.path.isfile(os.path.join(os.path.dirname(quor.__file__), "py.typed"))
    print("ok")
""")


def test_wheel_built_once_installs_into_any_interpreter(tmp_path):
    debian = "/usr/bin/python3"
    done = subprocess.run([debian, "-c", "import setuptools, wheel"], capture_output=True, timeout=60)
    if done.returncode != 0:
        pytest.skip("Debian's Python lacks setuptools or wheel (python3-setuptools, python3-wheel)")
    env = dict(os.environ)
    for name in ("PIP_FIND_LINKS", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL", "PYTHONPATH"):
        env.pop(name, None)
    source = tmp_path / "src"
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__",
                                                                   ".pytest_cache"))
    dist = tmp_path / "dist"
    # The README's two commands, as written there.
    done = subprocess.run([debian, "-m", "pip", "wheel", "--no-index", "--no-build-isolation", "--no-deps", "-w",
                           str(dist), str(source)], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    wheels = list(dist.glob("quor-*-py3-none-any.whl"))
    assert len(wheels) == 1, os.listdir(dist)
    for n, interpreter in enumerate([sys.executable] + other_interpreters()):
        venv = tmp_path / ("venv%d" % n)
        subprocess.run([interpreter, "-m", "venv", str(venv)], check=True, env=env, timeout=300)
        python = str(venv / "bin" / "python")
        done = subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet", str(wheels[0])], env=env,
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, interpreter + ": " + done.stdout + done.stderr
        done = subprocess.run([python, "-c", SMOKE], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.stdout.strip() == "ok", interpreter + ": " + done.stdout + done.stderr
