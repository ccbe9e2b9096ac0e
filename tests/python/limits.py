"""Limits of the tests that guard against runaway work: wider when the module runs under the sanitizers
(scripts/sanitize.sh sets QL_SANITIZED), which slow it several times and keep freed memory in quarantine."""
import os

SANITIZED = bool(os.environ.get("QL_SANITIZED"))


def seconds(plain):
    return plain * 10 if SANITIZED else plain


def mebibytes(plain):
    return plain * 4 if SANITIZED else plain
