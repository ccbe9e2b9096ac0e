import json
import os
import re
import subprocess
import sys
import time

import pytest

import quenchlet
import limits

SECRET_LINE = "deploy step uses key AKIAIOSFODNN7EXAMPLE for upload\n"


def _filler(n_bytes, start=0):
    out, total, i = [], 0, start
    while total < n_bytes:
        line = f"filler line number {i} with some words\n"
        out.append(line)
        total += len(line)
        i += 1
    return "".join(out)


# Keyword-free filler around the secret: short slices like these skip detection unless a plugin must
# see them, and repeated lines would otherwise become references to their raw text.
@pytest.mark.parametrize("size", [600, 3000, 1 << 20])  # short, sequential and parallel roads
def test_repeated_secret_lines_are_redacted_in_every_copy(size):
    text = _filler(size // 2) + SECRET_LINE * 5 + _filler(size // 2, 10**6) + SECRET_LINE * 3
    doc = quenchlet.compress(text)
    assert "AKIAIOSFODNN7EXAMPLE" not in doc
    restored = quenchlet.decompress(doc)
    assert "AKIAIOSFODNN7EXAMPLE" not in restored
    # Every copy comes back redacted; the fallback clean-up may write a run of equal lines as one "×N".
    copies = sum(int(m.group(1) or 1) for m in re.finditer(r"key \[AWSID\] for upload(?: ×(\d+))?", restored))
    assert copies == 8


def test_secret_markers_and_legend_through_compress():
    text = ("aws AKIAIOSFODNN7EXAMPLE\n"
            "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U\n"
            "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
            "-----END RSA PRIVATE KEY-----\n")
    restored = quenchlet.decompress(quenchlet.compress(text))
    for secret in ["AKIAIOSFODNN7EXAMPLE", "eyJhbGciOiJIUzI1NiJ9", "MIIBOgIBAAJBAKj34"]:
        assert secret not in restored
    assert "[legend]" in restored
    json.loads(quenchlet.compress(text))


def verbose_pytest_run(keys, failing_key, n):
    """A pytest -v run of n tests: keys as parameters of passing tests, failing_key of a failing one."""
    lines = [f"tests/test_keys.py::test_key_is_masked[{k}] PASSED" for k in keys]
    lines.append(f"tests/test_keys.py::test_upload[{failing_key}] FAILED" if failing_key else
                 "tests/test_keys.py::test_upload[none] PASSED")
    lines += [f"tests/test_orders.py::test_order_total[{i}-{i * 7 % 13}] PASSED" for i in range(n - len(lines))]
    body = "".join(f"{line}{' ' * max(1, 72 - len(line))}[{(i + 1) * 100 // n:3d}%]\n" for i, line in enumerate(lines))
    failed = 1 if failing_key else 0
    return ("============================= test session starts ==============================\n"
            "platform linux -- Python 3.11.7, pytest-9.0.3, pluggy-1.6.0 -- /usr/bin/python3\n"
            f"collecting ... collected {n} items\n\n" + body +
            f"\n======================= {failed} failed, {n - failed} passed in 12.34s =======================\n")


KEYS = ["AKIAIOSFODNN7EXAMPLE", "ghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8", "AKIAI44QH8DHBEXAMPLE"]


@pytest.mark.parametrize("failing_key, legend", [
    # Every line holding a marker is summarised away: no legend is left to name markers the text lacks.
    (None, None),
    # The failing test's line keeps its marker: the legend names that one alone.
    ("AKIAJ2345EXAMPLEKEY7", "[legend] [AWSID]=aws-access-key-id-redaction (irreversible)"),
])
def test_the_legend_names_only_the_markers_a_summary_keeps(failing_key, legend):
    text = verbose_pytest_run(KEYS, failing_key, 1000)
    restored = quenchlet.decompress(quenchlet.compress(text))
    assert "PYTEST: passed=%d failed=%d" % (1000 - bool(failing_key), bool(failing_key)) in restored
    for key in KEYS + [failing_key or "none"]:
        assert key == "none" or key not in restored
    legends = [line for line in restored.split("\n") if line.startswith("[legend]")]
    assert legends == ([legend] if legend else [])
    if failing_key:
        assert "FAILED tests/test_keys.py::test_upload[[AWSID]]" in restored


# --- Secrets the pipeline used to route around redaction ---------------------------------------------

KEY_BODY_A = ["MIIEowIBAAKCAQEA0Z3VS5JJcds3xfn/ygWyF8PbnGy0AHB7MhgHcTz6sE2I2yPB",
              "aNfQqW4OLhUeS4rhQyUqe4H5mBQnTw1mNqQjSyvRAXnzYhCzLRBYHmNVr0dBh0kz",
              "Y2wQKpD8WZxvE7Je3vK1mWqvDfbT0hCkGJx9ZQp5rD7ILf2s1yQ3NcVbDv4Hk1Uq"]
KEY_BODY_B = ["MIIEpAIBAAKCAQEAv6kQ1ZtH3dyvN8fPq2Lr5sWb0jXo9YcA4Fe7TgKmUiRhDzS1",
              "Pl0oXq3WnB5cVzT8yHrJm2Ek6Gd1LuNaFiOsQ4bYwKxC9vAe7MtZpIgDjR0hUlSn",
              "Wq8Er2Ty6Ui9Op3As5Df7Gh1Jk4Lz0Xc2Vb6Nm8Qw3Er5Ty7Ui1Op9As2Df4Gh6Jk"]


def pem(body, kind="RSA PRIVATE KEY", headers=()):
    return "\n".join([f"-----BEGIN {kind}-----", *headers, *body, f"-----END {kind}-----"]) + "\n"


def log_lines(n, tag="ordinary"):
    return "".join(f"2024-05-01 10:00:{i % 60:02d} INFO {tag} log line {i} handled request\n" for i in range(n))


STICKY = ("".join(f"Installing dependency lib{n} (1.{n}.0)\n" for n in range(7)) + "\n"
          "deploy.sh --token 7c4a8d09ca3762af61e59520943dc26494f8941b\n"
          "DB_PASSWORD=hunter2SuperSecret99\n" + log_lines(12))

LEAKS = {
    "sticky_paragraph": (STICKY, ["7c4a8d09ca3762af61e59520943dc26494f8941b", "hunter2SuperSecret99"]),
    "two_different_keys": (pem(KEY_BODY_A) + log_lines(5) + pem(KEY_BODY_B), KEY_BODY_A + KEY_BODY_B),
    "same_key_twice": (pem(KEY_BODY_A) + log_lines(5) + pem(KEY_BODY_A), KEY_BODY_A),
    "begin_line_seen_before": ("-----BEGIN RSA PRIVATE KEY-----\n" + log_lines(5) + pem(KEY_BODY_B), KEY_BODY_B),
    "escapes_inside_assignment": ("export DB_PASSWORD=\x1b[1mhunter2SuperSecret99\x1b[0m\n" * 2
                                  + "key: \x1b[31mAKIAIOSFODNN7EXAMPLE\x1b[0m\n" * 2,
                                  ["hunter2SuperSecret99", "AKIAIOSFODNN7EXAMPLE"]),
    "encrypted_legacy_key": (pem(KEY_BODY_A, headers=("Proc-Type: 4,ENCRYPTED",
                                                      "DEK-Info: AES-128-CBC,6C2E8F1A0D3B4C5E", "")), KEY_BODY_A),
    # Lines that name the key words without a boundary, then two blocks whose boundaries share a line.
    "blocks_meeting_among_mentions": ("YY notes: no PRIVATE KEY here, PRIVATE KEYS elsewhere\n" * 3
                                      + "-----BEGIN RSA PRIVATE KEY-----\n" + "\n".join(KEY_BODY_A)
                                      + "\n-----END RSA PRIVATE KEY----- then -----BEGIN EC PRIVATE KEY-----\n"
                                      + "\n".join(KEY_BODY_B) + "\n-----END EC PRIVATE KEY-----\n",
                                      KEY_BODY_A + KEY_BODY_B),
    # A key whose end line never came: cut off at the end of the text, or followed by other output.
    "key_cut_off_at_the_end": ("-----BEGIN RSA PRIVATE KEY-----\n" + "\n".join(KEY_BODY_A) + "\n" + KEY_BODY_B[0][:21],
                               KEY_BODY_A + [KEY_BODY_B[0][:21]]),
    "key_without_end_line": ("-----BEGIN OPENSSH PRIVATE KEY-----\r\n" + "\r\n".join(KEY_BODY_B) + "\r\n" + log_lines(3),
                             KEY_BODY_B),
    "encrypted_key_without_end_line": (pem(KEY_BODY_A, headers=("Proc-Type: 4,ENCRYPTED",
                                                                "DEK-Info: AES-128-CBC,6C2E8F1A0D3B4C5E", ""))
                                       .split("-----END")[0] + log_lines(2), KEY_BODY_A),
    "compile_command": ("cc -DPASSWORD=hunter2hunter2 x.c\n"
                        "gcc -O2 -DAPI_TOKEN=s3cr3tT0kenValue -I/usr/include -c main.c -o main.o\n",
                        ["hunter2hunter2", "s3cr3tT0kenValue"]),
    # Key lines whose values stand on the lines below, among lines that name the same words with no sign
    # after them.
    "key_lines_among_prose": ("the token is refreshed hourly\npassword for the db is in the vault\n"
                              "api_token:\n  zq81SinclairValue48\nnext: 1\nrotate the token weekly\n"
                              "db_password: |\n  hunter3ValueNine\nuser: bob\n",
                              ["zq81SinclairValue48", "hunter3ValueNine"]),
    # Names and values that escapes hide or stand next to: a name spelt with an escape, a name after
    # escapes on its line, a value after a colour code, a name spelt with a URL escape.
    "escaped_names_and_values": ('{"msg":"db \\u0070assword=Hunt3rEscaped77"}\n'
                                 '{"msg":"a\\tb\\tc api_token=\\"zq81EscapedTok\\" done"}\n'
                                 '{"msg":"col\\u001b[1m secret_key=\\u001b[0mS3cretAfterColour"}\n'
                                 "GET /x?q=a%20b&pass%77ord=Url3ncodedPw99 HTTP/1.1\n",
                                 ["Hunt3rEscaped77", "zq81EscapedTok", "S3cretAfterColour", "Url3ncodedPw99"]),
    # Key lines whose values stand below them, a colour code in or after their names, among pytest's
    # result lines (a key word, then a "[" that opens no escape).
    "colour_coded_key_lines_among_pytest_results": (
        "".join(f"tests/test_auth.py::test_password_{i} PASSED{' ' * 12}[{i * 10:3d}%]\n" for i in range(10))
        + "api_token: [0m\n  zq81ColourBelowVal\nE   api_key:[1m\nE     Hunt3rColourBelow\n"
        + "db_password [31m:\n  S3cretBelowColour\n" + "tests/test_auth.py::test_password_x PASSED  [100%]\n",
        ["zq81ColourBelowVal", "Hunt3rColourBelow", "S3cretBelowColour"]),
    # Names written with a character that case folding reads as a letter (KELVIN SIGN, LONG S), among
    # lines that hold the same words as written.
    "folded_letters_in_names": ("deploy: api_\u212aey = S3cretFoldedK99\n\u017fecret_token: Hunt3rLongS77\n"
                                "client_\u017fecret=Fo1dedClientS3c\nthe \u017fecret of the day\n",
                                ["S3cretFoldedK99", "Hunt3rLongS77", "Fo1dedClientS3c"]),
}

SECRET_ROADS = {
    "short": lambda body: body,
    "sequential": lambda body: log_lines(40, "head") + body + log_lines(40, "tail"),
    "parallel": lambda body: log_lines(18000, "head") + body + log_lines(200, "tail"),
}


@pytest.mark.parametrize("road", SECRET_ROADS)
@pytest.mark.parametrize("case", LEAKS)
def test_no_secret_text_anywhere_in_the_document(road, case):
    body, secrets = LEAKS[case]
    text = SECRET_ROADS[road](body)
    assert (len(text) < 2048) == (road == "short")
    assert (len(text) >= 1 << 20) == (road == "parallel")
    doc = quenchlet.compress(text)
    raw = json.loads(doc)
    assert raw["metadata"]["original_size"] == len(text.encode())
    flat = json.dumps(raw, ensure_ascii=False)
    for secret in secrets:
        assert secret not in flat, secret
    restored = quenchlet.decompress(doc)
    for secret in secrets:
        assert secret not in restored, secret


# A name that only its decoded form spells, its escape the only one of the text: at each place of the
# last block the escape search reads (the text's last bytes, read overlapping the block before), in a
# text shorter than a block, and with whole blocks after it.
@pytest.mark.parametrize("head", [0, 6, 7, 31, 40])
@pytest.mark.parametrize("tail", ["", " ok", " " + "y" * 70 + "\n"], ids=["at_end", "near_end", "blocks_after"])
def test_escaped_name_is_decoded_wherever_its_escape_stands(head, tail):
    text = "x" * head + " pass%77ord=Url3ncodedPw99" + tail
    doc = quenchlet.compress(text)
    restored = quenchlet.decompress(doc)
    assert "Url3ncodedPw99" not in doc and "Url3ncodedPw99" not in restored
    assert restored.startswith("x" * head) and restored.endswith(tail)


@pytest.mark.parametrize("eol", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_key_without_end_line_takes_only_its_own_lines(eol):
    body = eol.join(["-----BEGIN RSA PRIVATE KEY-----", *KEY_BODY_A, "Y2wQ==", "Done", "", "next step"]) + eol
    restored = quenchlet.decompress(quenchlet.compress("build" + eol + body))
    assert restored == eol.join(["build", "[PK]", "Done", "", "next step"]) + eol


def test_begin_lines_without_end_cost_linear_time():
    # Each begin line is a block of its own to the rule for keys cut off: none may look for an end line
    # through the rest of the text.
    text = "-----BEGIN PRIVATE KEY-----\n" * 40000 + "tail end\n"
    start = time.perf_counter()
    doc = quenchlet.compress(text)
    assert time.perf_counter() - start < limits.seconds(3)
    restored = quenchlet.decompress(doc)
    assert "BEGIN" not in restored and "tail end\n" in restored


@pytest.mark.parametrize("gap_lines", [4000, 40000], ids=["sequential", "parallel"])
def test_boundaries_far_apart_take_only_key_lines(gap_lines):
    # A diff of tests quoting a begin boundary in one file and an end boundary megabytes later: what lies
    # between is no key, and every line of it comes back; a real key body after the begin still goes.
    code = [f"+    assert parse(row_{i}) == expected_{i}  # case {i}" for i in range(gap_lines)]
    text = "\n".join(["+const char* k = \"-----BEGIN RSA PRIVATE KEY-----\\n\";", *code,
                      "+const char* e = \"-----END RSA PRIVATE KEY-----\";", "-----BEGIN PRIVATE KEY-----",
                      *KEY_BODY_A, "Y2wQ==", "done", ""])
    restored = quenchlet.decompress(quenchlet.compress(text))
    for line in code:
        assert line in restored
    for line in KEY_BODY_A:
        assert line not in restored
    assert "done" in restored


def test_key_blocks_across_parallel_chunk_boundaries_are_redacted():
    # Key blocks cover the whole text, so every chunk boundary falls inside one.
    blocks, bodies = [], []
    for k in range(300):
        body = [f"{k:04d}" + "".join(chr(65 + (k * 7 + i * 13 + j) % 26) for j in range(60)) for i in range(60)]
        bodies.append(body)
        blocks.append(pem(body))
    text = "".join(blocks)
    assert len(text) >= 1 << 20
    doc = quenchlet.compress(text)
    for body in bodies:
        for line in body:
            assert line not in doc


def test_classifier_debug_dump_is_redacted():
    script = "import quenchlet, sys; quenchlet.compress(sys.stdin.read())"
    env = dict(os.environ, QL_CC_DBG="1")
    child = subprocess.run([sys.executable, "-c", script], input=STICKY * 3, capture_output=True, text=True, env=env,
                           timeout=60)
    assert child.returncode == 0, child.stderr
    assert "[cc-dbg]" in child.stderr
    for secret in ("7c4a8d09ca3762af61e59520943dc26494f8941b", "hunter2supersecret99", "hunter2SuperSecret99"):
        assert secret not in child.stderr


def test_dictionary_holds_no_entry_that_nothing_names():
    text = "".join(f"gcc -O2 -Wall -DVERSION={i % 3} -I/opt/include/dir{i % 4} -c src/module/file{i}.c\n"
                   for i in range(200))
    raw = json.loads(quenchlet.compress(text))
    named = json.dumps(raw["tokens"]) + json.dumps(raw["dictionary"])
    for kind in ("paths", "packages", "macros", "directories", "flags"):
        for key, value in raw["dictionary"][kind].items():
            others = named.replace(json.dumps(key) + ":", "")
            assert re.search(re.escape(key) + r"(?![A-Za-z0-9_])", others), (kind, key)
    assert quenchlet.decompress(json.dumps(raw)) == quenchlet.decompress(quenchlet.compress(text))


# --- The user's rules file: each line decided on its own, what is skipped said aloud --------------------

def test_bad_lines_of_the_rules_file_cost_only_themselves_and_warn(tmp_path):
    (tmp_path / ".quenchlet-redact.toml").write_bytes(
        b"\xef\xbb\xbfACME-[0-9]+\n"      # a byte-order mark before the first rule
        b"CORP-\xff[0-9]+\n"               # a byte that is not UTF-8
        b"(unclosed\n"                     # does not compile
        b"TICKET-[0-9]+\n" + b"#" * (1 << 20) + b"\n")  # past the size cap
    script = ("import json, quenchlet, warnings\n"
              "with warnings.catch_warnings(record=True) as caught:\n"
              "    warnings.simplefilter('always')\n"
              "    doc = quenchlet.compress('ticket ACME-42 and TICKET-7 and CORP-9\\n')\n"
              "    restored = quenchlet.decompress(doc)\n"
              "print(json.dumps({'restored': restored,\n"
              "                  'warnings': [(w.category.__name__, str(w.message)) for w in caught]}))\n")
    child = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout)
    assert out["restored"] == "ticket [UR] and [UR] and CORP-9\n"
    messages = [m for kind, m in out["warnings"] if kind == "UserWarning"]
    for expected in (".quenchlet-redact.toml line 2 skipped: not valid UTF-8",
                     ".quenchlet-redact.toml line 3 skipped: does not compile as a pattern",
                     ".quenchlet-redact.toml: larger than 1048576 bytes"):
        assert any(m.startswith(expected) for m in messages), (expected, messages)
    # The pattern itself is never quoted: it may spell out the secret it hides.
    assert not any("unclosed" in m for m in messages)


def test_a_clean_rules_file_warns_nothing(tmp_path):
    (tmp_path / ".quenchlet-redact.toml").write_text("ACME-[0-9]+\n")
    script = ("import quenchlet, warnings\n"
              "warnings.simplefilter('error')\n"
              "print(quenchlet.decompress(quenchlet.compress('ACME-1\\n')), end='')\n")
    child = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "[UR]\n"


# A mail client's module as Python sources are written: the names say password, token, secret and key,
# but every value is code. Real secrets set beside it must still go.
MAIL_CLIENT = '''"""A small mail client."""
import os
from dataclasses import dataclass, field
from typing import Optional


@dataclass
class Settings:
    host: str = "mail.example.test"
    api_key: str = field(default=None)
    password: Optional[str] = None
    token: str = ""


class Client:
    def __init__(self, host, user=None, password=None, token="", timeout=30):
        self.host = host
        self.user, self.password = user, password
        self.token = token
        self.secret = os.environ["MAIL_SECRET"]
        self.api_key = os.getenv("MAIL_API_KEY")

    def login(self, password=None):
        password = self.password if password is None else password
        secret = bytes(password, self.encoding)
        token = self.token
        credentials = None
        return self._send("AUTH", secret, token=self.token, credentials=credentials)

    def refresh(self, settings):
        token = settings.token
        secret_key = settings.SECRET_KEY
        auth = self._netrc.authenticators(self.host)
        password = auth[2]
        return Client(password=password, host=self.host, token=get_token(self.host))
'''

SECRETS = ["password=Sup3rS3cretPw", "export API_TOKEN=zx81spectrum48k", 'SECRET_KEY = "k3y-Th4t-is-R3al"']


@pytest.mark.parametrize("road", ["short", "sequential", "parallel"])
def test_code_written_in_a_secrets_place_comes_back_and_real_secrets_go(road):
    module = MAIL_CLIENT
    if road == "short":
        module = module[:module.index("    def login")]
    filler = {"short": "", "sequential": _filler(20_000), "parallel": _filler(1_100_000)}[road]
    text = filler + module + "\n" + "\n".join(SECRETS) + "\n"
    back = quenchlet.decompress(quenchlet.compress(text))
    assert module in back
    for line in SECRETS:
        assert line not in back
        assert line.split("=")[1].strip(' "') not in back


# An assignment's value ends at a blank, a comma, a quote, a closing brace or bracket, or the line end:
# the value goes and what follows it stays, the name spelt in any case.
@pytest.mark.parametrize("end", [" ", "\t", ",", '"', "'", "}", "]", "\r\n", "\n"])
@pytest.mark.parametrize("name", ["db_password", "DB_Password", "apiToken"])
def test_an_assignment_value_ends_where_its_value_does(name, end):
    text = _filler(3000) + f"cfg {name}=Val9ueXq7{end}tail words here\n" + _filler(3000, 500)
    restored = quenchlet.decompress(quenchlet.compress(text))
    assert "Val9ueXq7" not in restored
    assert f"{end}tail words here\n" in restored
