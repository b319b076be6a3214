#!/usr/bin/env python3
"""What a person who double-clicks a launcher sees, on a real X server (Xvfb)
that this test starts and stops itself: the failure dialog, the progress
window, and neither where the lines reach someone.

usage: desktop_tests.py DESKTOP_DIR DRIVER_EXE WINE_RUN_SH
Every wait is bounded. Skipped (exit code 77) only when Xvfb cannot start.
TRAVEK_SCREENSHOT_DIR, when set, receives screenshots of the dialog and of
the progress window (taken with ImageMagick's import, when it is there).
"""
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

TITLE = "Travek Desktop Test"
LINE_BOUND_S = 60  # for the next report line of the driver, which ends a launcher after 45 s
RETRY_S = 2
PRESS_LIMIT = 10
INTERRUPTED = 0xC000013A

desktop_dir, driver, wine_run = sys.argv[1:4]
failures = []
screenshot_dir = os.environ.get("TRAVEK_SCREENSHOT_DIR")


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)
    return condition


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def start_x_server():
    """(process, display) of a fresh Xvfb, or None when it cannot start."""
    if shutil.which("Xvfb") is None:
        return None
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                              pass_fds=[write_end], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.time() + 20
    while time.time() < deadline and not number.endswith(b"\n"):
        import select
        ready, _, _ = select.select([read_end], [], [], 1)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.strip().isdigit():
        server.kill()
        server.wait()
        return None
    return server, ":" + number.strip().decode()


def screenshot(display, name):
    if not screenshot_dir or shutil.which("import") is None:
        return
    os.makedirs(screenshot_dir, exist_ok=True)
    subprocess.run(["import", "-display", display, "-window", "root", os.path.join(screenshot_dir, name)],
                   timeout=20, check=False)


def x_windows_titled(display, title):
    """The X server's windows named title, as xdotool finds them."""
    found = subprocess.run(["xdotool", "search", "--name", "^" + re.escape(title) + "$"],
                           env=dict(os.environ, DISPLAY=display), capture_output=True, text=True, timeout=20)
    return found.stdout.split()


def press_return(display, title, again=False):
    """Return on the visible window titled title, through the X server as a keyboard would send it; sent
    again, the window may well be gone already."""
    environment = dict(os.environ, DISPLAY=display)
    deadline = time.time() + (3 if again else 20)
    windows = []
    while not windows and time.time() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + re.escape(title) + "$"],
                               env=environment, capture_output=True, text=True, timeout=20)
        windows = found.stdout.split()
        if not windows:
            time.sleep(0.2)
    if not windows:
        check(again, "xdotool finds no visible window titled %r" % title)
        return
    subprocess.run(["xdotool", "windowfocus", "--sync", windows[0], "key", "Return"], env=environment, timeout=20,
                   check=False)


def folders_while_dialog_waits(case, seen):
    """Notes what the temporary folder holds while the dialog waits for the person."""
    seen.append(sorted(os.listdir(case.temp)))


def on_dialog(display, name):
    if screenshot_dir:
        time.sleep(1)  # mapped and painted
        screenshot(display, name)
    press_return(display, TITLE)


def on_progress_window(display):
    check(x_windows_titled(display, TITLE), "xdotool finds no progress window titled %r" % TITLE)
    if screenshot_dir:
        time.sleep(0.5)
        screenshot(display, "progress-window.png")


# The splash of pack_launchers.sh: 360x140 over the bar's band of 34 pixels, and its orange block of 280x60.
SPLASH_WINDOW = (360, 174)
SPLASH_BLOCK_PIXELS = 280 * 60


def window_geometry(display, window):
    found = subprocess.run(["xdotool", "getwindowgeometry", window], env=dict(os.environ, DISPLAY=display),
                           capture_output=True, text=True, timeout=20)
    size = re.search(r"Geometry: (\d+)x(\d+)", found.stdout)
    return (int(size.group(1)), int(size.group(2))) if size else None


def focused_window_titled(display, title):
    found = subprocess.run(["xdotool", "getwindowfocus", "getwindowname"], env=dict(os.environ, DISPLAY=display),
                           capture_output=True, text=True, timeout=20)
    return found.stdout.strip() == title


