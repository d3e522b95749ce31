#!/usr/bin/env python3
"""Fault-injection campaign: full `loader program` runs against board-sim.

Every run programs a small random HEX image (make_hex.py, 16-byte records)
into a fresh board-sim that injects one fault, then sorts the outcome:

  success      exit 0, last line "Verification successfull", and the board's
               flash dump equals the image byte for byte over its range
  clear        non-zero exit with the message that belongs to it:
               1 "Verification failed", 5 "No Response from the device.
               Operation failed", 3 "Device disconnected" or a link message
  corrupt      "Verification successfull" but the dump differs (must be 0)
  hang         the loader outlived the run's computed worst case (must be 0)
  unclear      anything else: a crash, a wrong exit status, a missing or
               mismatched message (must be 0)

Only loopback UDP, pseudo-terminals and fake hidraw trees in temporary
folders are used. Exit status: 0 when no run was corrupt, hung or unclear.
"""
import argparse
import concurrent.futures
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import operations  # noqa: E402  (the loader's operations table)

FLASH_BASE = 0x9D000000
FLASH_SIZE = 0x500000

# The loader's request budgets (sends, interval in seconds) of a full run,
# and the quiet time after which a run that got no notification gives up,
# from the operations table.
CONNECT_BUDGET = operations.budget("CONNECT")
ERASE_BUDGET = operations.budget("FULL_RUN_ERASE")
PROGRAM_BUDGET = operations.budget("FULL_RUN_PROGRAM")
VERIFY_BUDGET = operations.budget("FULL_RUN_VERIFY")
STALL_MARGIN = operations.SETTINGS["QUIET_MARGIN_MS"] / 1000.0
RECORDS_PER_REQUEST = 11
# Process start, file load and the poll period of the command line: far more
# than they take, so that only a real hang reaches the bound.
START_SLACK = 5.0

MSG_OK = operations.OPERATIONS["FULL_RUN_VERIFY"]["success"]
MSG_NO_RESPONSE = operations.OPERATIONS["FULL_RUN_VERIFY"]["timeout"]
MSG_VERIFY_FAILED = operations.OPERATIONS["FULL_RUN_VERIFY"]["refusal"]
MSG_DISCONNECTED = operations.SENTENCES["LOG_DEVICE_DISCONNECTED"]

# --- the fault table ------------------------------------------------------------

RATES = [50, 10, 3, 2]


def FaultCells(quick):
    """(fault, rate label, link, board options, mid-run action) for every cell."""
    cells = []
    if quick:
        # One cheap cell per kind of fault, both serial and UDP covered.
        return [
            ("drop-every", "10", "udp", ["--drop-every", "10"], None),
            ("corrupt-every", "10", "pty", ["--corrupt-every", "10"], None),
            ("duplicate-every", "2", "udp", ["--duplicate-every", "2"], None),
            ("split", "1", "pty", ["--split", "1"], None),
            ("noise", "64", "udp", ["--noise", "64"], None),
            ("delay-ms", "100", "pty", ["--delay-ms", "100"], None),
            ("drop-every", "1", "udp", ["--drop-every", "1"], None),
            ("board killed", "random", "udp", [], "kill"),
            ("pty closed", "random", "pty", [], "close"),
            ("hid node removed", "random", "hid", [], "unlink"),
            ("flash byte flipped", "control", "udp", [], "flip"),
        ]
    for link in ("udp", "pty"):
        for fault in ("drop-every", "corrupt-every"):
            # Every reply lost or damaged: the run must end in "No Response".
            for rate in RATES + [1]:
                cells.append((fault, str(rate), link, ["--" + fault, str(rate)], None))
        for rate in RATES + [1]:
            cells.append(("duplicate-every", str(rate), link, ["--duplicate-every", str(rate)], None))
        # Split: pieces of N bytes, so small is heavy.
        for size in (64, 16, 3, 1):
            cells.append(("split", str(size), link, ["--split", str(size)], None))
        for count in (1, 16, 64, 250):
            cells.append(("noise", str(count), link, ["--noise", str(count)], None))
        # Below, near and beyond the 200 ms connect and 500 ms program intervals.
        for ms in (10, 150, 300, 600):
            cells.append(("delay-ms", str(ms), link, ["--delay-ms", str(ms)], None))
        cells.append(("board killed", "random", link, [], "kill"))
    cells.append(("pty closed", "random", "pty", [], "close"))
    cells.append(("hid node removed", "random", "hid", [], "unlink"))
    # Control: a board that writes one byte wrong must end in "Verification
    # failed", which shows that the check above would see a bad flash at all.
    for link in ("udp", "pty"):
        cells.append(("flash byte flipped", "control", link, [], "flip"))
    return cells


