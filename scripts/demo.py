"""Compresses a file with quenchlet and shows it before and after."""
import json
import sys
import time

import quenchlet


def main(path: str) -> int:
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    start = time.perf_counter()
    doc = quenchlet.compress(text)
    elapsed = time.perf_counter() - start
    restored = quenchlet.decompress(doc)
    parsed = json.loads(doc)
    meta = parsed["metadata"]
    print(f"== before: {path} ({len(text.encode())} bytes)")
    print(text[:1500] + ("..." if len(text) > 1500 else ""))
    print("== after: token stream")
    body = "".join(t.get("Text") or t.get("DictRef") or t["Marker"]["value"] for t in parsed["tokens"])
    print(body[:1500] + ("..." if len(body) > 1500 else ""))
    used = {k: v for k, v in parsed["dictionary"].items() if v}
    print("== dictionary:", json.dumps(used, ensure_ascii=False)[:800])
    print(f"== {meta['original_size']} -> {meta['compressed_size']} bytes, "
          f"tokens {meta['original_tokens']} -> {meta['compressed_tokens']}, "
          f"ratio {meta['compression_ratio']}, {meta['slice_count']} slices, {elapsed * 1000:.1f} ms")
    print("== round trip:", "identical" if restored == text.replace("\r\n", "\n") else "differs (lossy plugins ran)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "samples/build.log"))
