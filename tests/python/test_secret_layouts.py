# Every kind of secret the redaction knows, planted in the layouts real output wraps it in (JSON strings,
# JSON inside JSON, URL encoding, colour codes, line heads, YAML nesting, name/value pairs), on the short,
# sequential and parallel roads: neither the secret nor any 8-character piece of it is left in the
# document or in the restored text. Ordinary words that look like key names come back unchanged.
import json
import random
import string
import urllib.parse

import pytest

import quenchlet
from test_redaction import _filler as _prose, log_lines


def _secret(kind, n=24, alphabet=string.ascii_letters + string.digits):
    rnd = random.Random(kind)
    return "".join(rnd.choice(alphabet) for _ in range(n))


def _key_lines(kind):
    rnd = random.Random(kind)
    return ["".join(rnd.choice(string.ascii_letters + string.digits) for _ in range(64)) for _ in range(3)]


# kind -> (text holding the secret, [secret pieces that must not survive])
def _kinds():
    k = {}

    def add(kind, make, n=24, alphabet=string.ascii_letters + string.digits):
        s = _secret(kind, n, alphabet)
        k[kind] = (make(s), [s])

    add("aws_key_id", lambda s: f"using key AKIA{s} for upload", 16, string.ascii_uppercase + string.digits)
    add("aws_secret", lambda s: f"aws_secret_access_key = {s}", 40)
    add("github", lambda s: f"push with ghp_{s}", 36)
    add("bearer", lambda s: f"Authorization: Bearer {s}")
    add("jwt", lambda s: f"token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.{s}")
    add("db_uri", lambda s: f"DATABASE_URL=postgres://app:{s}@db:5432/app")
    add("llm_key", lambda s: f"OPENAI_API_KEY={s}")
    add("generic", lambda s: f"export DB_PASSWORD={s}")
    add("flag", lambda s: f"deploy.sh --password {s} --verbose")
    add("https_url", lambda s: f"git clone https://bob:{s}@git.example.com/x.git")
    add("amqp_url", lambda s: f"broker amqp://guest:{s}@rabbit:5672/")
    add("rediss_url", lambda s: f"cache rediss://:{s}@cache:6380/0")
    add("driver_url", lambda s: f"url postgresql+psycopg2://app:{s}@db/app")
    add("netrc", lambda s: f"machine api.example.com login bob password {s}")
    add("sql", lambda s: f"CREATE USER 'app'@'%' IDENTIFIED BY '{s}';")
    add("xml_element", lambda s: f"<db><password>{s}</password></db>")
    add("xml_attribute", lambda s: f'<user name="bob" password="{s}"/>')
    add("db_pass", lambda s: f"DB_PASS={s}")
    add("odbc_pwd", lambda s: f"Server=db;Uid=sa;Pwd={s};")
    add("passwd", lambda s: f"passwd: {s}")
    add("credentials", lambda s: f"credentials = {s}")
    add("access_key", lambda s: f"access_key: {s}")
    add("mysql", lambda s: f"mysql -u root -p{s} mydb")
    add("curl", lambda s: f"curl -s -u admin:{s} https://api.example.com/")
    add("add_mask", lambda s: f"::add-mask::{s}")
    add("block_scalar", lambda s: f"password: |\n  {s}\n  {s[::-1]}\nuser: bob")
    add("azure_key", lambda s: f"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey={s}==;EndpointSuffix=x", 44)
    add("sas", lambda s: f"https://acct.blob.core.windows.net/c/b?sv=2022-11-02&sig={s}&se=2030-01-01")
    add("basic", lambda s: f"Authorization: Basic {s}==")
    add("cookie", lambda s: f"Cookie: sessionid={s}; theme=dark")
    add("bare_bearer", lambda s: f"curl -H 'X-Auth: Bearer {s}' https://x")
    add("github_pat", lambda s: f"GH=github_pat_11ABCDEFG0{s}", 60, string.ascii_letters + string.digits + "_")
    add("glpat", lambda s: f"using glpat-{s}", 20)
    add("xoxb", lambda s: f"slack xoxb-1234567890-{s}")
    add("xoxp", lambda s: f"slack xoxp-1234567890-{s}")
    add("sk_live", lambda s: f"stripe sk_live_{s}")
    add("rk_live", lambda s: f"stripe rk_live_{s}")
    add("google", lambda s: f"maps key AIza{s}", 35)
    add("sk_proj", lambda s: f"key sk-proj-{s}", 48)
    add("sk_ant", lambda s: f"key sk-ant-api03-{s}", 48)
    for kind, label in [("pem", "RSA PRIVATE KEY"), ("pgp", "PGP PRIVATE KEY BLOCK")]:
        body = _key_lines(kind)
        k[kind] = ("\n".join([f"-----BEGIN {label}-----", *body, f"-----END {label}-----"]), body)
        k[kind + "_cut_off"] = ("\n".join([f"-----BEGIN {label}-----", *body]), body)
    # Secrets named by their key, in the layouts of configuration files.
    for name in ["DB_PASSWORD", "DB_PASS", "api_token", "credentials", "access_key", "NPM_TOKEN"]:
        s = _secret("named" + name)
        k["yaml_nested_" + name] = (f"secrets:\n  {name}: {s}\nnext: 1", [s])
        k["yaml_under_" + name] = (f"{name}:\n  value: {s}\nnext: 1", [s])
        k["k8s_" + name] = (f"env:\n- name: {name}\n  value: {s}\n- name: HOME\n  value: /root", [s])
        k["json_pair_" + name] = (json.dumps({"env": [{"name": name, "value": s}]}, separators=(",", ":")), [s])
    return k


