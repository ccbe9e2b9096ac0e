"""Every redaction rule's shapes through compress: on the short, sequential and parallel roads and on the
added lines of a diff, no secret text is left in the document or in what it restores; lines that only look
like secrets come back as they were."""
import json

import pytest

import quenchlet
from test_redaction import log_lines, pem

KEY_BODY = ["MIIEowIBAAKCAQEAx4Qb8Xv2nK9aW3pLmZ7tYd1fR6sG0hJ5kP2qV8wN4cE9uB3y",
            "T1oI6rA7sD2fG8hJ4kL0zX5cV9bN3mQ1wE7rT6yU2iO8pA4sD0fG6hJ2kL8zX4cV"]

# Shape -> (text, the secret texts it holds), one or more per rule, in the layouts the rules read.
SHAPES = {
    "private_key": (pem(KEY_BODY), KEY_BODY),
    "aws_secret_key": ("aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
                       ["wJalrXUtnFEMI/K7MDENG"]),
    "aws_access_key_id": ("export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\n", ["AKIAIOSFODNN7EXAMPLE"]),
    "github_token": ("remote: ghp_Zx81Spectrum48kZx81Spectrum48kAbCd used\n", ["ghp_Zx81Spectrum48k"]),
    "authorization": ("Authorization: Basic dXNlcjpodW50ZXIyaHVudGVyMg==\n", ["dXNlcjpodW50ZXIy"]),
    "jwt": ("token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U\n",
            ["eyJzdWIiOiIxMjM0NTY3ODkwIn0"]),
    "uri_credential": ("connecting to postgres://admin:uriPw12345@db.example.com/app\n", ["uriPw12345"]),
    "llm_key_assignment": ("GROQ_API_KEY=gq1234567890abcdefXYZ\n", ["gq1234567890abcdefXYZ"]),
    "llm_key_member": ('{"mistral-token": "mstrlAbcdef123456"}\n', ["mstrlAbcdef123456"]),
    "llm_token": ("using sk-proj-AbCdEfGhIjKlMnOpQrStUv123 for requests\n", ["AbCdEfGhIjKlMnOpQrStUv123"]),
    "service_token": ("glpat-AbCdEfGhIjKlMnOpQrSt12 xoxb-123456789012-AbCdEfGhIj AIzaSyA1234567890abcdefghijklmnopqrst\n",
                      ["AbCdEfGhIjKlMnOpQrSt12", "123456789012-AbCdEfGhIj", "SyA1234567890abcdefghij"]),
    "bare_bearer": ("curl -H 'Bearer abcdef1234567890ghij' https://api.example.com\n", ["abcdef1234567890ghij"]),
    "cookie": ("Cookie: sessionid=ck8f7e6d5c4b3a29\n", ["ck8f7e6d5c4b3a29"]),
    "masked_value": ("::add-mask::MaskedValue123\n", ["MaskedValue123"]),
    "name_value": ("- name: DB_PASSWORD\n  value: kubeS3cret99\n", ["kubeS3cret99"]),
    "key_line_block": ("password: |\n  blockSecretLine1\n", ["blockSecretLine1"]),
    # Key lines ending in each way their pattern allows: a block mark with indicators, a comment, a
    # carriage return, a bare sign.
    "key_line_folded_block": ("password: >-\n  foldedSecretLine2\n", ["foldedSecretLine2"]),
    "key_line_indicators": ("private_key: |+2  # pem below\n  keepSecret5150\n", ["keepSecret5150"]),
    "key_line_comment": ("api_token:  # rotated monthly\n  commentSecret77\n", ["commentSecret77"]),
    "key_line_crlf": ("secret:\r\n  crlfSecret4321\r\n", ["crlfSecret4321"]),
    "key_line_equals": ("credential =\n  eqSecretValue9\n", ["eqSecretValue9"]),
    "assignment": ("DB_PASSWORD=hunter2SuperSecret99\n", ["hunter2SuperSecret99"]),
    "assignment_json": ('{"db_password": "jsonPw8a7b6c5d"}\n', ["jsonPw8a7b6c5d"]),
    "assignment_arrow": ("'api_key' => 'arrowKey5e4d3c2b'\n", ["arrowKey5e4d3c2b"]),
    "assignment_walrus": ("token := walrusTok9z8y7x\n", ["walrusTok9z8y7x"]),
    "assignment_text_start": ('"secret"="startSecret4242"\n', ["startSecret4242"]),
    "assignment_member": ("cfg.accessKey=dottedKey0a9b8c\n", ["dottedKey0a9b8c"]),
    "assignment_call": ("login(password=callPw7f6e5d)\n", ["callPw7f6e5d"]),
    "flag": ("deploy --client-secret cliSecret555x\n", ["cliSecret555x"]),
    "netrc": ("machine example.com login bob password netrcPw123\n", ["netrcPw123"]),
    "sql_identified": ("CREATE USER bob IDENTIFIED BY 'sqlPw98765';\n", ["sqlPw98765"]),
    "sql_password": ("ALTER ROLE app WITH PASSWORD 'pgPw24680';\n", ["pgPw24680"]),
    "xml_element": ("<db:Password>xmlPw13579</db:Password>\n", ["xmlPw13579"]),
    "mysql_command": ("mysql -u root -pMyCmdPw42 shop\n", ["MyCmdPw42"]),
    "curl_user": ("curl -u deploy:curlPw888 https://example.com\n", ["curlPw888"]),
    "url_signature": ("GET https://x.blob.core.windows.net/c/f?sv=2020-08-04&sig=AbCdSig123xyz HTTP/1.1\n",
                      ["AbCdSig123xyz"]),
}

