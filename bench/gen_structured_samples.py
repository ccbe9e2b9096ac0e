#!/usr/bin/env python3
"""Writes the structured-document samples the token figures use.

    python3 bench/gen_structured_samples.py OUT_DIR

api_response.json: a pretty-printed JSON API response of about 1.3 KiB (two-space indent, long keys).
service.toml: a commented TOML service configuration of about 0.7 KiB with aligned '=' signs.
go_test.json.log: a `go test -json` stream of about 500 KiB opening with "go: downloading" lines, with
output events, slow tests and two failures."""
import json
import pathlib
import random
import sys

API = {
    "request_identifier": "req_8f14e45fceea167a5a36dedd4bea2543",
    "pagination_information": {"current_page": 2, "items_per_page": 3, "total_item_count": 57, "has_next_page": True},
    "data": [
        {
            "customer_identifier": f"cus_{i:04d}",
            "display_name": name,
            "email_address": f"{name.split()[0].lower()}@example.com",
            "subscription_status": status,
            "created_timestamp": f"2024-01-{10 + i:02d}T09:3{i}:00Z",
            "billing_address": {"street_line": f"{12 + i} Market Street", "city": "Springfield",
                                "postal_code": f"6270{i}", "country_code": "US"},
        }
        for i, (name, status) in enumerate([("Ada Lovelace", "active"), ("Alan Turing", "past_due"),
                                            ("Grace Hopper", "active")])
    ],
}

TOML = """# Service configuration for the order pipeline.
# Values here override the built-in defaults.

title       = "order-pipeline"   # shown in the dashboard
environment = "production"

[server]
# Address and port the HTTP listener binds to.
host            = "0.0.0.0"
port            = 8080
read_timeout_s  = 30
write_timeout_s = 30

[database]
# Connection pool settings.
url       = "postgres://orders@db.internal:5432/orders"
pool_size = 16
enabled   = true

[features]
# Feature switches, checked at start-up.
fast_checkout = true
beta_banner   = false

[logging]
# Log level and where the files go.
level     = "info"
directory = "/var/log/orders"
rotate_mb = 64
"""


def go_stream(size):
    rng = random.Random(11)
    lines = [f"go: downloading {m}" for m in (
        "github.com/stretchr/testify v1.8.4", "github.com/davecgh/go-spew v1.1.1",
        "github.com/pmezard/go-difflib v1.0.0", "gopkg.in/yaml.v3 v3.0.1", "golang.org/x/sync v0.5.0")]
    total, p = 0, 0
    while total < size:
        pkg = f"github.com/acme/orders/internal/{['api', 'store', 'billing', 'queue', 'auth', 'util'][p % 6]}{p // 6 or ''}"
        for t in range(60):
            name = f"Test{['Create', 'Update', 'Delete', 'List', 'Get'][t % 5]}Order{t:02d}"
            ev = lambda action, **kw: json.dumps({"Time": f"2024-01-15T10:{p % 60:02d}:{t % 60:02d}.{rng.randrange(10**6):06d}Z",
                                                  "Action": action, "Package": pkg, "Test": name, **kw},
                                                 separators=(",", ":"))
            block = [ev("run"), ev("output", Output=f"=== RUN   {name}\n")]
            for k in range(rng.randrange(1, 4)):
                block.append(ev("output", Output=f"    {name.lower()}_test.go:{20 + k}: step {k} ok\n"))
            failed = (p, t) in ((1, 17), (4, 42))
            elapsed = round(rng.choice([0.0, 0.01, 0.02, 0.15, 1.37]) if not failed else 0.42, 2)
            word = "FAIL" if failed else "PASS"
            block.append(ev("output", Output=f"--- {word}: {name} ({elapsed:.2f}s)\n"))
            block.append(ev("fail" if failed else "pass", Elapsed=elapsed))
            lines += block
            total += sum(len(b) + 1 for b in block)
        lines.append(json.dumps({"Time": "2024-01-15T10:59:59Z", "Action": "pass", "Package": pkg, "Elapsed": 3.1},
                                separators=(",", ":")))
        p += 1
    return "\n".join(lines) + "\n"


def main(out_dir):
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    (out / "api_response.json").write_text(json.dumps(API, indent=2) + "\n")
    (out / "service.toml").write_text(TOML)
    (out / "go_test.json.log").write_text(go_stream(500 * 1024))


if __name__ == "__main__":
    main(sys.argv[1])