KINDS = _kinds()


def _colour_inside(text, secrets):
    for s in secrets:
        text = text.replace(s, "\x1b[1m" + s + "\x1b[0m")
    return text


def _with_head(head):
    return lambda text, secrets: "\n".join(head + line for line in text.split("\n"))


LAYOUTS = {
    "plain": lambda text, secrets: text,
    "colour_inside": _colour_inside,
    "colour_begin_line": lambda text, secrets: "\x1b[31m" + text.replace("\n", "\x1b[0m\n", 1),
    "json_string": lambda text, secrets: json.dumps({"log": text}),
    "json_in_json": lambda text, secrets: json.dumps({"log": json.dumps({"msg": text})}),
    "json_escaped_colour": lambda text, secrets: json.dumps({"log": _colour_inside(text, secrets)}),
    "url_encoded": lambda text, secrets: "GET /cb?q=" + urllib.parse.quote(text, safe="") + " HTTP/1.1",
    "url_space_before": lambda text, secrets: "GET /cb?q=" + text.replace(" ", "%20").replace("=", "%3D") + " 200",
    "syslog_head": _with_head("Dec 14 10:00:01 host app[42]: "),
    "pytest_head": _with_head("E   "),
    "indented": _with_head("    "),
}


def _filler(n_bytes, tag):
    return log_lines(n_bytes // 50 + 1, tag)


def _pieces(secret):
    return {secret[i:i + 8] for i in range(len(secret) - 7)} or {secret}


def _assert_gone(doc, secrets, label):
    flat = json.dumps(json.loads(doc), ensure_ascii=False)
    restored = quenchlet.decompress(doc)
    for secret in secrets:
        for piece in _pieces(secret):
            assert piece not in flat, (label, piece)
            assert piece not in restored, (label, piece)


CASES = [(kind, layout) for kind in KINDS for layout in LAYOUTS]


@pytest.mark.parametrize("kind,layout", CASES, ids=[f"{k}-{l}" for k, l in CASES])
def test_secret_gone_on_short_and_sequential_roads(kind, layout):
    text, secrets = KINDS[kind]
    planted = LAYOUTS[layout](text, secrets) + "\n"
    assert len(planted) < 2048
    _assert_gone(quenchlet.compress(planted), secrets, (kind, layout, "short"))
    body = _filler(1500, "head") + planted + _filler(1500, "tail")
    assert 2048 <= len(body) < 1 << 20
    _assert_gone(quenchlet.compress(body), secrets, (kind, layout, "sequential"))


@pytest.mark.parametrize("layout", LAYOUTS)
def test_secrets_gone_on_the_parallel_road(layout):
    parts, secrets = [], []
    for kind, (text, kind_secrets) in KINDS.items():
        parts.append(_filler(9000, kind) + LAYOUTS[layout](text, kind_secrets) + "\n")
        secrets.extend(kind_secrets)
    body = "".join(parts)
    body += _filler((1 << 20) - len(body) + 1000, "tail")
    assert len(body) >= 1 << 20
    _assert_gone(quenchlet.compress(body), secrets, (layout, "parallel"))


ORDINARY = [
    "ii  libsecret-1-0:amd64  0.20.5-3  amd64  store and retrieve passwords and other secrets\n",
    "ii  libsecret-common  0.20.5-3  all  store and retrieve passwords (common files)\n",
    "commit 3f2a1b9\n\n    Classifier tokenizer: ASCII runs\n",
    "Please change your password before Friday; the password policy asks for 12 characters.\n",
    "usage: max_tokens: 512, prompt_tokens: 100, total_tokens: 612\n",
    "PASS: 12\nFAIL: 0\nSKIP: 1\n",
    "PWD=/home/bob\nOLDPWD=/home\n",
    "spec:\n  secretName: db-credentials\n  tokenizer: bpe\n",
]


# pytest names its tests after their files (here as --collect-only -q lists them): a file named after
# tokens or keys that "::" follows holds no value, and stays; the assignments that a test's parameters hold
# are still taken out, among many such lines.
def test_secrets_in_test_ids_gone_among_file_names_that_name_keys():
    secret = _secret("pytest ids")
    lines = [f"tests/test_secret_keys.py::test_token_{i}[case{i}]" for i in range(3000)]
    lines[1700] = f"tests/test_secret_keys.py::test_login[password={secret}]"
    lines[2900] = f"tests/test_tokens.py::test_header[api_token: {secret[::-1]}]"
    body = "\n".join(lines) + "\n"
    doc = quenchlet.compress(body)
    _assert_gone(doc, [secret, secret[::-1]], "pytest ids")
    restored = quenchlet.decompress(doc)
    assert restored.count("[SEC]") == 2
    assert restored.replace("[SEC]", "") == body.replace(secret, "").replace(secret[::-1], "")


@pytest.mark.parametrize("text", ORDINARY)
def test_ordinary_words_are_not_taken_for_key_names(text):
    for body in (text, _prose(3000) + text + _prose(3000, 10**6)):
        doc = quenchlet.compress(body)
        assert "[SEC]" not in doc
        assert quenchlet.decompress(doc) == body
