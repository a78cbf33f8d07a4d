#!/usr/bin/env python3
# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
"""check_report_test.py [EMULATOR...] KELVARON_CHECK

kelvaron_check --json read by real parsers (Python's json, strict, and jq)
and --list decoded as a shell script would, on hostile files: each record's
bytes must come back exactly, from "value" where they are UTF-8 and from
"value_hex" where they are not; both forms must tell the same records,
fields, findings and status, in any locale, with the checker's exit status.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

COMMAND = sys.argv[1:]
SAMPLE = os.path.join(os.path.dirname(__file__), "..", "examples",
                      "Kelvaron.txt")
FIELDS = b"0\t:HW\r\n1\t:FSN\r\n2\t:00:1B:C5:4A:12:7E\r\n7\t:2019\r\n8\t:5\r\n9\t:14\r\n" \
    b"10\t:8\r\n11\t:30\r\n"

# Values at each bound of UTF-8, valid and not, control bytes and bytes a
# quoting would have to escape.
VALUES = [
    b"plain", b"", b"caf\xc3\xa9 \xe2\x82\xac", b"\xf0\x9f\x98\x80 astral",
    b"\xf4\x8f\xbf\xbf", b"\xef\xbf\xbf", b"\xed\x9f\xbf",
    b"bad \xff byte", b"\xc0\x80", b"\xe0\x9f\xbf", b"\xed\xa0\x80",
    b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\x80", b"cut \xc3",
    b"cut \xe2\x82", b"cut \xf0\x9f\x98", b"\xc3z",
    bytes(range(1, 10)) + bytes(range(11, 32)) + b"\x7f",
    b"two\nlines", b"tab\there", b'say "hi" \\ C:\\dir\\', b"%s %n %%",
    b"it's", b"\\x41 is no escape", b"\\",
]


def run(path, *options, env=None):
    done = subprocess.run(COMMAND + list(options) + ["-H", path],
                          capture_output=True, env=env, timeout=120,
                          check=False)
    return done.stdout, done.stderr, done.returncode


def value_bytes(item, name):
    if item[name] is not None:
        assert name + "_hex" not in item, item
        return item[name].encode("utf-8")
    return bytes.fromhex(item[name + "_hex"])


def unescape(text):
    """Reverses append_escaped: \\t \\r \\n \\\\ \\' and \\xNN."""
    singles = {b"t": b"\t", b"r": b"\r", b"n": b"\n", b"\\": b"\\",
               b"'": b"'"}

    def one(match):
        code = match.group(1)
        return singles.get(code) or bytes([int(code[1:], 16)])
    return re.sub(rb"\\(x[0-9a-f]{2}|[trn\\'])", one, text)


def read_list(out):
    """The list as a shell reads it: the same shape as the JSON document."""
    doc = {"records": [], "fields": None, "findings": []}
    for line in out.split(b"\n")[:-1]:
        parts = line.split(b"\t")
        if parts[0].isdigit():
            assert len(parts) == 2, line
            doc["records"].append((int(parts[0]), unescape(parts[1])))
        elif parts[0] == b"field":
            assert len(parts) == 3, line
            doc["fields"] = doc["fields"] or {}
            doc["fields"][parts[1].decode()] = unescape(parts[2])
        elif parts[0] == b"finding":
            assert len(parts) == 5, line
            doc["findings"].append((
                int(parts[1]) or None, parts[2].decode(),
                None if parts[3] == b"-" else parts[3].decode(),
                unescape(parts[4])))
        elif parts[0] == b"seal":
            assert len(parts) == 2 and "seal" not in doc, line
            doc["seal"] = parts[1].decode()
        else:
            assert parts[0] == b"status" and len(parts) == 2, line
            assert "status" not in doc, "two status lines"
            doc["status"] = parts[1].decode()
    assert out.endswith(b"\n") and out.split(b"\n")[-2].startswith(
        b"status\t"), "the status is not the last line"
    return doc


def same_shape(doc):
    """The JSON document reduced to what read_list gives."""
    fields = doc["fields"]
    return {
        "status": doc["status"],
        "seal": doc["seal"],
        "records": [(r["key"], value_bytes(r, "value"))
                    for r in doc["records"]],
        "fields": None if fields is None else
        {name: value_bytes(v, "value") for name, v in fields.items()},
        "findings": [(f["line"], f["severity"], f["field"],
                      value_bytes(f, "text")) for f in doc["findings"]],
    }


