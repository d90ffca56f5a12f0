#!/usr/bin/env python3
"""A network scanner on TCP port 9200 that plays the device side of a scan job, honestly or not.

It answers the job's commands (lock, job information, feeder status, default settings, job
settings, start, unlock), then sends the events of the scenario it was given: the honest one
("normal") sends the settings report, each page as a page start, data events of a known pattern
and an end of page, then the end of the job. The other scenarios misbehave in one way each (see
SCENARIOS at the end).

Everything the backend sends is appended to the record file; the stages a job reaches ("started"
once the start is answered, "page" once the first page has begun and carries data, "cancel" when a
cancel arrives) are appended to the stage file, one a line, so that a test can check the commands
and interrupt the front end at a chosen moment.

Page pattern: gray value of pixel x in row y of page p is 16 + (53 p + 7 y + 3 x) mod 180, never
white, so that white fill and foreign bytes stand out; colour channel c adds 60 c.
"""
import argparse
import socket
import struct
import threading
import time

MAGIC = b"\x41\x53\x50\x01"

LOCK, UNLOCK, START, CANCEL, ABORT, DATA = 0, 1, 2, 3, 4, 5
GET_SETTINGS, SET_SETTINGS, DEFAULTS, SETTINGS_REPORT = 6, 7, 8, 9
START_PAGE, END_JOB, END_PAGE, FEEDER_STATUS, JOB_INFO = 11, 12, 14, 15, 0x2E

# Commands that carry a 100-byte block after their message.
BLOCK_COMMANDS = (SET_SETTINGS, JOB_INFO)

RGB_PACKED, BRG_INTERLACED, JPEG = 0, 10, 15

# Codes the backend has no use for as events: they must be read and passed over.
FOREIGN_CODES = (6, 7, 8, 10, 13, 0x63, 0xFFFFFFFF)


def message(code, param=0, resp=0, data_len=0):
    return MAGIC + struct.pack(">7I", code, param, 0, resp, data_len, 0, 0)


def word(block, offset):
    return struct.unpack_from(">I", block, offset)[0]