def orange_pixels(display):
    """How many pixels of the screen have the splash block's orange; None without ImageMagick's import."""
    if shutil.which("import") is None:
        return None
    shot = subprocess.run(["import", "-display", display, "-window", "root", "ppm:-"], capture_output=True,
                          timeout=30)
    if shot.returncode != 0:
        return None
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", shot.stdout)
    if not header:
        return None
    pixels = shot.stdout[header.end():]
    return sum(1 for i in range(0, len(pixels) - 2, 3) if pixels[i:i + 3] == b"\xfa\x8c\x14")


class Case:
    counter = 0

    def __init__(self):
        Case.counter += 1
        base = os.path.join(desktop_dir, "work", "case%d" % Case.counter)
        shutil.rmtree(base, ignore_errors=True)
        self.temp = os.path.join(base, "temp")
        self.cwd = os.path.join(base, "cwd")
        os.makedirs(self.temp)
        os.makedirs(self.cwd)
        # A stray removal or write in the working directory would show here.
        with open(os.path.join(self.cwd, "sentinel.txt"), "w") as f:
            f.write("sentinel")
        self.marker = os.path.join(base, "run_code_started.txt")

    def left_behind(self):
        return os.listdir(self.temp) + sorted(set(os.listdir(self.cwd)) - {"sentinel.txt"})


def run(display, launcher, mode, environment=(), on_window=None, on_progress=None, marker=False):
    """The driver's report lines for one run: a list of (kind, rest)."""
    case = Case()
    began = time.time()
    extra = list(environment)
    if marker:
        extra.append("PROBE_MARKER=" + windows_path(case.marker))
    command = ["bash", wine_run, driver, windows_path(os.path.join(desktop_dir, "launchers", launcher + ".exe")),
               TITLE, windows_path(case.temp), windows_path(case.cwd), mode, *extra]
    environment = dict(os.environ, DISPLAY=display)
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=environment, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in process.stdout] + [lines.put(None)],
                     daemon=True).start()
    report = []
    presses = 0
    while True:
        try:
            # Once the dialog showed, a Return the window was not yet ready for is sent again.
            line = lines.get(timeout=RETRY_S if 0 < presses < PRESS_LIMIT else LINE_BOUND_S)
        except queue.Empty:
            if 0 < presses < PRESS_LIMIT:
                presses += 1
                press_return(display, TITLE, again=True)
                continue
            check(False, "%s (%s): the driver said nothing for %d s" % (launcher, mode, LINE_BOUND_S))
            process.kill()
            break
        if line is None:
            break
        kind, _, rest = line.rstrip("\n").partition(" ")
        report.append((kind, rest))
        if kind == "window" and on_window:
            on_window(case)
            presses = 1
        if kind == "progress" and on_progress:
            on_progress()
    process.wait(timeout=30)
    print("%s (%s): %.1f s, %r" % (launcher, mode, time.time() - began, [kind for kind, _ in report]))
    check(os.path.exists(os.path.join(case.cwd, "sentinel.txt")), "%s: the sentinel is gone" % launcher)
    check(not case.left_behind(), "%s (%s): left behind %r" % (launcher, mode, case.left_behind()))
    return report


def run_expecting(kind, display, launcher, mode, environment=(), **hooks):
    """run() for a run that must show a window: a run under a loaded machine where Wine's process did not
    reach the X server is tried once more, and says so."""
    report = run(display, launcher, mode, environment, **hooks)
    if first(report, kind) is None:
        print("note: %s (%s) showed no %s; once more" % (launcher, mode, kind))
        report = run(display, launcher, mode, environment, **hooks)
    return report


def first(report, kind):
    return next((rest for found, rest in report if found == kind), None)


def lines_without_folder(text):
    """The report's escaped text as lines, each fresh folder's name made one."""
    return re.sub(r"'[^']*onefile_[^']*'", "'FOLDER'", text).split("\\r\\n")


