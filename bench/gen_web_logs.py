#!/usr/bin/env python3
"""Writes the generated web access logs the benchmarks and token figures use.

    python3 bench/gen_web_logs.py OUT_DIR [SIZE_BYTES]

apache_combined.log: Apache combined lines, HTTP/1.1, about 3% redirects (so no slice is summarised).
nginx_combined.log: nginx combined lines whose statuses are 2xx, 304, 4xx and 5xx only: browsers, bots and
health probes, one 404 scan, a 502 burst and a few requests over a second (a response time in the tail)."""
import pathlib
import random
import sys

MONTHS = "Jan"
BROWSERS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148",
]
BOTS = ["Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
        "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", "curl/8.4.0",
        "python-requests/2.31.0"]
PAGES = ["/", "/index.html", "/products", "/products/%d", "/api/v1/users/%d", "/api/v1/orders/%d/items",
         "/search?q=shoes&page=%d", "/static/css/site.css", "/static/js/app.bundle.js", "/img/logo.png",
         "/favicon.ico", "/blog/2024/01/how-to-%d", "/cart", "/checkout"]
REFS = ["-", "-", "https://www.example.com/", "https://www.google.com/", "https://shop.example.com/products"]


def stamp(second):
    return f"15/{MONTHS}/2024:{10 + second // 3600 % 12:02d}:{second // 60 % 60:02d}:{second % 60:02d} +0000"


def client(rng):
    return rng.choice([f"10.0.{rng.randint(0, 3)}.{rng.randint(2, 60)}", f"192.0.2.{rng.randint(1, 200)}",
                       f"198.51.100.{rng.randint(1, 50)}", f"203.0.113.{rng.randint(1, 90)}"])


def page(rng):
    p = rng.choice(PAGES)
    return p % rng.randint(1, 99999) if "%d" in p else p


def apache(size, seed=1):
    rng = random.Random(seed)
    out, total, i = [], 0, 0
    while total < size:
        status = rng.choice(["301", "302"]) if rng.random() < 0.03 else rng.choice(["200"] * 8 + ["304", "404"])
        line = (f'{client(rng)} - - [{stamp(i // 3)}] "{rng.choice(["GET"] * 9 + ["POST"])} {page(rng)} HTTP/1.1" '
                f'{status} {rng.randint(200, 60000)} "{rng.choice(REFS)}" "{rng.choice(BROWSERS + BOTS)}"\n')
        out.append(line)
        total += len(line)
        i += 1
    return "".join(out)[:size].rsplit("\n", 1)[0] + "\n"


def nginx(size, seed=2):
    rng = random.Random(seed)
    out, total, i = [], 0, 0
    scan_at = burst_at = None
    while total < size:
        i += 1
        t = stamp(i // 4)
        kind = rng.random()
        tail = f" {rng.randint(1, 400) / 1000:.3f}"
        if i == 1000:
            scan_at = i
        if i == 3000:
            burst_at = i
        if scan_at is not None and i - scan_at < 6:
            probe = ["/.env", "/wp-login.php", "/admin/config.php", "/.git/config", "/backup.sql", "/phpmyadmin/"]
            line = (f'203.0.113.66 - - [{t}] "GET {probe[i - scan_at]} HTTP/1.1" 404 153 "-" '
                    f'"Mozilla/5.0 zgrab/0.x"{tail}')
        elif burst_at is not None and i - burst_at < 4:
            line = f'{client(rng)} - - [{t}] "POST /api/v1/orders HTTP/1.1" 502 157 "-" "{rng.choice(BROWSERS)}"{tail}'
        elif kind < 0.25:
            line = f'10.0.0.{rng.randint(5, 7)} - - [{t}] "GET /healthz HTTP/1.1" 200 2 "-" "kube-probe/1.28"{tail}'
        elif kind < 0.35:
            line = f'{client(rng)} - - [{t}] "GET {page(rng)} HTTP/1.1" 200 {rng.randint(500, 9000)} "-" "{rng.choice(BOTS)}"{tail}'
        else:
            status = rng.choice(["200"] * 12 + ["304", "404", "500"])
            slow = f" {rng.randint(1000, 3000) / 1000:.3f}" if rng.random() < 0.002 else tail
            line = (f'{client(rng)} - - [{t}] "{rng.choice(["GET"] * 9 + ["POST"])} {page(rng)} HTTP/1.1" {status} '
                    f'{rng.randint(200, 60000)} "{rng.choice(REFS)}" "{rng.choice(BROWSERS)}"{slow}')
        out.append(line + "\n")
        total += len(line) + 1
    return "".join(out)


def main():
    out = pathlib.Path(sys.argv[1])
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 2 << 20
    out.mkdir(parents=True, exist_ok=True)
    (out / "apache_combined.log").write_text(apache(size))
    (out / "nginx_combined.log").write_text(nginx(size))


if __name__ == "__main__":
    main()