def default_settings():
    """The 100-byte job settings the scanner offers: 300 dpi, flatbed, the whole glass."""
    words = [0] * 25
    words[0x0C // 4] = 300
    words[0x38 // 4] = 0x100
    words[0x48 // 4], words[0x4C // 4] = 1169, 850  # bottom, right
    words[0x58 // 4], words[0x5C // 4] = 1400, 850  # largest window: bottom, right
    return struct.pack(">25I", *words)


def tiny_jpeg(width, height):
    """A baseline gray JPEG of a few hundred bytes that declares width x height pixels."""
    def segment(marker, body):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body

    quant = segment(0xDB, b"\x00" + b"\x01" * 64)
    frame = segment(0xC0, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    one_code = b"\x01" + b"\x00" * 15 + b"\x00"  # one code of length 1, for symbol 0
    huffman = segment(0xC4, b"\x00" + one_code) + segment(0xC4, b"\x10" + one_code)
    scan = segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
    return b"\xff\xd8" + quant + frame + huffman + scan + b"\x00" * 256 + b"\xff\xd9"


class Job:
    """One connection: the command side runs on the connection's thread, the events on another."""

    def __init__(self, conn, opts):
        self.conn = conn
        self.opts = opts
        self.send_lock = threading.Lock()
        self.cancelled = threading.Event()
        self.settings = default_settings()
        self.page_stage_written = False

    # --- the byte stream ---

    def send(self, data):
        with self.send_lock:
            self.conn.sendall(data)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            piece = self.conn.recv(n - len(data))
            if not piece:
                return None
            data += piece
        return data

    def stage(self, name):
        with open(self.opts.stage_file, "a") as f:
            f.write(name + "\n")

    # --- the job as the backend set it ---

    @property
    def resolution(self):
        return word(self.settings, 0x0C)

    @property
    def width(self):
        left, right = word(self.settings, 0x44), word(self.settings, 0x4C)
        return max(1, (right - left) * self.resolution // 100)

    @property
    def lines(self):
        top, bottom = word(self.settings, 0x40), word(self.settings, 0x48)
        return max(1, (bottom - top) * self.resolution // 100)

    @property
    def colour(self):
        return word(self.settings, 0x60) == 1

    # --- events ---

    def settings_report(self):
        self.send(message(SETTINGS_REPORT) + self.settings)

    def start_page(self):
        self.send(message(START_PAGE))

    def end_page(self):
        self.send(message(END_PAGE))

    def end_job(self):
        self.send(message(END_JOB))

    def pattern_row(self, page, y):
        def values(c):
            return [16 + (53 * page + 7 * y + 3 * x + 60 * c) % 180 for x in range(self.width)]

        if not self.colour:
            return bytes(values(0))
        red, green, blue = values(0), values(1), values(2)
        if self.opts.layout == "brg":
            return bytes(blue + red + green)
        return bytes(v for pixel in zip(red, green, blue) for v in pixel)

    def data_event(self, payload, rows, pixels_per_row, data_type=None):
        if data_type is None:
            data_type = BRG_INTERLACED if self.colour and self.opts.layout == "brg" else RGB_PACKED
        header = struct.pack(">6I", data_type, 0, rows, 0, 0, pixels_per_row)
        return message(DATA, data_len=24 + len(payload)) + header + payload

    def rows(self, page, first, count, stop_on_cancel=False, foreign=False):
        """Rows first .. first + count - 1 of a page (cycling past its end), paced as asked."""
        y = first
        while y < first + count:
            if stop_on_cancel and self.cancelled.is_set():
                return
            n = min(self.opts.rows_per_block, first + count - y)
            block = b"".join(self.pattern_row(page, (y + i) % self.lines) for i in range(n))
            if foreign:
                self.send(message(FOREIGN_CODES[y % len(FOREIGN_CODES)]))
            self.send(self.data_event(block, n, self.width))
            if not self.page_stage_written:
                self.page_stage_written = True
                self.stage("page")
            y += n
            time.sleep(self.opts.pace)

    def drip(self, data):
        """Sends one byte every 2 s, for ever (until the backend goes away)."""
        while True:
            for b in data:
                self.send(bytes([b]))
                time.sleep(2)

    def run_events(self):
        try:
            SCENARIOS[self.opts.scenario](self)
        except OSError:
            pass  # the backend closed the connection: nothing more to say

    # --- commands ---

    def serve(self):
        try:
            self.answer_commands()
        except OSError:
            pass  # the backend closed the connection

    def answer_commands(self):
        while True:
            msg = self.recv_exact(32)
            if msg is None:
                return
            code = word(msg, 4)
            block = self.recv_exact(100) if code in BLOCK_COMMANDS else b""
            if block is None:
                return
            record(msg + block)
            if code == LOCK:
                self.send(message(LOCK))
            elif code == JOB_INFO:
                self.send(message(JOB_INFO))
            elif code == FEEDER_STATUS:
                self.send(message(FEEDER_STATUS, param=1))  # paper present
            elif code == DEFAULTS:
                self.send(message(DEFAULTS))
            elif code == GET_SETTINGS:
                self.send(message(GET_SETTINGS) + self.settings)
            elif code == SET_SETTINGS:
                self.settings = block
                self.send(message(SET_SETTINGS))
            elif code == START:
                self.send(message(START))
                self.stage("started")
                threading.Thread(target=self.run_events, daemon=True).start()
            elif code == CANCEL:  # no reply: the answer is the events that follow
                self.cancelled.set()
                self.stage("cancel")
            elif code == UNLOCK:
                self.send(message(UNLOCK))


# --- scenarios: what the scanner sends once the job has started ---

def normal(job, foreign=False):
    job.settings_report()
    for page in range(1, job.opts.pages + 1):
        job.start_page()
        job.rows(page, 0, job.lines, foreign=foreign)
        job.end_page()
    job.end_job()


def foreign_codes(job):
    normal(job, foreign=True)


def trailing_garbage(job):
    normal(job)
    job.send(bytes(range(7, 7 + 96)))


def cancel_ends_page(job):
    """The cancel is answered by an end of page and an end of job, never by an abort."""
    job.settings_report()
    job.start_page()
    job.rows(1, 0, job.lines, stop_on_cancel=True)
    job.end_page()
    job.end_job()


def ignore_cancel_data(job):
    """Page data for ever, whatever the backend asks."""
    job.settings_report()
    job.start_page()
    job.rows(1, 0, 1 << 40)


def ignore_cancel_silent(job):
    """Page data until the cancel, then nothing at all; the connection stays open."""
    job.settings_report()
    job.start_page()
    job.rows(1, 0, 1 << 40, stop_on_cancel=True)


def silence(job):
    pass


def silence_in_page(job):
    job.settings_report()
    job.start_page()
    job.rows(1, 0, job.lines // 4)


def drip(job):
    job.drip(message(SETTINGS_REPORT) + job.settings)


def drip_in_page(job):
    job.settings_report()
    job.start_page()
    job.rows(1, 0, job.lines // 4)
    job.drip(job.data_event(job.pattern_row(1, 0), 1, job.width))


def second_page_start(job):
    """A page start arrives while half of the first page is in; the second page is whole."""
    job.settings_report()
    job.start_page()
    job.rows(1, 0, job.lines // 2)
    job.start_page()
    job.rows(2, 0, job.lines)
    job.end_page()
    job.end_job()


def short_page_end_job(job):
    """Half a page, then the end of the job: the page is never ended."""
    job.settings_report()
    job.start_page()
    job.rows(1, 0, job.lines // 2)
    job.end_job()


def hostile_block(job, payload, rows, pixels_per_row, data_type=None):
    job.settings_report()
    job.start_page()
    time.sleep(job.opts.pace)  # a pace lets the front end get to its read first
    job.send(job.data_event(payload, rows, pixels_per_row, data_type))
    job.stage("page")
    job.end_page()
    job.end_job()


def huge_rows(job):
    hostile_block(job, job.pattern_row(1, 0) + job.pattern_row(1, 1), 0x7FFFFFFF, job.width)


def huge_width(job):
    hostile_block(job, job.pattern_row(1, 0) + job.pattern_row(1, 1), 2, 0x40000000)


def huge_jpeg(job):
    hostile_block(job, tiny_jpeg(65500, 65500), 65500, 65500, JPEG)


def short_data_len(job):
    """A data event whose byte count is smaller than its own header, then the honest page."""
    job.settings_report()
    job.start_page()
    job.send(message(DATA, data_len=8) + b"\x00" * 8)
    job.rows(1, 0, job.lines)
    job.end_page()
    job.end_job()


SCENARIOS = {
    "normal": normal,
    "foreign-codes": foreign_codes,
    "trailing-garbage": trailing_garbage,
    "cancel-ends-page": cancel_ends_page,
    "ignore-cancel-data": ignore_cancel_data,
    "ignore-cancel-silent": ignore_cancel_silent,
    "silence": silence,
    "silence-in-page": silence_in_page,
    "drip": drip,
    "drip-in-page": drip_in_page,
    "second-page-start": second_page_start,
    "short-page-end-job": short_page_end_job,
    "huge-rows": huge_rows,
    "huge-width": huge_width,
    "huge-jpeg": huge_jpeg,
    "short-data-len": short_data_len,
}

record_lock = threading.Lock()
record_path = None


def record(data):
    with record_lock, open(record_path, "ab") as f:
        f.write(data)


def main():
    global record_path
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--listen", default="127.0.0.1:9200", help="address:port")
    parser.add_argument("--record", required=True, help="file for every byte the backend sends")
    parser.add_argument("--stage-file", required=True, help="file for the stages the job reaches")
    parser.add_argument("--ready-file", required=True, help="created once the port listens")
    parser.add_argument("--pages", type=int, default=1)
    parser.add_argument("--layout", choices=("rgb", "brg"), default="rgb", help="colour rows")
    parser.add_argument("--rows-per-block", type=int, default=16)
    parser.add_argument("--pace", type=float, default=0.0, help="seconds between data events")
    opts = parser.parse_args()
    record_path = opts.record
    open(record_path, "wb").close()
    open(opts.stage_file, "w").close()

    host, port = opts.listen.rsplit(":", 1)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, int(port)))
    server.listen(8)
    open(opts.ready_file, "w").close()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=Job(conn, opts).serve, daemon=True).start()


if __name__ == "__main__":
    main()