def main():
    started = start_x_server()
    if started is None:
        print("SKIP: Xvfb cannot start here (scripts/install-deps.sh installs xvfb and xdotool)")
        return 77
    server, display = started
    try:
        return run_cases(server, display)
    finally:
        server.terminate()  # lets it remove its socket and lock
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def run_cases(server, display):
    # The prefix's services start without the X server, so none of them holds it.
    subprocess.run(["bash", wine_run, driver], env={k: v for k, v in os.environ.items() if k != "DISPLAY"},
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    # Rule: a failed DLL load writes both lines on a pipe and shows no window; with no standard handles a
    # message box titled with the product name shows a sentence for the person, a blank line and the same two
    # lines; the folder and its mark are gone while it waits; Return closes it, the run ends with 2 and leaves
    # nothing behind.
    def missing_part(dll):
        return ("%s cannot start because a part of it, %s, is missing or damaged. Reinstalling %s may fix this."
                % (TITLE, dll, TITLE))

    rows = [
        ("missing_dependency", (), "main.dll needs dependency.dll, which is neither in '", "' nor a system DLL.",
         missing_part("dependency.dll")),
        ("missing_deep", (), "middle.dll needs dependency.dll, which is neither in '", "' nor a system DLL.",
         missing_part("dependency.dll")),
        ("x86_main", (), "main.dll in '", "' is a 32-bit DLL, not a 64-bit one.", missing_part("main.dll")),
        ("corrupt_dependency", (), "main.dll needs dependency.dll, which is in '", "' but is not a valid 64-bit DLL.",
         missing_part("dependency.dll")),
    ]
    for launcher, environment, before, after, sentence in rows:
        check(server.poll() is None, "the X server has ended with %r" % server.poll())
        piped = run(display, launcher, "pipe", environment)
        check(first(piped, "window") is None, "%s: a window although standard error is a pipe" % launcher)
        error = first(piped, "stderr") or ""
        error_lines = error.split("\\r\\n")
        check(len(error_lines) == 3 and error_lines[2] == "" and error_lines[0].startswith("Error, load DLL. ([Error ")
              and error_lines[1].startswith(before) and error_lines[1].endswith(after),
              "%s: on the pipe %r" % (launcher, error))
        exit_code = "0" if environment else "2"
        check(first(piped, "exit") == exit_code, "%s (pipe): exit %r" % (launcher, first(piped, "exit")))

        seen = []

        def on_window(case, launcher=launcher, seen=seen):
            folders_while_dialog_waits(case, seen)
            on_dialog(display, "failure-dialog-%s.png" % launcher)

        shown = run_expecting("window", display, launcher, "nohandles", environment, on_window=on_window)
        text = first(shown, "window")
        if check(text is not None, "%s: no dialog" % launcher):
            check(lines_without_folder(text) == [sentence, ""] + lines_without_folder(error)[:2],
                  "%s: the dialog holds %r, the pipe %r" % (launcher, text, error))
            if not environment:
                check(seen and seen[-1] == [], "%s: while the dialog waits, the temporary folder holds %r"
                      % (launcher, seen))
        check(first(shown, "exit") == exit_code, "%s (dialog): exit %r" % (launcher, first(shown, "exit")))

    # Rule: a failure in the parent shows its sentence and its line the same way, with the folder gone while
    # the dialog waits: a damaged file, and a kept target directory that is a base folder itself, which is
    # never to be removed (the line says so, and nothing in it is touched).
    parent_rows = [
        ("damaged", TITLE + " cannot start because this file is damaged. Download it again.",
         ["Error, couldn't decode attached data."]),
        ("system_folder",
         TITLE + " cannot start because it cannot use the folder it unpacks into; the lines below say why.",
         ["Error, target directory 'TEMP' is a system folder; the publisher of this build must fix it."]),
    ]
    for launcher, sentence, lines in parent_rows:
        seen = []

        def on_window(case, launcher=launcher, seen=seen):
            folders_while_dialog_waits(case, seen)
            on_dialog(display, "failure-dialog-%s.png" % launcher)

        shown = run_expecting("window", display, launcher, "nohandles", on_window=on_window)
        text = first(shown, "window")
        if check(text is not None, "%s: no dialog" % launcher):
            shown_lines = [re.sub(r"'[^']*\\\\temp'", "'TEMP'", line) for line in lines_without_folder(text)]
            check(shown_lines == [sentence, ""] + lines, "%s: the dialog holds %r" % (launcher, text))
            check(seen and seen[-1] == [], "%s: while the dialog waits, the temporary folder holds %r"
                  % (launcher, seen))
        check(first(shown, "exit") == "2", "%s (dialog): exit %r" % (launcher, first(shown, "exit")))
    piped = run(display, "system_folder", "pipe")
    error = re.sub(r"'[^']*\\\\temp'", "'TEMP'", first(piped, "stderr") or "")
    check(error == "Error, target directory 'TEMP' is a system folder; the publisher of this build must fix it.\\r\\n",
          "system_folder: on the pipe %r" % error)

    # Rule: a console build never shows a window, even with no standard handles.
    console = run(display, "console", "nohandles")
    check(first(console, "window") is None and first(console, "progress") is None, "console build: %r" % console)
    check(first(console, "exit") == "2", "console build: exit %r" % first(console, "exit"))

    # Rule: a long unpack shows the progress window, gone when run_code starts; closing it ends the run
    # as an interruption, with nothing left; a tiny payload, or a build without it, never shows it.
    shown = run_expecting("progress", display, "large", "nohandles", marker=True,
                on_progress=lambda: on_progress_window(display))
    check(first(shown, "progress") is not None, "large: no progress window")
    check(first(shown, "progress-at-run-code") == "0", "large: the window at run_code: %r" % shown)
    check(first(shown, "exit") == "0", "large: exit %r" % first(shown, "exit"))

    closed = run_expecting("progress", display, "large", "close-progress", marker=True)
    check(first(closed, "progress") is not None, "large, closed: no progress window")
    check(first(closed, "progress-at-run-code") is None, "large, closed: run_code ran: %r" % closed)
    check(first(closed, "exit") == str(INTERRUPTED), "large, closed: exit %r" % first(closed, "exit"))

    # Rule: a splash build shows its image, the bar under it, in place of the progress window, by the same rules:
    # never with the focus, gone when run_code starts, and closing it ends the run with nothing left.
    def on_splash():
        windows = x_windows_titled(display, TITLE)
        geometry = [window_geometry(display, window) for window in windows]
        check(SPLASH_WINDOW in geometry, "large_splash: the windows titled %r are %r, not %r" % (TITLE, geometry,
                                                                                              SPLASH_WINDOW))
        check(not focused_window_titled(display, TITLE), "large_splash: the splash took the focus")
        if screenshot_dir:
            time.sleep(0.5)
            screenshot(display, "splash-window.png")
        shown = orange_pixels(display)
        check(shown is None or shown >= SPLASH_BLOCK_PIXELS * 9 // 10,
              "large_splash: %r pixels of the splash's orange block on the screen" % shown)

    shown = run_expecting("progress", display, "large_splash", "nohandles", marker=True, on_progress=on_splash)
    check(first(shown, "progress") is not None, "large_splash: no splash")
    check(first(shown, "progress-at-run-code") == "0", "large_splash: the splash at run_code: %r" % shown)
    check(first(shown, "exit") == "0", "large_splash: exit %r" % first(shown, "exit"))
    closed = run_expecting("progress", display, "large_splash", "close-progress", marker=True)
    check(first(closed, "progress-at-run-code") is None, "large_splash, closed: run_code ran: %r" % closed)
    check(first(closed, "exit") == str(INTERRUPTED), "large_splash, closed: exit %r" % first(closed, "exit"))

    for launcher in ("probe", "large_no_window"):
        quiet = run(display, launcher, "nohandles", marker=True)
        check(first(quiet, "progress") is None and first(quiet, "window") is None, "%s: %r" % (launcher, quiet))
        check(first(quiet, "exit") == "0", "%s: exit %r" % (launcher, first(quiet, "exit")))

    print("%d checks failed" % len(failures) if failures else "desktop: all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
