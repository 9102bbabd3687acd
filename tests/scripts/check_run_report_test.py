#!/usr/bin/env python3
"""scripts/check-run-report on small reports: what --strict accepts and refuses."""
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

CHECKER = Path(__file__).resolve().parents[2] / "scripts" / "check-run-report"

GOOD = {
    "user": "demo", "entered": "yes", "enter_result": "300", "remote_users": "member",
    "remote_video_available": "1", "remote_first_video_frames": "member:640x360",
    "remote_first_audio_frames": "1", "remote_tile": "present", "remote_tile_frames": "90",
    "remote_tile_nonblack": "0.800", "audio_level": "40", "rtt_ms": "11", "window_nonblack": "0.900",
    "dashboard": "off", "remote_tile_dashboard_pixels": "0",
}


def tiny_png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"\0\0\0\0"))
            + chunk(b"IEND", b""))


class CheckRunReportTest(unittest.TestCase):
    def check(self, changes, strict=True):
        with tempfile.TemporaryDirectory() as folder:
            report = Path(folder)
            (report / "screenshot.png").write_bytes(tiny_png())
            summary = dict(GOOD, **changes)
            (report / "summary.txt").write_text("".join(f"{k}={v}\n" for k, v in summary.items()))
            args = [sys.executable, str(CHECKER)] + (["--strict"] if strict else []) + [folder]
            done = subprocess.run(args, capture_output=True, text=True, check=False)
            return done.returncode, done.stderr

    def test_strict_cases(self):
        cases = [
            ({}, 0, ""),
            # A report came but no round trip was measured.
            ({"rtt_ms": "0"}, 1, "no round trip was measured"),
            ({"rtt_ms": "none"}, 1, "no round-trip time"),
            ({"dashboard": "on", "remote_tile_dashboard_pixels": "350"}, 0, ""),
            ({"dashboard": "on", "remote_tile_dashboard_pixels": "0"}, 1, "dashboard is on"),
            ({"dashboard": "on", "remote_tile_dashboard_pixels": "3"}, 1, "dashboard is on"),
            ({"dashboard": "on", "remote_tile_dashboard_pixels": "-1"}, 1, "dashboard is on"),
        ]
        for changes, status, message in cases:
            with self.subTest(changes=changes):
                code, errors = self.check(changes)
                self.assertEqual(code, status, errors)
                self.assertIn(message, errors)

    def test_plain_check_leaves_the_figures_alone(self):
        code, errors = self.check({"rtt_ms": "0", "dashboard": "on", "remote_tile_dashboard_pixels": "0"},
                                  strict=False)
        self.assertEqual(code, 0, errors)

    def test_a_summary_without_the_dashboard_keys_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            report = Path(folder)
            (report / "screenshot.png").write_bytes(tiny_png())
            summary = {k: v for k, v in GOOD.items() if k != "dashboard"}
            (report / "summary.txt").write_text("".join(f"{k}={v}\n" for k, v in summary.items()))
            done = subprocess.run([sys.executable, str(CHECKER), folder], capture_output=True, text=True,
                                  check=False)
            self.assertEqual(done.returncode, 1)
            self.assertIn("missing dashboard", done.stderr)


if __name__ == "__main__":
    unittest.main()
