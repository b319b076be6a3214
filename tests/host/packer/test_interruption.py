"""Ctrl+C in a long build or extract ends it with one line and leaves nothing behind."""
import os
import signal
import subprocess
import time

from packer_support import pseudo_text


# Rule: Ctrl+C in a long build ends it with one line and exit code 130 (128 + SIGINT), as a shell's tools end,
# and neither an output nor a scratch folder is left.
def test_interrupted_build(scratch, make_app, packer):
    text = pseudo_text(99, 5000, 4000000)  # about 26 MB of text: seconds of work at level 19
    app = make_app(scratch + "/app", {"main.dll": None, "text.txt": text})
    out_dir, tmp = os.path.join(scratch, "out"), os.path.join(scratch, "tmp")
    os.makedirs(out_dir)
    os.makedirs(tmp)
    building = subprocess.Popen([packer, "build", app, "--main", "main.dll", "-o", os.path.join(out_dir, "app.exe"),
                                 "--level", "19", "--quiet"], stderr=subprocess.PIPE,
                                env={**os.environ, "TMPDIR": tmp})
    # Once the temporary output exists, the compression runs.
    while not os.listdir(out_dir) and building.poll() is None:
        time.sleep(0.05)
    time.sleep(0.5)
    building.send_signal(signal.SIGINT)
    _, stderr = building.communicate()
    assert building.returncode == 130 and \
        stderr.decode().splitlines() == ["travek-pack: interrupted; nothing was written"], \
        "interrupted build: rc %d, %r" % (building.returncode, stderr)
    assert os.listdir(out_dir) == [] and os.listdir(tmp) == [], \
        "interrupted build left %r and %r" % (os.listdir(out_dir), os.listdir(tmp))


# Rule: Ctrl+C in an extract ends it with one line and exit code 130, and leaves no folder.
def test_interrupted_extract(scratch, make_app, packer, pack_tool):
    app = make_app(scratch + "/app", {"main.dll": None})
    with open(app + "/zeros.bin", "wb") as f:
        f.truncate(768 << 20)
    big = os.path.join(scratch, "zeros.kay")
    assert pack_tool("pack", app, "--main", "main.dll", "-o", big, "--quiet", "--level", "1").returncode == 0, \
        "pack of zeros"
    os.remove(app + "/zeros.bin")
    target = os.path.join(scratch, "out")
    extracting = subprocess.Popen([packer, "extract", big, target], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not os.path.exists(target + "/zeros.bin") and extracting.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    extracting.send_signal(signal.SIGINT)
    try:
        _, stderr = extracting.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        extracting.kill()
        _, stderr = extracting.communicate()
    assert extracting.returncode == 130 and \
        stderr.decode().splitlines() == ["travek-pack: interrupted; nothing was written"], \
        "interrupted extract: rc %d, %r" % (extracting.returncode, stderr)
    assert not os.path.lexists(target), "interrupted extract left %s" % target
    os.remove(big)