ROADS = {
    "short": lambda body: body,
    "sequential": lambda body: log_lines(40, "head") + body + log_lines(40, "tail"),
}


def _assert_gone(text, secrets):
    """No eight bytes in a row of any secret are left: a secret cut short by a byte is a leak too."""
    doc = quenchlet.compress(text)
    flat = json.dumps(json.loads(doc), ensure_ascii=False)
    restored = quenchlet.decompress(doc)
    for secret in secrets:
        for i in range(max(1, len(secret) - 7)):
            piece = secret[i:i + 8]
            assert piece not in flat, (secret, piece)
            assert piece not in restored, (secret, piece)


def _hunk(name, added):
    lines = added.splitlines()
    context = "".join(f" line {i} of {name}\n" for i in range(3))
    return (f"diff --git a/{name} b/{name}\nindex 1a2b3c4..5d6e7f8 100644\n--- a/{name}\n+++ b/{name}\n"
            f"@@ -1,3 +1,{3 + len(lines)} @@\n" + context + "".join(f"+{line}\n" for line in lines))


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("shape", SHAPES)
def test_secret_shape_is_gone(shape, road):
    body, secrets = SHAPES[shape]
    _assert_gone(ROADS[road](body), secrets)


# A clean diff first makes the diff plugin the one the dispatcher tries first on the next region.
@pytest.mark.parametrize("shape", SHAPES)
def test_secret_shape_on_added_diff_lines_is_gone(shape):
    body, secrets = SHAPES[shape]
    text = _hunk("pkg/clean.py", "a = 2\n") + _hunk("pkg/conf.py", body) + _hunk("pkg/after.py", "b = 3\n")
    _assert_gone(text, secrets)


def test_every_secret_shape_is_gone_on_the_parallel_road():
    bodies = [body for body, _ in SHAPES.values()]
    diffs = "".join(_hunk(f"pkg/m{i}.py", body) for i, body in enumerate(bodies))
    text = log_lines(9000, "head") + "".join(bodies) + log_lines(9000, "middle") + diffs + log_lines(200, "tail")
    assert len(text) >= 1 << 20
    _assert_gone(text, [secret for _, secrets in SHAPES.values() for secret in secrets])


# Assignment layouts: the marker takes the value's place to the byte, the name and signs around it stay.
ASSIGNMENTS = [
    ("DB_PASSWORD=hunter2SuperSecret99\n", "DB_PASSWORD=[SEC]\n"),
    ('{"db_password": "jsonPw8a7b6c5d"}\n', '{"db_password": "[SEC]"}\n'),
    ("'api_key' => 'arrowKey5e4d3c2b'\n", "'api_key' => '[SEC]'\n"),
    ("token := walrusTok9z8y7x\n", "token := [SEC]\n"),
    ('"secret"="startSecret4242"\n', '"secret"="[SEC]"\n'),
    ("cfg.accessKey=dottedKey0a9b8c\n", "cfg.accessKey=[SEC]\n"),
    ("x\tapi-key :\t'tabbedKey77aa'\n", "x\tapi-key :\t'[SEC]'\n"),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("line,redacted", ASSIGNMENTS)
def test_assignment_value_is_replaced_exactly(line, redacted, road):
    back = quenchlet.decompress(quenchlet.compress(ROADS[road](line)))
    assert back == ROADS[road](redacted)


# Lines that hold a rule's words or signs without a secret: they come back whole.
LOOK_ALIKES = [
    "token_count=5 tokens used\n",
    "password=None\n",
    "self.password = password\n",
    "api_key: str\n",
    "the value of the key is unknown\n",
    "<title>Password reset</title>\n",
    "see https://example.com/docs?page=2&lang=en\n",
    "machine example.com login bob\n",
    "GROQ limits apply to this key\n",
]


@pytest.mark.parametrize("road", ROADS)
def test_look_alike_lines_come_back_whole(road):
    text = ROADS[road]("".join(LOOK_ALIKES))
    assert quenchlet.decompress(quenchlet.compress(text)) == text