# --- HEX image and its expected flash ----------------------------------------------


def ExpectedFlash(hex_path):
    """(start, bytes) of the range the image covers, 0xFF where no record is."""
    memory = {}
    upper = 0
    with open(hex_path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            body = bytes.fromhex(line[1:])
            count, offset, rtype = body[0], body[1] << 8 | body[2], body[3]
            data = body[4:4 + count]
            if rtype == 0x00:
                for i, b in enumerate(data):
                    memory[(upper + offset + i) | 0x80000000] = b
            elif rtype == 0x04:
                upper = (data[0] << 8 | data[1]) << 16
            elif rtype == 0x02:
                upper = (data[0] << 8 | data[1]) << 4
    low, high = min(memory), max(memory) + 1
    image = bytearray(b"\xff" * (high - low))
    for address, b in memory.items():
        image[address - low] = b
    return low, bytes(image)


def RecordLines(hex_path):
    with open(hex_path) as f:
        return sum(1 for line in f if line.strip())


def WorstCase(record_lines):
    """Seconds a full run may take at most: every request sent to its budget."""
    requests = -(-record_lines // RECORDS_PER_REQUEST)
    total = 0.0
    for sends, interval in (CONNECT_BUDGET, ERASE_BUDGET, VERIFY_BUDGET):
        total += sends * interval + STALL_MARGIN
    total += requests * (PROGRAM_BUDGET[0] * PROGRAM_BUDGET[1] + STALL_MARGIN)
    return total + START_SLACK


# --- processes -----------------------------------------------------------------

_live = set()
_live_lock = threading.Lock()
# Set on SIGINT/SIGTERM: runs still queued in the pool start nothing.
_stopping = threading.Event()


class CStopped(Exception):
    pass


# The loader reads its settings variables and its config file as defaults;
# none of the caller's may change what the matrix runs.
SETTINGS_VARIABLES = ("LOADER_USB", "LOADER_SERIAL", "LOADER_BAUD", "LOADER_UDP", "LOADER_DEVICE",
                      "LOADER_SERIAL_NUMBER")
CLEAN_ENV = {name: value for name, value in os.environ.items() if name not in SETTINGS_VARIABLES}
CLEAN_ENV["XDG_CONFIG_HOME"] = "/nonexistent/loader-fault-matrix"


def Spawn(argv, stdout, stderr):
    # A session of its own, so that a kill takes the whole group and nothing else.
    with _live_lock:
        if _stopping.is_set():
            raise CStopped()
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, start_new_session=True,
                                env=CLEAN_ENV)
        _live.add(proc)
    return proc


def Reap(proc, grace):
    """Waits `grace` seconds, then kills the group. The exit status, None if killed here."""
    try:
        return proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        return None
    finally:
        with _live_lock:
            _live.discard(proc)


def KillAll(*_):
    with _live_lock:
        if _:
            _stopping.set()
        procs = list(_live)
    for proc in procs:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def WaitForLine(path, proc, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open(path) as f:
            text = f.readline()
        if text.endswith("\n"):
            return text.split()
        if proc.poll() is not None:
            return None
        time.sleep(0.005)
    return None


# --- one run ---------------------------------------------------------------------


class CRun:
    def __init__(self, cell, index, seed, build, workdir):
        self.m_cell = cell
        self.m_nIndex = index
        self.m_nSeed = seed
        self.m_strBuild = build
        self.m_strDir = os.path.join(workdir, "run-%05d" % index)
        self.m_strOutcome = "unclear"
        self.m_strDetail = ""
        self.m_bDumpChecked = False
        self.m_fLoaderSeconds = 0.0


def LogSentences(json_lines):
    """The log sentences of a run's JSON events, in order."""
    sentences = []
    for line in json_lines.splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("event") == "log":
            sentences.append(event.get("text", ""))
    return sentences


def ClassifyFailure(status, lines_out, text_err):
    last = lines_out[-1] if lines_out else ""
    expected = {1: MSG_VERIFY_FAILED, 5: MSG_NO_RESPONSE}
    if status in expected:
        return last == expected[status]
    if status == 3:
        # "Device disconnected", or a link's own sentence (on stdout or stderr).
        return last == MSG_DISCONNECTED or bool(text_err.strip()) or (bool(last) and last != MSG_OK)
    return False


def DoRun(run, calibration):
    try:
        return DoRunSteps(run, calibration)
    except CStopped:
        run.m_strDetail = "stopped"
        return run


def DoRunSteps(run, calibration):
    if _stopping.is_set():
        raise CStopped()
    fault, _, link, board_opts, action = run.m_cell
    rng = random.Random(run.m_nSeed)
    os.makedirs(run.m_strDir)
    hex_path = os.path.join(run.m_strDir, "image.hex")
    size = rng.randrange(1024, 6144)
    base = FLASH_BASE + rng.randrange(0, 0x100000)
    subprocess.run([sys.executable, os.path.join(HERE, "make_hex.py"), hex_path, "--size", str(size),
                    "--base", str(base), "--record", "16", "--seed", str(run.m_nSeed)], check=True)
    start, expected = ExpectedFlash(hex_path)
    bound = WorstCase(RecordLines(hex_path))

    sim = os.path.join(run.m_strBuild, "sim", "board-sim")
    loader = os.path.join(run.m_strBuild, "cli", "loader")
    dump = os.path.join(run.m_strDir, "flash.bin")
    transport = {"udp": ["--udp", "127.0.0.1:0"], "pty": ["--pty"],
                 "hid": ["--hid-tree", os.path.join(run.m_strDir, "hid")]}[link]
    if action == "flip":
        board_opts = ["--corrupt-flash", "%X" % (base + rng.randrange(0, size))]
        action = None
    board_argv = [sim] + transport + board_opts + ["--seed", str(run.m_nSeed), "--dump", dump]
    banner_path = os.path.join(run.m_strDir, "board.out")
    with open(banner_path, "w") as bout, open(os.path.join(run.m_strDir, "board.err"), "w") as berr:
        board = Spawn(board_argv, bout, berr)
    words = WaitForLine(banner_path, board, 10)
    if not words:
        Reap(board, 0)
        run.m_strDetail = "board-sim did not come up"
        return run
    if words[0] == "udp":
        link_args = ["--udp", words[1]]
    elif words[0] == "pty":
        link_args = ["--serial", words[1]]
    else:
        link_args = ["--hid-sysfs-root", words[2], "--hid-dev-root", words[4]]
        node = os.path.join(words[4], "hidraw0")

    # JSON events: the log sentences apart from the progress, the summary and
    # the failure's detail that text mode puts on stderr beside them.
    loader_argv = [loader] + link_args + ["--json", "program", hex_path]
    out_path = os.path.join(run.m_strDir, "loader.out")
    err_path = os.path.join(run.m_strDir, "loader.err")
    with open(os.path.join(run.m_strDir, "cmd"), "w") as f:
        f.write(" ".join(board_argv) + "\n" + " ".join(loader_argv) + "\n")
    board_killed = False
    with open(out_path, "w") as lout, open(err_path, "w") as lerr:
        proc = Spawn(loader_argv, lout, lerr)
        spawned = time.monotonic()
        if action:
            # A point anywhere in a clean run on this link, a little past its end too.
            time.sleep(rng.uniform(0, 1.1 * calibration[link]))
            if proc.poll() is None:
                if action == "kill":
                    os.killpg(board.pid, signal.SIGKILL)
                    board_killed = True
                elif action == "close":
                    board.send_signal(signal.SIGTERM)
                elif action == "unlink":
                    os.unlink(node)
        status = Reap(proc, bound)
        run.m_fLoaderSeconds = time.monotonic() - spawned
    try:
        board.send_signal(signal.SIGTERM)
    except ProcessLookupError:
        pass
    board_status = Reap(board, 10)
    with open(out_path) as f:
        lines_out = LogSentences(f.read())
    with open(err_path) as f:
        text_err = f.read()
    last = lines_out[-1] if lines_out else ""

    if status is None:
        run.m_strOutcome = "hang"
        run.m_strDetail = "still running after %.0f s" % bound
    elif status == 0 and last == MSG_OK:
        if board_killed:
            # The board died after its last reply: no dump, the CRC match is all there is.
            run.m_strOutcome = "success"
        elif board_status is None or not os.path.exists(dump):
            run.m_strDetail = "board-sim wrote no dump (exit %s)" % board_status
        else:
            with open(dump, "rb") as f:
                f.seek(start - FLASH_BASE)
                got = f.read(len(expected))
            run.m_bDumpChecked = True
            if got == expected:
                run.m_strOutcome = "success"
            else:
                first = next(i for i in range(len(expected)) if i >= len(got) or got[i] != expected[i])
                run.m_strOutcome = "corrupt"
                run.m_strDetail = "flash differs from 0x%08X on" % (start + first)
    elif status != 0 and ClassifyFailure(status, lines_out, text_err):
        run.m_strOutcome = "clear"
        run.m_strDetail = "exit %d: %s" % (status, last if last != "Hex file loaded successfully" else text_err.strip())
    else:
        run.m_strDetail = "exit %s, last line %r, stderr %r" % (status, last, text_err.strip()[-200:])
    if run.m_strOutcome in ("success", "clear"):
        shutil.rmtree(run.m_strDir, ignore_errors=True)
    return run


def Calibrate(build, workdir):
    """Seconds of a clean run on each link, so that mid-run faults land inside one."""
    times = {}
    for link in ("udp", "pty", "hid"):
        samples = []
        for k in range(3):
            run = CRun(("clean", "-", link, [], None), 90000 + len(times) * 10 + k, 7 + k, build, workdir)
            DoRun(run, {})
            samples.append(run.m_fLoaderSeconds)
            if run.m_strOutcome != "success":
                raise SystemExit("clean run on %s failed: %s (kept in %s)" % (link, run.m_strDetail, run.m_strDir))
        times[link] = sorted(samples)[1]
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build folder with cli/loader and sim/board-sim")
    parser.add_argument("--quick", action="store_true", help="one run per cell of a short cell list")
    parser.add_argument("--runs", type=int, default=20, help="runs per cell (default 20)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", help="folder to keep the files of runs that were not success/clear")
    args = parser.parse_args()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, KillAll)

    workdir = tempfile.mkdtemp(prefix="fault-matrix-")
    try:
        return Campaign(args, workdir)
    except CStopped:
        return 130
    finally:
        KillAll()
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for name in os.listdir(workdir):
                shutil.move(os.path.join(workdir, name), args.keep)
        shutil.rmtree(workdir, ignore_errors=True)


def Campaign(args, workdir):
    began = time.monotonic()
    calibration = Calibrate(args.build, workdir)
    cells = FaultCells(args.quick)
    runs_per_cell = 1 if args.quick else args.runs
    master = random.Random(args.seed)
    runs = []
    for cell in cells:
        for _ in range(runs_per_cell):
            runs.append(CRun(cell, len(runs), master.randrange(1, 1 << 30), args.build, workdir))
    # Slow cells first, so the pool does not end waiting on a few of them.
    slow = ("1", "2", "3", "300", "600")
    runs.sort(key=lambda r: r.m_cell[1] not in slow)

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        done = list(pool.map(lambda r: DoRun(r, calibration), runs))
    if _stopping.is_set():
        raise CStopped()

    print("clean run: " + ", ".join("%s %.0f ms" % (k, v * 1000) for k, v in calibration.items()))
    header = ("fault", "rate", "link", "runs", "success", "clear fail", "silent corrupt", "hang", "unclear")
    rows = []
    details = {}
    for cell in cells:
        mine = [r for r in done if r.m_cell is cell]
        count = {k: sum(1 for r in mine if r.m_strOutcome == k) for k in ("success", "clear", "corrupt", "hang", "unclear")}
        rows.append((cell[0], cell[1], cell[2], str(len(mine)), str(count["success"]), str(count["clear"]),
                     str(count["corrupt"]), str(count["hang"]), str(count["unclear"])))
        for r in mine:
            if r.m_strOutcome == "success" and not r.m_bDumpChecked:
                details.setdefault((cell[0], cell[1], cell[2], "success", "(board killed after its last reply: CRC match only, no dump)"), []).append(r)
            if r.m_strOutcome != "success":
                key = (cell[0], cell[1], cell[2], r.m_strOutcome, r.m_strDetail if r.m_strOutcome == "clear" else "")
                details.setdefault(key, []).append(r)
    widths = [max(len(x[i]) for x in rows + [header]) for i in range(len(header))]
    line = lambda row: "| " + " | ".join(v.ljust(w) for v, w in zip(row, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in rows:
        print(line(row))
    print("\nnot successful, by outcome:")
    for key, group in details.items():
        fault, rate, link, outcome, detail = key
        print("  %s %s %s: %d x %s %s" % (fault, rate, link, len(group), outcome, detail))
        if outcome not in ("clear", "success"):
            for r in group:
                print("      run %d: %s (%s)" % (r.m_nIndex, r.m_strDetail, r.m_strDir))
    bad = sum(1 for r in done if r.m_strOutcome in ("corrupt", "hang", "unclear"))
    print("\n%d runs in %.0f s; %d corrupt, hung or unclear" % (len(done), time.monotonic() - began, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