class Report(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, data, name="Kelvaron.txt"):
        path = os.path.join(self.dir.name.encode(), name.encode()
                            if isinstance(name, str) else name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def check(self, path, status):
        """Both forms of `path`, each parsed and checked against the other;
        the JSON document is returned."""
        out, err, code = run(path, "--json")
        self.assertEqual((err, code), (b"", status))
        self.assertTrue(all(b < 0x80 for b in out), "output is not ASCII")
        doc = json.loads(out.decode("ascii"),
                         object_pairs_hook=self.no_duplicate_members)
        # jq reads the same document, to the same values.
        jq = subprocess.run(["jq", "-c", "."], input=out, capture_output=True,
                            check=False)
        self.assertEqual(jq.returncode, 0, jq.stderr)
        self.assertEqual(json.loads(jq.stdout), doc)
        # The same bytes in any locale and character set GLib is told of.
        for setting in ({"LC_ALL": "C"}, {"LC_ALL": "C.UTF-8"},
                        {"CHARSET": "UTF-8"}, {"CHARSET": "ISO-8859-1"}):
            env = dict(os.environ, **setting)
            env.pop("CHARSET", None) if "CHARSET" not in setting else None
            for form in ("--json", "--list"):
                self.assertEqual(run(path, form, env=env)[1:], (b"", status))
            self.assertEqual(run(path, "--json", env=env)[0], out)
        listed, err, code = run(path, "--list")
        self.assertEqual((err, code), (b"", status))
        self.assertTrue(all(b < 0x80 for b in listed), "list is not ASCII")
        self.assertEqual(read_list(listed), same_shape(doc))
        return doc

    @staticmethod
    def no_duplicate_members(pairs):
        names = [name for name, _ in pairs]
        assert len(names) == len(set(names)), names
        return dict(pairs)

    def test_values_come_back_exactly(self):
        data = b"".join(b"%d\t:%s\r\n" % (20 + i, v)
                        for i, v in enumerate(VALUES))
        path = self.write(FIELDS + data)
        doc = self.check(path, 0)
        # DEL is ASCII, and a parser takes it raw, but it is no printable
        # character: escaped like the control bytes before it.
        self.assertIn(b'\\u001f\\u007f"', run(path, "--json")[0])
        records = {r["key"]: r for r in doc["records"]}
        for i, value in enumerate(VALUES):
            with self.subTest(value=value):
                record = records[20 + i]
                self.assertEqual(value_bytes(record, "value"), value)
                try:
                    text = value.decode("utf-8")
                except UnicodeDecodeError:
                    text = None
                # Text only where it is exact; bytes beside it otherwise.
                self.assertEqual(record["value"], text)
                self.assertEqual("value_hex" in record, text is None)
        self.assertEqual(records[20]["line"], 9)
        # A value with an LF makes the records after it start a line later.
        self.assertEqual(records[21 + VALUES.index(b"two\nlines")]["line"],
                         11 + VALUES.index(b"two\nlines"))

    def test_fields_as_kelvaron_info_shows_them(self):
        doc = self.check(self.write(
            b"0\t:caf\xc3\xa9\r\n1\t:\xff\r\n7\t:2019\r\n"), 1)
        self.assertEqual(doc["fields"], {
            "HWID": {"value": "caf\u00e9"},
            "BoardID": {"value": None, "value_hex": "ff"},
            "MAC": {"value": ""},
            "ProductionDate": {"value": "<INVALID>"}})
        self.assertEqual(doc["status"], "error")
        self.assertIn({"line": None, "severity": "error", "field": "MAC",
                       "text": "MAC has no record (key 2)"}, doc["findings"])

    def test_sample(self):
        doc = self.check(SAMPLE, 0)
        self.assertEqual(doc["status"], "ok")
        self.assertEqual(doc["findings"], [])
        self.assertEqual([(r["key"], r["line"]) for r in doc["records"]],
                         [(0, 1), (1, 2), (2, 3), (3, 4), (7, 5), (8, 6),
                          (9, 7), (10, 8), (11, 9), (20, 10)])
        self.assertEqual(doc["fields"]["ProductionDate"]["value"],
                         "2019-05-14 08:30:00")

    def test_lf_in_a_key_and_control_bytes_in_findings(self):
        doc = self.check(self.write(
            b"stray\n" + FIELDS + b"\x01\x1f\xff\t\r\n5\n6\t:x\r\n"), 1)
        texts = [f["text"] for f in doc["findings"]]
        self.assertIn("key 'stray\\n0' is not plain digits; it reads as 0",
                      texts)
        self.assertIn("line dropped: no TAB colon separator in "
                      "'\\x01\\x1f\\xff\\t'", texts)
        records = {r["key"]: r for r in doc["records"]}
        self.assertEqual(records[0], {"key": 0, "line": 1, "value": "HW"})
        self.assertEqual(records[1]["line"], 3)
        self.assertEqual(records[5], {"key": 5, "line": 11, "value": "x"})
        self.assertEqual(doc["status"], "error")

    def test_warnings_only(self):
        doc = self.check(self.write(FIELDS + b"0\t:again\r\n"), 0)
        self.assertEqual(doc["status"], "warning")
        self.assertEqual(doc["findings"], [{
            "line": 9, "severity": "warning", "field": None,
            "text": "key 0 given again: this line replaces line 1"}])

    def test_ten_thousand_findings(self):
        doc = self.check(self.write(FIELDS + b"x\r\n" * 10005), 1)
        self.assertEqual(len(doc["findings"]), 10001)
        self.assertEqual(doc["findings"][-1]["text"],
                         "5 further findings are not shown")
        self.assertEqual(doc["findings"][9999]["line"], 10008)

    def test_no_table(self):
        for name, data, status, text in [
                ("no accepted line", b"0\t:lf\n", 1,
                 'no accepted line: kelvaron_info fails with "no valid '
                 'entries found"'),
                ("too large", b"0\t:x\r\n" * (12 * 1024 * 1024), 1,
                 None)]:
            with self.subTest(name):
                doc = self.check(self.write(data), status)
                self.assertEqual((doc["records"], doc["fields"]), ([], None))
                self.assertEqual(doc["status"], "error")
                if text is not None:
                    self.assertEqual(doc["findings"][-1]["text"], text)

    def test_unreadable_with_a_path_not_utf8(self):
        path = os.path.join(self.dir.name.encode(), b"\xff\n\tabsent")
        doc = self.check(path, 2)
        self.assertEqual(doc["status"], "unreadable")
        self.assertEqual((doc["records"], doc["fields"]), ([], None))
        (found,) = doc["findings"]
        self.assertIsNone(found["text"])
        self.assertEqual(bytes.fromhex(found["text_hex"]),
                         b"failed to open '" + path +
                         b"': No such file or directory")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
