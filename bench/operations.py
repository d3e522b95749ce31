"""The loader's operations table, read from ops/operations.def.

The table is the one place where the budgets and log sentences of the
loader's operations are written; the benchmark scripts read it here instead
of keeping their own copies. Each row of the file is one OPERATION(...) call
with literal fields.
"""
import ast
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "..", "ops", "operations.def")
FIELDS = ("id", "name", "command", "sends", "interval_ms", "first", "success", "refusal", "timeout")


def _field(text):
    text = text.strip()
    if text == "nullptr":
        return None
    if text.startswith('"'):
        return ast.literal_eval(text)
    if text.isdigit():
        return int(text)
    return text


def _split(arguments):
    """The comma-separated fields of one row, commas inside strings kept."""
    fields, current, quoted, escaped = [], "", False, False
    for c in arguments:
        if quoted:
            current += c
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
            current += c
        elif c == ",":
            fields.append(current)
            current = ""
        else:
            current += c
    fields.append(current)
    return fields


def load():
    """{id: {field: value}} for every row, e.g. table["CONNECT"]["sends"] == 30."""
    table = {}
    with open(TABLE, encoding="utf-8") as f:
        for line in f:
            match = re.match(r"^OPERATION\((.*)\)\s*$", line)
            if not match:
                continue
            row = dict(zip(FIELDS, (_field(x) for x in _split(match.group(1)))))
            table[row["id"]] = row
    return table


def load_settings():
    """{name: value} of the SETTING rows, e.g. settings["QUIET_MARGIN_MS"] == 300."""
    settings = {}
    with open(TABLE, encoding="utf-8") as f:
        for line in f:
            match = re.match(r"^SETTING\((\w+),\s*(\d+)\)\s*$", line)
            if match:
                settings[match.group(1)] = int(match.group(2))
    return settings


def load_sentences():
    """{name: text} of the SENTENCE rows, e.g. sentences["LOG_DEVICE_DISCONNECTED"]."""
    sentences = {}
    with open(TABLE, encoding="utf-8") as f:
        for line in f:
            match = re.match(r"^SENTENCE\((\w+),\s*(\".*\")\)\s*$", line)
            if match:
                sentences[match.group(1)] = ast.literal_eval(match.group(2))
    return sentences


OPERATIONS = load()
SETTINGS = load_settings()
SENTENCES = load_sentences()


def budget(operation):
    """(sends, interval in seconds) of an operation."""
    row = OPERATIONS[operation]
    return row["sends"], row["interval_ms"] / 1000.0
